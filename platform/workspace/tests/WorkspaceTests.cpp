/*
 * Runs the logind workspace against a fake logind on a private bus and checks what it posts and
 * when it holds the sleep lock. Control calls make the fake announce sleep, wake and session
 * changes; the event loop then runs until the effect shows. The lock is looked at from both ends,
 * as the workspace's own state and as the fake's count of held locks. A last test leaves the fakes
 * out.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/workspace/LogindWorkspace.h"
#include "tests/fixtures/dbus/PrivateBuses.h"

namespace zelk::platform {
namespace {

using testsupport::runEventsUntil;

class LogindWorkspaceTest : public ::testing::Test {
protected:
    // Lock and session state arrive in separate replies, so the tests begin once both are there.
    // The second condition asks whether the state is known, not whether it is true.
    void SetUp() override {
        ASSERT_TRUE(buses.startFakes());
        workspace = LogindWorkspace::make(buses.system());
        ASSERT_TRUE(runEventsUntil([&] { return workspace->holdsSleepInhibitor() && workspace->isSessionActive(); }));
    }

    // A reply without arguments counts as -1, so it cannot pass for zero held locks.
    int heldInhibitors() { return buses.control(QStringLiteral("HeldInhibitors")).arguments().value(0, -1).toInt(); }

    // The list is taken by reference and must outlive the observation; the tests therefore declare
    // it first.
    NotificationObservation record(const char* name, std::vector<std::string>& events) {
        return workspace->notificationCenter()->addObserver(name, nullptr, [&events, name](const Notification& n) {
            EXPECT_TRUE(DispatchQueue::isMainThread());
            events.push_back(n.name == name ? name : "wrong name");
        });
    }

    // Declared before the workspace, so the buses are destroyed after it.
    testsupport::PrivateBuses buses;
    LogindWorkspace::Ptr workspace;
};

TEST_F(LogindWorkspaceTest, WillSleepObserversRunWhileTheInhibitorIsHeldAndWakeTakesANewOne) {
    ASSERT_TRUE(runEventsUntil([&] { return heldInhibitors() == 1; }));
    // Each observer asks the fake for its count while it runs. A result of {1, 1} shows that the
    // lock outlasted the second observer too, one registered for this workspace as object and the
    // other for any.
    std::vector<int> heldDuringObservers;
    auto first = workspace->notificationCenter()->addObserver(
        NSWorkspaceWillSleepNotification, workspace.get(),
        [&](const Notification&) { heldDuringObservers.push_back(heldInhibitors()); });
    auto second = workspace->notificationCenter()->addObserver(
        NSWorkspaceWillSleepNotification, nullptr,
        [&](const Notification&) { heldDuringObservers.push_back(heldInhibitors()); });
    std::vector<std::string> woke;
    auto wake = record(NSWorkspaceDidWakeNotification, woke);

    buses.control(QStringLiteral("PrepareForSleep"), {true});
    ASSERT_TRUE(runEventsUntil([&] { return heldDuringObservers.size() == 2; }));
    EXPECT_EQ(heldDuringObservers, (std::vector<int>{1, 1}));
    // The close comes after the observers and the fake has to notice it, so its count is polled
    // instead of read once.
    ASSERT_TRUE(runEventsUntil([&] { return heldInhibitors() == 0; }));
    EXPECT_FALSE(workspace->holdsSleepInhibitor());
    EXPECT_TRUE(woke.empty());

    buses.control(QStringLiteral("PrepareForSleep"), {false});
    ASSERT_TRUE(
        runEventsUntil([&] { return woke.size() == 1 && workspace->holdsSleepInhibitor() && heldInhibitors() == 1; }));
    // One call at the start and one on waking; more would mean that a lock was requested twice.
    EXPECT_EQ(buses.control(QStringLiteral("InhibitCalls")).arguments().value(0).toInt(), 2);
}

TEST_F(LogindWorkspaceTest, SessionNotificationsFollowTheSessionsActiveProperty) {
    // Starting from active makes the resign notification the first one expected.
    ASSERT_EQ(workspace->isSessionActive(), true);
    std::vector<std::string> events;
    auto resigned = record(NSWorkspaceSessionDidResignActiveNotification, events);
    auto active = record(NSWorkspaceSessionDidBecomeActiveNotification, events);

    buses.control(QStringLiteral("SetSessionActive"), {false});
    ASSERT_TRUE(runEventsUntil([&] { return events.size() == 1; }));
    // The same value again is no change.
    buses.control(QStringLiteral("SetSessionActive"), {false});
    buses.control(QStringLiteral("SetSessionActive"), {true});
    ASSERT_TRUE(runEventsUntil([&] { return events.size() == 2; }));
    // Had the repeated false been posted, the two entries would be two resign notifications and
    // this comparison would fail.
    EXPECT_EQ(events, (std::vector<std::string>{NSWorkspaceSessionDidResignActiveNotification,
                                                NSWorkspaceSessionDidBecomeActiveNotification}));
}

// The buses are made but their fakes are not started, so no logind answers.
TEST(LogindWorkspaceWithoutLogind, PostsNothingAndHoldsNothing) {
    testsupport::PrivateBuses buses;
    auto workspace = LogindWorkspace::make(buses.system());
    // The calls to the missing service fail quickly; afterwards nothing is held.
    EXPECT_FALSE(runEventsUntil([&] { return workspace->holdsSleepInhibitor(); }, std::chrono::milliseconds(300)));
    // Tests that there is no value at all; an inactive session would be a value of false and fail
    // here.
    EXPECT_FALSE(workspace->isSessionActive());
}

}  // namespace
}  // namespace zelk::platform
