/*
 * Drives connection requests from connectAsync to the scripted backend and checks how they are
 * overtaken, cancelled or failed. The server is looked up on the server-loading queue, the result
 * is handled on the main queue, where the state becomes connecting and the intent is saved, and a
 * later main-queue block hands the configuration to the backend. Tests halt this path at a chosen
 * point with QueueGate, an empty sync block or reach(), act there, and then call settle() to let
 * the rest run. The results are read from the recorder, the backend's vectors and the decoded
 * intent.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "ZelkAppCore/connection/LastConnectionIntent.h"
#include "ZelkAppCore/connection/Preset.h"
#include "ZelkAppCore/connection/tests/ConnectionCoreTestSupport.h"

using namespace zelk::core;
using namespace zelk::core::testing;
namespace xpc = zelk::xpc;
namespace keychain = zelk::keychain;
using namespace std::chrono_literals;
using AppState = AppStateManagerConstants::AppState;
using zelk::xpc::VPNProtocol;
namespace routes = zelk::tests::servers;

namespace {

/// Holds the server-loading queue until released, so that connects queue behind it.
class QueueGate {
public:
    // The block owns a share of the state, so it stays valid when the gate is destroyed before the
    // block has finished or even begun. In the latter case `released` is already true and the wait
    // ends at once.
    explicit QueueGate(const zelk::platform::DispatchQueue::Ptr& queue) {
        queue->async([state = state_] {
            std::unique_lock lock(state->mutex);
            // The limit frees the queue even if the gate is not released, so a stuck test cannot
            // block it for good.
            state->open.wait_for(lock, 30s, [&] { return state->released; });
        });
    }
    ~QueueGate() {
        // The flag changes under the mutex, so the waiting block cannot miss the notification
        // between testing the flag and going to sleep.
        std::lock_guard lock(state_->mutex);
        state_->released = true;
        state_->open.notify_all();
    }
    // A copy would share the state, and the first of the two destroyed would open the gate early.
    QueueGate(const QueueGate&) = delete;
    QueueGate& operator=(const QueueGate&) = delete;

private:
    struct State {
        std::mutex mutex;
        std::condition_variable open;
        bool released = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

class ConnectionHandlerTest : public ConnectionCoreFixture {
protected:
    void SetUp() override {
        ConnectionCoreFixture::SetUp();
        // The first entry keeps its defaults, including id 1, which tests look up. The second
        // overrides its identity, so the host name "de2.zelkvpn.test" shows that server 2 was
        // chosen.
        Entry frankfurt, berlin;
        frankfurt.technologies = berlin.technologies = {"ikev2", "openvpn_udp", "openvpn_tcp"};
        frankfurt.groups = berlin.groups = {{11, "Standard VPN servers"}};
        berlin.id = 2;
        berlin.name = "Server #2";
        berlin.station = "10.0.0.2";
        berlin.hostname = "de2.zelkvpn.test";
        berlin.cityName = "Berlin";
        berlin.cityID = 3;
        db->replaceServers(decodables({frankfurt, berlin}));
        db->replaceLocations(decodables({frankfurt, berlin}));
        signIn();
        makeCore();
    }

    // The default protocol matches the one ScriptedVPN starts with, so no switch request arises
    // unless a test changes one of them.
    ConnectionConfig config(ConnectionTarget target, VPNProtocol protocol = VPNProtocol::ike) {
        return {std::move(target), protocol, false, ConnectTrigger::user, false};
    }
    ConnectionTarget serverTarget(std::int64_t id) { return ConnectionTarget::server(db->findServer(id).value()); }

    /// Runs the main queue until the state holds; the time-out does not run meanwhile.
    bool reach(const AppState& wanted) {
        // Stops as soon as the state matches and leaves later blocks queued, where settle() would
        // run them too.
        return zelk::platform::RunLoop::runUntil([&] { return state() == wanted; }, 30s);
    }
};

TEST_F(ConnectionHandlerTest, AServerTargetConnectsDirectlyAndSavesTheIntent) {
    handler->connectAsync(config(serverTarget(2)));
    ASSERT_TRUE(waitFor([&] { return !vpn->connects.empty(); }));
    // The backend call is not the end of the work: this also waits for the recents to be written
    // before they are checked.
    settle();
    EXPECT_EQ(vpn->connects[0].serverDomain(), "de2.zelkvpn.test");
    EXPECT_EQ(picker->currentStrategy(), ServerPickerStrategy::direct);
    EXPECT_EQ(recorder->descriptions(), (std::vector<std::string>{"connecting"}));
    EXPECT_EQ(recorder->heard()[0].serverID, 2);
    EXPECT_TRUE(handler->userConnecting());
    const auto intent = LastConnectionIntent::decodeIntent();
    ASSERT_TRUE(intent);
    EXPECT_EQ(intent->serverId, 2);
    EXPECT_EQ(intent->trigger, ConnectTrigger(ConnectTrigger::user));
    // A server target needs no search, so the strategy is direct and the two optional statistics
    // stay empty.
    EXPECT_EQ(intent->serverPickerStats, (ServerPickerStats{ServerPickerStrategy::direct, std::nullopt, std::nullopt}));
    EXPECT_FALSE(intent->presetUUID);
    ASSERT_TRUE(handler->connectionHistoryState()->connectionHistory);
    EXPECT_EQ(handler->connectionHistoryState()->connectionHistory->target(), serverTarget(2));
}

TEST_F(ConnectionHandlerTest, OfTwoQuickConnectsOnlyTheSecondRuns) {
    {
        // Both requests arrive while the queue is held, so neither lookup has begun when the
        // second comes. Without the gate the first could reach the backend before it is replaced.
        QueueGate gate(handler->serverLoadingQueue());
        handler->connectAsync(config(serverTarget(1)));
        handler->connectAsync(config(serverTarget(2)));
    }
    ASSERT_TRUE(waitFor([&] { return !vpn->connects.empty(); }));
    settle();
    ASSERT_EQ(vpn->connects.size(), 1U);
    EXPECT_EQ(vpn->connects[0].serverDomain(), "de2.zelkvpn.test");
    EXPECT_EQ(recorder->descriptions(), (std::vector<std::string>{"connecting"}));
}

TEST_F(ConnectionHandlerTest, ADisconnectDuringTheSearchStopsItsPick) {
    service().setRoutes({routes::recommendations(nlohmann::json::array())});
    handler->connectAsync(config(ConnectionTarget::country(db->country("de").value())));
    handler->serverLoadingQueue()->sync([] {});  // the search has run; its main-queue block waits
    // Called before the main queue gets to the search result, so the pick arrives when it is no
    // longer wanted. It must then be dropped: no connecting state, no remembered servers and no
    // tunnel.
    handler->disconnectAsync();
    settle();
    EXPECT_EQ(recorder->descriptions(), (std::vector<std::string>{"disconnected"}));
    EXPECT_TRUE(vpn->connects.empty());
    EXPECT_TRUE(handler->lastConnectionServers().empty());
    EXPECT_EQ(vpn->disconnects.size(), 1U);
}

TEST_F(ConnectionHandlerTest, ACountryConnectGoesThroughThePicker) {
    // The service recommends nothing, so the two servers expected below can only be the stored
    // ones.
    service().setRoutes({routes::recommendations(nlohmann::json::array())});
    handler->connectAsync(config(ConnectionTarget::country(db->country("de").value())));
    ASSERT_TRUE(waitFor([&] { return !vpn->connects.empty(); }));
    EXPECT_EQ(handler->lastConnectionServers().size(), 2U);
    const auto intent = LastConnectionIntent::decodeIntent();
    ASSERT_TRUE(intent && intent->serverPickerStats);
    EXPECT_NE(intent->serverPickerStats->usedStrategy, ServerPickerStrategy::direct);
}

TEST_F(ConnectionHandlerTest, ADisconnectAfterConnectingSavesTheIntentButStartsNoTunnel) {
    handler->connectAsync(config(serverTarget(1)));
    ASSERT_TRUE(reach(AppState::Case::connecting));  // step 6 done; the configuration waits on the main queue
    handler->disconnectAsync();
    // Runs the configuration block that was still waiting. Without this the empty `connects` would
    // prove nothing, because the block would not have had its turn.
    settle();
    EXPECT_TRUE(vpn->connects.empty());
    const auto intent = LastConnectionIntent::decodeIntent();
    ASSERT_TRUE(intent);
    EXPECT_EQ(intent->serverId, 1);
    EXPECT_EQ(state(), AppState(AppState::Case::disconnected));
}

TEST_F(ConnectionHandlerTest, APresetConnectionLeavesNoPendingRecent) {
    const Preset preset("Work", Preset::Suggestion::custom, VPNProtocol::ike, serverTarget(1).primaryKey(), true,
                        std::nullopt);
    handler->connectAsync(ConnectionConfig(preset, serverTarget(1), VPNProtocol::ike, ConnectTrigger::user, false));
    ASSERT_TRUE(waitFor([&] { return !vpn->connects.empty(); }));
    settle();
    EXPECT_EQ(recorder->descriptions(), (std::vector<std::string>{"connecting"}));
    // A plain server target leaves a pending recent here; with a preset the connection is tied to
    // the preset's UUID in the intent instead.
    EXPECT_FALSE(handler->connectionHistoryState()->connectionHistory);
    EXPECT_EQ(LastConnectionIntent::decodeIntent()->presetUUID, preset.uuid());
}

TEST_F(ConnectionHandlerTest, AnotherProtocolGoesThroughTheSwitchRequest) {
    // The backend now reports OpenVPN over TCP while the request asks for IKE, and this mismatch
    // is what triggers the switch.
    vpn->protocol = VPNProtocol::ovpn(VPNProtocol::CommunicationProtocol::tcp);
    handler->connectAsync(config(serverTarget(1)));
    ASSERT_TRUE(waitFor([&] { return !vpn->connects.empty(); }));
    ASSERT_EQ(vpn->switches.size(), 1U);
    EXPECT_EQ(vpn->switches[0], (std::pair<std::string, std::string>{"ikev2", "extension.ikev2"}));
}

TEST_F(ConnectionHandlerTest, ATunnelFailureBecomesAnErrorThenADisconnect) {
    handler->connectAsync(config(serverTarget(1)));
    ASSERT_TRUE(waitFor([&] { return !vpn->connects.empty(); }));
    // The failure comes from another thread, and join() makes sure the call has returned before
    // settle(). TearDown then checks that the resulting state still reached the recorder on the
    // main thread.
    std::thread([&] { vpn->failure({"NEVPNErrorDomain", 1, "refused"}); }).join();
    settle();
    EXPECT_EQ(state().stateCase(), AppState::Case::error);
    EXPECT_EQ(state().appCoreError()->errorDescription(), "VPN Tunnel: refused");
    EXPECT_FALSE(handler->userConnecting());
    EXPECT_EQ(vpn->disconnects.size(), 1U);
}

TEST_F(ConnectionHandlerTest, OnlyAGenericFailureEmptiesTheRules) {
    const std::vector<xpc::OnDemandRule> rules{xpc::OnDemandRule{}};
    configProvider->setOnDemandRules(rules);
    // A timeout keeps the rules and passes them to the backend's disconnect. The generic error
    // further down empties them first, so the backend receives an empty list.
    handler->failConnection(AppState::error(AppCoreError::timeout()));
    EXPECT_EQ(configProvider->onDemandRules(), rules);
    EXPECT_EQ(vpn->disconnects.back(), rules);
    handler->failConnection(AppState::error(AppCoreError::generic()));
    EXPECT_TRUE(configProvider->onDemandRules().empty());
    EXPECT_TRUE(vpn->disconnects.back().empty());
    settle();
    EXPECT_EQ(state(), AppState::error(AppCoreError::generic()));
}

TEST_F(ConnectionHandlerTest, NoPasswordInTheKeychainLogsTheUserOutWithoutAnErrorState) {
    // The user stays signed in and just the password is gone, so the problem shows when the
    // configuration is built. By then the state is connecting, and it stays there while the
    // session reports the logout.
    keychain->deletePassword(keychain::KeychainType::password, kAccount, VPNConfigProvider::passwordService);
    std::vector<UserSession::LogoutReason> reasons;
    session->logoutHandler = [&](UserSession::LogoutReason reason) { reasons.push_back(reason); };
    handler->connectAsync(config(serverTarget(1)));
    ASSERT_TRUE(waitFor([&] { return !reasons.empty(); }));
    settle();
    EXPECT_EQ(reasons, std::vector{UserSession::LogoutReason::failedVPNCredentialParsing});
    EXPECT_EQ(state(), AppState(AppState::Case::connecting));
    EXPECT_TRUE(vpn->connects.empty());
}

}  // namespace
