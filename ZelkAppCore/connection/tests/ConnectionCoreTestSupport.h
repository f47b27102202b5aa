/*
 * Builds a whole connection core for a test, layer by layer: keychain, templates, configuration
 * provider, picker, scripted backend, then session, handler and state manager. SetUp makes the
 * lower layers, and makeCore adds the last three on top of them, so `handler` and `manager` are
 * null until it has run. Requests travel down to ScriptedVPN, which records them, while state
 * changes travel up through the manager to `recorder`. Tests compare those two records after
 * settle() or advance() has run the pending work.
 */
#pragma once

// The connection core over a real store, a real file keychain, the real picker
// against the shared fake service, the virtual clock and a scripted backend.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ZelkAppCore/account/UserSession.h"
#include "ZelkAppCore/connection/AppStateManager.h"
#include "ZelkAppCore/connection/ConfigTemplateManager.h"
#include "ZelkAppCore/connection/ConnectionHandler.h"
#include "ZelkAppCore/connection/VPNConfigProvider.h"
#include "ZelkAppCore/servers/ServerPicker.h"
#include "ZelkAppCore/servers/tests/ServerServiceFixture.h"
#include "ZelkKeychain/ZelkKeychain.h"
#include "ZelkVPNManager/OVPNHelperInteractor.h"
#include "ZelkVPNManager/VPNInteractable.h"
#include "platform/keychain/tests/KeychainTestSupport.h"
#include "tests/fixtures/AppStateRecorder.h"
#include "tests/fixtures/CoreTestParts.h"
#include "tests/support/TestSupport.h"

namespace zelk::core::testing {

/// A backend that records what it is asked and answers as the test says.
class ScriptedVPN final : public vpnmanager::VPNInteractable {
public:
    bool supportsIncludeAllNetworks() const override { return false; }
    // With no notifier the backend reports no tunnel status, so a successful connect leaves the
    // app state at connecting.
    vpnmanager::VPNStateNotifying::Ptr stateNotifier() const override { return nullptr; }
    xpc::VPNProtocol protocolType() const override { return protocol; }
    void connect(const xpc::VPNConfig& config, ConnectFailure onFailure) override {
        connects.push_back(config);
        // Kept so that a test can play a tunnel failure later. A second connect overwrites it, so
        // just the latest callback can be fired.
        failure = std::move(onFailure);
    }
    void disconnect(const std::vector<xpc::OnDemandRule>& onDemandRules, Completion completion) override {
        disconnects.push_back(onDemandRules);
        // An empty completion is allowed here, whereas the methods below call theirs unchecked and
        // need a callable one.
        if (completion) completion();
    }
    void fetchConnectionStartDate(DateCompletion completion) override { completion(startDate); }
    void clearVPNConfigurations(FlagCompletion completion) override { completion(true); }
    void isVPNConfigForCurrentManagerSet(FlagCompletion completion) override { completion(true); }
    // Completes before returning and leaves `protocol` as it was, so protocolType() still gives
    // the old value after a switch.
    void switchVPNManager(const xpc::VPNProtocol& to, const std::string& with, Completion completion) override {
        switches.emplace_back(to.rawValue(), with);
        completion();
    }
    void handleAppTunnelMessage(const xpc::AppTunnelMessage&) override {}

    xpc::VPNProtocol protocol = xpc::VPNProtocol::ike;
    std::optional<Date> startDate = Date(std::chrono::seconds(1'700'000'000));
    std::vector<xpc::VPNConfig> connects;
    ConnectFailure failure;
    std::vector<std::vector<xpc::OnDemandRule>> disconnects;
    std::vector<std::pair<std::string, std::string>> switches;
};

using zelk::testing::AppStateRecorder;
using zelk::testing::NamedExtensions;

inline constexpr const char* kAccount = "hash-1";

class ConnectionCoreFixture : public ServerServiceFixture {
protected:
    void SetUp() override {
        ServerServiceFixture::SetUp();
        keychainBackend = platform::testing::makeTestBackend(platform::KeychainBackendKind::file, keychainDir.path());
        keychain = std::make_shared<keychain::ZelkKeychain>(
            std::nullopt, vpnmanager::OVPNHelperInteractor::keychainAccessGroup, keychainBackend);
        templates = std::make_shared<ConfigTemplateManager>(ConfigTemplatesDownloader(api));
        configProvider =
            std::make_shared<VPNConfigProvider>(keychain, templates, std::make_shared<NamedExtensions>(),
                                                [](bool) { return std::vector<std::string>{"10.0.0.53"}; });
        picker = zelk::testing::makeServerPicker(db, api);
        vpn = std::make_shared<ScriptedVPN>();
    }

    void TearDown() override {
        // Checked while the recorder still holds the test's deliveries. It is an EXPECT, so a
        // failure does not skip the clean-up below.
        EXPECT_TRUE(recorder->allOnMainThread());
        // Released from the top layer down, so that each user lets go before the parts it was
        // built on.
        manager.reset();
        handler.reset();
        session.reset();
        picker.reset();
        configProvider.reset();
        templates.reset();
        // Blocks still queued on the main queue run here, while the keychain and the base
        // fixture's database still exist.
        platform::RunLoop::drain();
        // The backend is null if SetUp stopped early, since TearDown runs even then.
        if (keychainBackend) platform::testing::removeAllItems(*keychainBackend);
        keychain.reset();
        keychainBackend.reset();
        ServerServiceFixture::TearDown();
    }

    /// A signed-in user with the password in the keychain.
    void signIn() { zelk::testing::storeSignedInUser(*db, *keychain, 4207, "alice", kAccount, "secret"); }

    /// The handler and the manager, with `recorder` registered and its initial delivery taken.
    void makeCore() {
        session = UserSession::make(api, keychain, db, provider);
        handler = std::make_shared<ConnectionHandler>(picker, vpn, configProvider, session, db);
        manager = AppStateManager::make(handler);
        manager->registerAppStateDelegate(recorder);
        // The first state arrives through the main queue, after registration has returned. Without
        // this wait it could land after clear() and appear in front of the changes that a test
        // compares.
        ASSERT_TRUE(waitFor([&] { return !recorder->heard().empty(); }));
        recorder->clear();
    }

    /// Runs the main queue until nothing is left at this virtual instant, and
    /// waits for the recents recorded meanwhile to be written.
    void settle() {
        // Advancing by zero runs what is due now without moving the time. The rounds repeat
        // because a drained block may schedule more work for the same instant.
        for (int round = 0; round < 5; ++round) {
            clock->advance(std::chrono::seconds(0));
            platform::RunLoop::drain();
        }
        if (handler) handler->connectionHistoryState()->waitUntilWritten();
    }

    void advance(std::chrono::seconds by) {
        clock->advance(by);
        settle();
    }

    // Needs makeCore() first, as `manager` is null before it.
    AppStateManagerConstants::AppState state() const { return manager->appState(); }

    testsupport::TemporaryDirectory keychainDir;
    platform::KeychainBackend::Ptr keychainBackend;
    std::shared_ptr<keychain::ZelkKeychain> keychain;
    ConfigTemplateManager::Ptr templates;
    VPNConfigProvider::Ptr configProvider;
    ServerPicker::Ptr picker;
    std::shared_ptr<ScriptedVPN> vpn;
    UserSession::Ptr session;
    ConnectionHandler::Ptr handler;
    AppStateManager::Ptr manager;
    // Made with the fixture and not in SetUp, because TearDown dereferences it without a check.
    std::shared_ptr<AppStateRecorder> recorder = std::make_shared<AppStateRecorder>();
};

}  // namespace zelk::core::testing
