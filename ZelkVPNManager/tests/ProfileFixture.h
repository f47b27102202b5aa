/*
 * Gives the profile tests a private store and a tunnel provider they can steer. The fixture
 * registers one recording provider for both packet tunnel extensions and IKEv2, builds the profile
 * store on that registry, and installs the store and the user defaults as the process-wide
 * standard instances for the length of a test. A started tunnel hands the provider its profile,
 * host and completion, which the tests then inspect or use to drive the connection.
 */
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ZelkKeychain/ZelkKeychain.h"
#include "ZelkVPNManager/VPN.h"
#include "ZelkVPNManager/tests/TestSupport.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/netext/VPNManager.h"

namespace zelk::vpnmanager::testing {

/// A tunnel provider that records what it receives and reports the
/// statuses a test asks for.
class RecordingProvider : public platform::TunnelProvider {
public:
    void startTunnel(const platform::VPNProfile& profile, platform::TunnelProviderHost::Ptr providerHost,
                     StartCompletion completion) override {
        std::lock_guard lock(mutex);
        started.push_back(profile);
        // The host is kept so that a test can report changes from the provider's side, such as
        // reasserting.
        host = std::move(providerHost);
        // When starts are held, the completion is parked instead of called, and the connection
        // stays in connecting until the test calls it.
        if (holdStart) {
            pendingStart = std::move(completion);
            return;
        }
        // An empty optional means the start succeeded.
        completion(std::nullopt);
    }
    void stopTunnel(std::function<void()> completion) override {
        {
            // The inner scope releases the lock before the completion runs, so the completion may
            // call back into this provider.
            std::lock_guard lock(mutex);
            ++stops;
        }
        completion();
    }
    void handleAppMessage(const std::vector<std::uint8_t>& message, ResponseHandler handler) override {
        {
            std::lock_guard lock(mutex);
            // The bytes are copied as characters so that tests can compare messages with plain
            // text.
            messages.emplace_back(message.begin(), message.end());
        }
        // The sender may pass no handler, and calling an empty one would throw.
        if (handler) handler(std::nullopt);
    }

    std::mutex mutex;
    std::vector<platform::VPNProfile> started;
    std::vector<std::string> messages;
    int stops = 0;
    // Has to be set before the connect it should affect, since it is read at the moment the tunnel
    // starts.
    bool holdStart = false;
    StartCompletion pendingStart;
    platform::TunnelProviderHost::Ptr host;
};

/// A private profile store, user defaults and keychain for each test; the
/// providers "com.zelkvpn.osx.tessel", "com.zelkvpn.osx.ovpn" and IKEv2 are
/// installed and share one recording provider.
class ProfileFixture : public ::testing::Test {
protected:
    static constexpr const char* tesselExtension = "com.zelkvpn.osx.tessel";
    static constexpr const char* ovpnExtension = "com.zelkvpn.osx.ovpn";

    // The providers are registered before the store that receives the registry is made, and the
    // store is made before it becomes the standard one.
    void SetUp() override {
        root = makeTemporaryDirectory("profiles");
        // The factory holds its own reference and returns the same object each time, so starts
        // through different extensions end up in one record.
        registry->registerProvider(platform::TunnelProviderKind::packetTunnel, tesselExtension,
                                   [p = provider] { return p; });
        registry->registerProvider(platform::TunnelProviderKind::packetTunnel, ovpnExtension,
                                   [p = provider] { return p; });
        registry->registerProvider(platform::TunnelProviderKind::ikev2, "", [p = provider] { return p; });
        preferences = platform::VPNPreferences::make(
            {.bundleIdentifier = "com.zelkvpn.osx", .rootDirectory = root / "config", .providers = registry});
        platform::VPNPreferences::setStandard(preferences);
        defaults = std::make_shared<platform::UserDefaults>("com.zelkvpn.osx", root / "config");
        platform::UserDefaults::setStandard(defaults);
    }
    // The standard instances are process-wide, so they are cleared before the folder they point to
    // is deleted; otherwise they would outlast this test.
    void TearDown() override {
        platform::VPNPreferences::setStandard(nullptr);
        platform::UserDefaults::setStandard(nullptr);
        // With an error code the removal reports a failure here instead of throwing out of the
        // teardown.
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }

    /// A container for `protocol` with a password reference and one on-demand rule.
    static xpc::VPNConfig config(
        const xpc::VPNProtocol& protocol, const std::string& serverIp = "198.51.100.4", bool killSwitch = false,
        bool sentrel = false,
        std::optional<std::vector<std::uint8_t>> configTemplateData = std::vector<std::uint8_t>{'c', 'f', 'g'}) {
        // The two flags change places on the way: the container takes sentrel before the protocol
        // and the kill switch after it. Both are bool, so the compiler would not notice a mix-up.
        return xpc::VPNConfig("nl1.example.test", serverIp, {"10.8.0.1", "10.8.0.2"}, "4242", "vpn-user",
                              std::vector<std::uint8_t>{1, 2, 3}, sentrel,
                              {xpc::OnDemandRule{.action = xpc::OnDemandRule::Action::connect}}, protocol, killSwitch,
                              std::move(configTemplateData), std::nullopt);
    }

    std::filesystem::path root;
    // Created with the fixture object, so it already exists when SetUp copies it into the provider
    // factories.
    std::shared_ptr<RecordingProvider> provider = std::make_shared<RecordingProvider>();
    platform::TunnelProviderRegistry::Ptr registry = std::make_shared<platform::TunnelProviderRegistry>();
    platform::VPNPreferences::Ptr preferences;
    platform::UserDefaults::Ptr defaults;
    keychain::ZelkKeychain::Ptr keychain =
        std::make_shared<keychain::ZelkKeychain>(std::nullopt, "QX7RMB2TWD.group.com.zelkvpn.tunnel");
};

}  // namespace zelk::vpnmanager::testing
