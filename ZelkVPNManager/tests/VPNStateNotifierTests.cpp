/*
 * Exercises the notifier that turns platform VPN statuses into application connection states and
 * announces changes to observers. The fixture builds a saved and enabled tunnel manager, a
 * notifier whose snooze answer the test can switch, and a recording observer. A status change on
 * the connection, or a direct update call, makes the notifier compute a state, compare it with the
 * previous one and tell its observers if it differs. Tests must hand over the manager and start
 * observation before statuses can arrive.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "ZelkVPNManager/tests/ProfileFixture.h"

namespace zelk::vpnmanager {
namespace {

using ConnectionState = VPN::State::ConnectionState;
using platform::VPNStatus;
using ::testing::ElementsAre;
using testing::RecordingObserver;

class VPNStateNotifierTest : public testing::ProfileFixture {
protected:
    // The manager is configured and saved here but not yet given to the notifier, so a test can
    // first check how the notifier behaves without one.
    void SetUp() override {
        ProfileFixture::SetUp();
        manager = platform::TunnelProviderManager::make(preferences);
        auto protocol = platform::VPNProtocolConfiguration::tunnelProvider();
        // This address comes back in the states that the notifier announces, and the tests compare
        // it literally.
        protocol.serverAddress = "203.0.113.9";
        protocol.tunnelProviderSettings()->providerBundleIdentifier = tesselExtension;
        manager->setProtocolConfiguration(protocol);
        manager->setEnabled(true);
        // A failed assertion returns only from this callback. SetUp itself carries on, with the
        // test marked as failed.
        manager->saveToPreferences([](auto error) { ASSERT_FALSE(error); });
        // The handler reads the fixture's atomics through this at each query, so a test changes
        // the answer without building a new notifier.
        notifier = std::make_shared<VPN::StateNotifier>(platform::NotificationCenter::defaultCenter(), [this] {
            ++snoozeQueries;
            return snoozed.load();
        });
        notifier->register_(observer);
    }

    void adopt() {
        notifier->setVpnManager(manager);
        notifier->startObservingStatus();
    }

    platform::VPNManager::Ptr manager;
    std::atomic<bool> snoozed{false};
    std::atomic<int> snoozeQueries{0};
    // Declared after the two atomics and therefore destroyed before them, because its handler
    // refers to both.
    VPN::StateNotifier::Ptr notifier;
    std::shared_ptr<RecordingObserver> observer = std::make_shared<RecordingObserver>();
};

TEST_F(VPNStateNotifierTest, StatusesMapByRawValueAndConnectedIsSnoozedWhileTheHandlerSaysSo) {
    const std::pair<VPNStatus, ConnectionState> table[] = {
        {VPNStatus::invalid, ConnectionState::invalid},
        {VPNStatus::disconnected, ConnectionState::disconnected},
        {VPNStatus::connecting, ConnectionState::connecting},
        {VPNStatus::connected, ConnectionState::connected},
        {VPNStatus::reasserting, ConnectionState::reasserting},
        {VPNStatus::disconnecting, ConnectionState::disconnecting},
    };
    // Each of the six rows is mapped once awake and once snoozed, which makes the 2 x 6 = 12
    // handler queries checked below. Only connected changes its result between the two passes.
    for (const auto& [status, state] : table) {
        snoozed = false;
        EXPECT_EQ(notifier->connectionState(status), state) << platform::description(status);
        snoozed = true;
        EXPECT_EQ(notifier->connectionState(status), status == VPNStatus::connected ? ConnectionState::snoozed : state);
    }
    // The handler is asked for every status, not only for connected.
    EXPECT_EQ(snoozeQueries.load(), 12);
    // As a ConnectionState, raw value 6 is snoozed, but no platform status has that number, so a
    // cast status of 6 maps to nothing, as -1 does.
    EXPECT_EQ(notifier->connectionState(static_cast<VPNStatus>(6)), std::nullopt);
    EXPECT_EQ(notifier->connectionState(static_cast<VPNStatus>(-1)), std::nullopt);

    // A null handler is allowed and counts as never snoozed.
    VPN::StateNotifier withoutHandler(platform::NotificationCenter::defaultCenter(), nullptr);
    EXPECT_EQ(withoutHandler.connectionState(VPNStatus::connected), ConnectionState::connected);
}

TEST_F(VPNStateNotifierTest, OnlyAChangedConnectionStateIsAnnounced) {
    // Without a manager nothing happens.
    notifier->forceStateUpdate();
    EXPECT_EQ(observer->count(), 0u);
    // The address is an empty string here, not an absent one; the two compare as different.
    EXPECT_EQ(notifier->state(), VPN::State(std::string(), ConnectionState::invalid, std::nullopt));

    adopt();
    notifier->updateState();  // the first update always announces
    notifier->forceStateUpdate();
    EXPECT_THAT(observer->states(),
                ElementsAre(VPN::State("203.0.113.9", ConnectionState::disconnected, std::nullopt)));

    // Status notifications drive the updates.
    manager->connection()->startVPNTunnel();
    // Checked straight after the start call, so both status notifications must have been handled
    // by the time that call returns.
    EXPECT_THAT(observer->connectionStates(),
                ElementsAre(ConnectionState::disconnected, ConnectionState::connecting, ConnectionState::connected));

    // The platform status stays connected throughout; only the handler's answer moves. The first
    // update announces snoozed, the second finds no difference, and the third announces connected
    // again.
    snoozed = true;
    notifier->updateState();
    notifier->updateState();
    snoozed = false;
    notifier->updateState();
    provider->host->setReasserting(true);
    EXPECT_THAT(observer->connectionStates(),
                ElementsAre(ConnectionState::disconnected, ConnectionState::connecting, ConnectionState::connected,
                            ConnectionState::snoozed, ConnectionState::connected, ConnectionState::reasserting));
    // Once the observers have been told, the announced state becomes the previous one, so outside
    // a callback the two agree.
    EXPECT_EQ(notifier->previousVPNState()->connectionState(), ConnectionState::reasserting);

    // Observers see the previous state of before the change.
    std::optional<ConnectionState> previousSeen;
    // Runs twice during the stop: for disconnecting, when the previous state is reasserting, and
    // for disconnected, when it is disconnecting. The second call overwrites the first, so
    // disconnecting remains.
    observer->onChange = [&](const VPN::State&) { previousSeen = notifier->previousVPNState()->connectionState(); };
    manager->connection()->stopVPNTunnel();
    EXPECT_EQ(previousSeen, ConnectionState::disconnecting);
    EXPECT_EQ(observer->states().back().connectionState(), ConnectionState::disconnected);

    // After stopping observation, statuses reach nobody.
    observer->onChange = nullptr;
    const auto count = observer->count();
    notifier->stopObservingStatus();
    manager->connection()->startVPNTunnel();
    EXPECT_EQ(observer->count(), count);
}

TEST_F(VPNStateNotifierTest, AnErrorStateIsRecordedAsPreviousAndTheStatusIsAnnouncedAgainAfterIt) {
    // Must be set before the start, so that the tunnel stays at connecting and does not run on to
    // connected.
    provider->holdStart = true;
    adopt();
    manager->connection()->startVPNTunnel();
    ASSERT_EQ(observer->states().back().connectionState(), ConnectionState::connecting);

    const VPNError failure{"ZelkNetExtErrorDomain", 5, "cannot save"};
    // Setting a state directly leaves the previous one at connecting, so the next update still
    // compares against connecting and sees no change.
    notifier->setState(VPN::State("203.0.113.9", ConnectionState::error, failure));
    EXPECT_EQ(notifier->previousVPNState()->connectionState(), ConnectionState::connecting);

    notifier->updateState();  // still connecting: announces nothing, keeps the error as previous
    EXPECT_EQ(observer->count(), 2u);
    EXPECT_EQ(notifier->previousVPNState()->error(), failure);
    // The previous state is now the error, so the same connecting status counts as a change and is
    // announced, this time without an error.
    notifier->updateState();
    EXPECT_EQ(observer->count(), 3u);
    EXPECT_EQ(observer->states().back(), VPN::State("203.0.113.9", ConnectionState::connecting, std::nullopt));
}

TEST_F(VPNStateNotifierTest, ObserverListedTwiceIsToldTwiceAndOneDeregisterRemovesBoth) {
    auto twice = std::make_shared<RecordingObserver>();
    notifier->register_(twice);
    notifier->register_(twice);
    adopt();
    notifier->updateState();
    // One announcement reaches the observer once per registration: 1 x 2 = 2.
    EXPECT_EQ(twice->count(), 2u);
    notifier->deregister(twice);
    manager->connection()->startVPNTunnel();
    EXPECT_EQ(twice->count(), 2u);
    // The start adds connecting and connected for the observer still registered: 1 + 2 = 3.
    EXPECT_EQ(observer->count(), 3u);
}

}  // namespace
}  // namespace zelk::vpnmanager
