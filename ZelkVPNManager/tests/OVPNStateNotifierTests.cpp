/*
 * Drives the state notifier and the helper listener directly, with no interactor or daemon between
 * them. The notifier holds one current state and a list of observers: registering tells the
 * newcomer the current state, publishing stores a new state and tells the list, and a forced
 * update tells the stored state again. The listener translates the helper's numeric states and
 * publishes them through the notifier it was made with. Observer counts in these tests therefore
 * start at 1 for each registration, before anything is published.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ZelkLogger/Logger.h"
#include "ZelkVPNManager/OVPNHelperListener.h"
#include "ZelkVPNManager/OVPNStateNotifier.h"
#include "ZelkVPNManager/ZelkVPNManager.h"
#include "ZelkVPNManager/tests/TestSupport.h"
#include "tests/support/TestSupport.h"

namespace zelk::vpnmanager {
namespace {

using ConnectionState = VPN::State::ConnectionState;
using ::testing::ElementsAre;
using testing::RecordingObserver;

TEST(OVPNStateNotifierTests, NewObserverIsToldTheInitialStateAtOnceOnTheRegisteringThread) {
    auto notifier = std::make_shared<OVPNStateNotifier>();
    auto observer = std::make_shared<RecordingObserver>();
    // A default-constructed id stands for no thread, so the comparison at the end also fails if
    // the callback never ran.
    std::thread::id toldOn;
    // The callback has to be in place before registering, because registration itself makes the
    // first call.
    observer->onChange = [&](const VPN::State&) { toldOn = std::this_thread::get_id(); };
    notifier->register_(observer);
    ASSERT_EQ(observer->count(), 1u);
    EXPECT_EQ(observer->states()[0], VPN::State(std::string(), ConnectionState::invalid, std::nullopt));
    EXPECT_EQ(toldOn, std::this_thread::get_id());
}

// The list keeps duplicates: each entry is told separately, while one deregister call drops all
// entries of that observer.
TEST(OVPNStateNotifierTests, ObserverListedTwiceIsToldTwiceAndOneDeregisterRemovesBoth) {
    auto notifier = std::make_shared<OVPNStateNotifier>();
    auto twice = std::make_shared<RecordingObserver>();
    auto other = std::make_shared<RecordingObserver>();
    auto unlisted = std::make_shared<RecordingObserver>();
    notifier->register_(twice);
    notifier->register_(other);
    notifier->register_(twice);

    notifier->publish("10.0.0.1", ConnectionState::connected, std::nullopt);
    // Two registrations gave two calls and the publish reached both entries, so 2 + 2 = 4; the
    // observer listed once has 1 + 1 = 2.
    EXPECT_EQ(twice->count(), 2u + 2u);
    EXPECT_EQ(other->count(), 1u + 1u);

    // Removing an observer that was never listed changes nothing: the forced update still reaches
    // both entries (4 + 2 = 6) and brings the other observer to 3.
    notifier->deregister(unlisted);
    notifier->forceStateUpdate();
    EXPECT_EQ(twice->count(), 6u);

    // After one deregister the next forced update adds nothing to the 6, while the other observer
    // goes from 3 to 4.
    notifier->deregister(twice);
    notifier->forceStateUpdate();
    EXPECT_EQ(twice->count(), 6u);
    EXPECT_EQ(other->count(), 4u);
    EXPECT_EQ(other->states().back(), VPN::State("10.0.0.1", ConnectionState::connected, std::nullopt));
}

TEST(OVPNStateNotifierTests, ObserversAreCalledOutsideTheLockAndMayChangeTheList) {
    auto notifier = std::make_shared<OVPNStateNotifier>();
    auto late = std::make_shared<RecordingObserver>();
    auto selfRemoving = std::make_shared<RecordingObserver>();
    // The callback is stored inside the observer it refers to, so capturing a strong pointer would
    // form a cycle and the observer would never be freed.
    std::weak_ptr<RecordingObserver> weakSelf = selfRemoving;
    selfRemoving->onChange = [&](const VPN::State& state) {
        // The call made on registration carries the invalid state and is passed over, so the list
        // is changed only in the middle of the publish.
        if (state.connectionState() != ConnectionState::connected) return;
        // Re-entering the notifier from an observer must not deadlock.
        (void)notifier->state();
        notifier->deregister(weakSelf.lock());
        // Registering here tells the late observer the state being published, which shows the
        // notifier stores a state before it calls the observers.
        notifier->register_(late);
    };
    notifier->register_(selfRemoving);
    notifier->publish("10.0.0.1", ConnectionState::connected, std::nullopt);
    notifier->publish("10.0.0.1", ConnectionState::disconnecting, std::nullopt);
    // The second publish no longer reaches the observer that removed itself.
    EXPECT_THAT(selfRemoving->connectionStates(), ElementsAre(ConnectionState::invalid, ConnectionState::connected));
    // Connected appears once, not twice: the late observer hears it through its registration, and
    // the publish already under way does not tell it again.
    EXPECT_THAT(late->connectionStates(), ElementsAre(ConnectionState::connected, ConnectionState::disconnecting));
}

// One thread publishes while the test thread registers and removes observers, so unguarded access
// to the list or the state would have a chance to show.
TEST(OVPNStateNotifierTests, ConcurrentPublishingAndRegistrationKeepsEveryObserverConsistent) {
    auto notifier = std::make_shared<OVPNStateNotifier>();
    std::atomic<bool> stop{false};
    std::thread publisher([&] {
        // The loop ends after 2000 states or as soon as the registrations are done, whichever
        // comes first.
        for (int i = 0; i < 2000 && !stop; ++i) {
            notifier->publish(std::to_string(i), i % 2 ? ConnectionState::connected : ConnectionState::disconnected,
                              std::nullopt);
        }
    });
    std::vector<std::shared_ptr<RecordingObserver>> observers;
    for (int i = 0; i < 200; ++i) {
        auto observer = std::make_shared<RecordingObserver>();
        notifier->register_(observer);
        observers.push_back(observer);
        // Every third pass removes an earlier observer, for example index 3 when i is 6. Since i /
        // 2 is at most i, the element has already been added.
        if (i % 3 == 0) notifier->deregister(observers[static_cast<std::size_t>(i / 2)]);
    }
    // The flag must be set before joining so that the publisher can leave its loop early.
    stop = true;
    publisher.join();
    // This holds for removed observers too, because registration already told them one state.
    for (const auto& observer : observers) EXPECT_GE(observer->count(), 1u);
}

struct StateMapping {
    // Signed and 64 bits wide, so the table can also feed the listener negative and extreme
    // values.
    std::int64_t helperState;
    ConnectionState expected;
};

TEST(OVPNHelperListenerTests, HelperStatesMapOntoConnectionStates) {
    // Values 1 and 2 both mean disconnected. Numbers without a meaning of their own, such as 7, -1
    // and the smallest integer, become invalid and are still published with their address.
    const StateMapping table[] = {
        {0, ConnectionState::connected}, {1, ConnectionState::disconnected},  {2, ConnectionState::disconnected},
        {3, ConnectionState::error},     {4, ConnectionState::disconnecting}, {5, ConnectionState::invalid},
        {7, ConnectionState::invalid},   {-1, ConnectionState::invalid},      {INT64_MIN, ConnectionState::invalid},
    };
    auto notifier = std::make_shared<OVPNStateNotifier>();
    auto listener = std::make_shared<OVPNHelperListener>(notifier);
    auto observer = std::make_shared<RecordingObserver>();
    notifier->register_(observer);
    for (const auto& row : table) {
        listener->ovpnStateChangedWithState(row.helperState, "198.51.100.7");
        // The helper state is streamed into the message because a failing row could not be told
        // apart otherwise.
        EXPECT_EQ(notifier->state(), VPN::State("198.51.100.7", row.expected, std::nullopt)) << row.helperState;
        EXPECT_EQ(observer->states().back(), notifier->state());
    }
}

TEST(OVPNHelperListenerTests, MissingIdentifierFallsBackToTheConfigurationOrReachesNobody) {
    auto notifier = std::make_shared<OVPNStateNotifier>();
    auto listener = std::make_shared<OVPNHelperListener>(notifier);
    auto observer = std::make_shared<RecordingObserver>();
    notifier->register_(observer);

    // State 0 would mean connected, but with neither an identifier nor a configuration there is no
    // address to publish, so the count stays at the registration's 1 and the state stays invalid.
    listener->ovpnStateChangedWithState(0, std::nullopt);
    EXPECT_EQ(observer->count(), 1u);
    EXPECT_EQ(notifier->state().connectionState(), ConnectionState::invalid);

    // From here on a missing identifier is replaced by the configuration's server address.
    notifier->setVpnManagerConfig(testing::makeConfig("203.0.113.5", std::nullopt));
    listener->ovpnStateChangedWithState(0, std::nullopt);
    EXPECT_EQ(observer->states().back(), VPN::State("203.0.113.5", ConnectionState::connected, std::nullopt));

    // An empty identifier is used as it is.
    listener->ovpnStateChangedWithState(1, std::string());
    EXPECT_EQ(observer->states().back(), VPN::State(std::string(), ConnectionState::disconnected, std::nullopt));
}

TEST(OVPNHelperListenerTests, DiagnosticCallbacksLogDebugLinesAndKeepNothing) {
    auto notifier = std::make_shared<OVPNStateNotifier>();
    auto listener = std::make_shared<OVPNHelperListener>(notifier);
    // The file level is opened to debug so that the callbacks' lines are written, and the console
    // is switched off so that the captured standard output must stay empty.
    logger::bundleLogConfigurations().set(
        bundle(), {.fileLogLevel = platform::LogLevel::debug, .consoleLogLevel = platform::LogLevel::off});
    ::testing::internal::CaptureStdout();
    listener->ovpnDataUsageWithBytesIn(1024, -5);
    listener->ovpnAssignIpWithIp("10.8.0.2", "198.51.100.7");
    // The text holds quotes, a line break, a tab and an escape byte, so the log has to escape it
    // to keep one callback on one line.
    listener->ovpnRawOutputWithOutput("line \"one\"\nline\ttwo\x1b");
    // Written synchronously, this line makes sure the queued debug lines are in the file before it
    // is read below.
    logger()->error("diagnostics written", {.async = false});
    // Once a second while connected: nothing of it reaches standard output.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    const std::string log = testsupport::readFile(logger::Logger::currentLogFileURL());
    for (const char* line :
         {"\"vpn dataUsage bytes:\" 1024 -5", "\"vpn assignIp:\" \"10.8.0.2\" \"identifier:\" \"198.51.100.7\"",
          "\"vpn output:\" \"line \\\"one\\\"\\nline\\ttwo\\u{1b}\""}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << " in\n" << log;
    }
    // The diagnostic callbacks leave the notifier's state at its initial value.
    EXPECT_EQ(notifier->state().connectionState(), ConnectionState::invalid);
}

}  // namespace
}  // namespace zelk::vpnmanager
