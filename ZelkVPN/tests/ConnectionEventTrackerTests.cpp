/*
 * Checks which analytics hits come out of a sequence of connection events. The tracker has two
 * sources: the application's state changes, called on it directly, and the back end's reports,
 * which arrive through the notifier and are applied on the main queue. Scripts mix both with user
 * actions and moves of a virtual clock, so the values in the hits are exact seconds. Further tests
 * cover skipped events, the stored success event that ratings rely on, the order of reports and
 * the tracker's end.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ZelkAppCore/database/tests/ServerEntries.h"
#include "ZelkAppCore/servers/ServerFactory.h"
#include "ZelkVPN/analytics/ConnectionEventTracker.h"
#include "ZelkVPN/analytics/RatingsEventTracker.h"
#include "ZelkVPN/tests/AnalyticsTestSupport.h"
#include "ZelkVPN/tests/ConnectionControlSupport.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"

namespace zelk::app {
namespace {

using testing::ConnectionControlFixture;
using testing::State;
using AppState = core::AppStateManagerConstants::AppState;

/// Runs a script of one-word steps against a tracker over the fake back end, on the
/// virtual clock, and answers the hits as "category/action[/label][=value]".
class ConnectionEventTrackerTest : public ConnectionControlFixture {
protected:
    void SetUp() override {
        ConnectionControlFixture::SetUp();
        db->saveServers({core::ServerFactory::create(
            core::testing::Entry{.id = 7, .name = "Germany #7", .station = "10.0.0.7"}.decodable())});
        tracker = ConnectionEventTracker::make({hits}, vpn, log, db);
        // Registering reports the notifier's current state at once. Draining applies that first
        // report before a test adds its own.
        platform::RunLoop::drain();
    }
    void TearDown() override {
        // Released before the drain, so work still queued meets a tracker that is gone and nothing
        // is left over for the next test.
        tracker.reset();
        platform::RunLoop::drain();
        ConnectionControlFixture::TearDown();
    }

    // Bare state names are the application's changes, names with "vpn-" are the back end's
    // reports, and "+N" moves the clock N seconds on. An unknown word fails the test and ends the
    // script.
    void run(const std::string& script) {
        std::istringstream words(script);
        std::string step;
        while (words >> step) {
            SCOPED_TRACE(step);
            if (step == "pick") {
                // Hits for connecting, success and snooze need a strategy picked beforehand.
                // Without this step they are skipped, while the intent, cancel and disconnect hits
                // are still sent.
                tracker->pickerStrategyChanged()(core::ServerPickerStrategy::recommended);
            } else if (step == "intent" || step == "retry") {
                const core::ConnectionConfig config(
                    core::ConnectionTarget::quick(),
                    xpc::VPNProtocol::ovpn(xpc::VPNProtocol::CommunicationProtocol::udp), false,
                    core::ConnectTrigger::user, false);
                const ConnectingIntentEvent event{config,
                                                  std::nullopt,
                                                  step == "retry" ? ConnectSource::tryAgain : ConnectSource::toolbar,
                                                  ConnectionInitiation::manual,
                                                  platform::DispatchClock::current()->date(),
                                                  step == "retry"};
                // Stored before it is tracked, because later steps build on it: success and cancel
                // values count from this event's date, not from the `connecting` step.
                tracker->setConnectionIntentEvent(event);
                tracker->track(event);
            } else if (step == "connecting") {
                tracker->appStateChange(AppState::Case::connecting, db->findServer(std::int64_t{7}));
            } else if (step == "connecting-nil") {
                tracker->appStateChange(AppState::Case::connecting, std::nullopt);
            } else if (step == "connected" || step == "disconnected" || step == "disconnecting") {
                tracker->appStateChange(step == "connected"      ? AppState::Case::connected
                                        : step == "disconnected" ? AppState::Case::disconnected
                                                                 : AppState::Case::disconnecting,
                                        std::nullopt);
            } else if (step == "error") {
                tracker->appStateChange(AppState::error(core::AppCoreError::timeout()), std::nullopt);
            } else if (step.starts_with("vpn-")) {
                // The back end reports on a thread of its own; its start date is now.
                vpn->connectionStartDate = platform::DispatchClock::current()->date();
                const auto state = step == "vpn-connected" ? State::connected : State::connecting;
                // The observer is called on the new thread. Joining it first makes sure that the
                // report is queued when the drain below runs, so the outcome does not depend on
                // timing.
                std::thread([this, state] { vpn->notifier->set(testing::vpnState(state)); }).join();
                platform::RunLoop::drain();
            } else if (step.starts_with("+")) {
                // Only the time moves; the main queue is not drained here.
                clock->advance(std::chrono::seconds(std::stoi(step.substr(1))));
            } else if (step == "shown") {
                tracker->trackSnoozeShown(SnoozeSource::toolbar);
            } else if (step == "snooze") {
                tracker->trackSnoozeIntent("half_hour", SnoozeSource::menubar);
            } else if (step == "resume") {
                tracker->trackSnoozeCancel("unknown", SnoozeSource::dockIcon);
            } else if (step == "stop") {
                // The value counts from the back end's start date, which is set by a "vpn-" step.
                // Without a date there is no disconnect hit, as with "stop-nil".
                tracker->trackDisconnectIntent(vpn->connectionStartDate);
            } else if (step == "stop-nil") {
                tracker->trackDisconnectIntent(std::nullopt);
            } else {
                FAIL() << "unknown step";
            }
        }
    }

    platform::ScopedVirtualClock clock;
    std::shared_ptr<testing::RecordingHits> hits = std::make_shared<testing::RecordingHits>();
    ConnectionEventTracker::Ptr tracker;
};

TEST_F(ConnectionEventTrackerTest, ScriptsGiveTheFunnelsHits) {
    // The label ends with the error's own description, so it is taken from the error and not
    // written out.
    const std::string failure = "connecting_failure/fastest/" + core::AppCoreError::timeout().errorDescription();
    struct Case {
        const char* name;
        std::string script;
        // The hits expected, in order. In the row with two resumes the connection stands for 30 s
        // before the snooze, giving 30. The first resume comes 10 s into the pause and the second
        // 5 s later, giving 10 and 15: a resume does not clear the start of the pause.
        std::vector<std::string> hits;
    };
    // In the reset row the intent is at 0 s, and so is the first success. At 60 s the back end
    // reports connecting, and the application's `connecting` becomes connection_reset=60, counted
    // from the established connection. The `connected` after it sends nothing. Once the connection
    // has dropped and `connecting` has come again, 2 s pass and the success gives 62, still
    // counted from the intent at 0 s.
    const std::vector<Case> cases = {
        {"funnel",
         "pick intent connecting +7 connected",
         {"connecting_intent/fastest", "connecting/fastest", "connecting_success/fastest=7"}},
        {"retry label", "pick retry", {"connecting_intent/fastest/retry"}},
        {"nil server: no connecting hit, success still sent",
         "pick intent connecting-nil +3 connected",
         {"connecting_intent/fastest", "connecting_success/fastest=3"}},
        {"cancel",
         "pick intent connecting +4 disconnected",
         {"connecting_intent/fastest", "connecting/fastest", "connecting_cancel/fastest=4"}},
        {"failure label, and no cancel after the error",
         "pick intent connecting error disconnected",
         {"connecting_intent/fastest", "connecting/fastest", failure}},
        {"reset, then the next success skipped, the one after sent",
         "pick intent connecting vpn-connected connected +60 vpn-connecting connecting connected "
         "vpn-connected disconnected connecting +2 connected",
         {"connecting_intent/fastest", "connecting/fastest", "connecting_success/fastest=0",
          "connection_reset/fastest=60", "connecting/fastest", "connecting_success/fastest=62"}},
        {"no server pick: only intent, cancel and disconnect",
         "intent connecting vpn-connected connected shown snooze +5 resume stop connecting disconnected",
         {"connecting_intent/fastest", "disconnect_intent/fastest=5", "connecting_cancel/fastest=5"}},
        {"snooze before any established connection, then a resume",
         "pick intent connecting connected shown snooze resume",
         {"connecting_intent/fastest", "connecting/fastest", "connecting_success/fastest=0", "snooze_shown/fastest"}},
        {"snooze and two resumes against the same pause",
         "pick intent connecting vpn-connected connected +30 snooze +10 resume +5 resume",
         {"connecting_intent/fastest", "connecting/fastest", "connecting_success/fastest=0",
          "snooze_intent/half_hour=30", "snooze_cancel/unknown=10", "snooze_cancel/unknown=15"}},
        {"disconnect intent without a start date",
         "pick intent connecting connected stop-nil",
         {"connecting_intent/fastest", "connecting/fastest", "connecting_success/fastest=0"}},
        {"disconnect intent",
         "pick intent vpn-connected connecting connected +9 stop",
         {"connecting_intent/fastest", "connecting/fastest", "connecting_success/fastest=0",
          "disconnect_intent/fastest=9"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new back end and tracker for each script.
        tracker.reset();
        vpn = std::make_shared<testing::RecordingVPN>();
        tracker = ConnectionEventTracker::make({hits}, vpn, log, db);
        platform::RunLoop::drain();
        // Cleared after the setup, so only this script's hits are compared. The clock is not set
        // back between rows, which is harmless because the values are differences.
        hits->hits.clear();
        run(c.script);
        EXPECT_EQ(hits->hits, c.hits);
    }
}

TEST_F(ConnectionEventTrackerTest, SkipsAreLoggedAndTheSuccessEventIsKeptForTheRating) {
    // No strategy is picked, so the success and the snooze hit are both skipped, and each skip
    // must leave its own line in the log.
    run("intent connecting connected shown");
    EXPECT_TRUE(log->mentions("ConnectingEvent failed. State: connecting_success"));
    EXPECT_TRUE(log->mentions("Failed to track SnoozeShown event."));
    EXPECT_TRUE(log->mentions("App state changed to connected"));

    // Rating hits draw on the success event held by the connection tracker. None is stored yet, so
    // this first rating is only logged.
    auto ratings = std::make_shared<RatingsEventTracker>(std::vector<AnalyticsTrackable::Ptr>{hits}, tracker, log);
    ratings->trackRated(3);
    EXPECT_TRUE(log->mentions("Can't find connected success event when tracking user perception."));
    hits->hits.clear();

    // Carries on with the same tracker and the intent from the first script, so the success counts
    // 4 s from there. The disconnect 100 s later sends no hit and must leave the stored success in
    // place for the ratings.
    run("pick connecting +4 connected +100 disconnecting disconnected");
    ratings->trackShown();
    ratings->trackRated(3);
    // The stored success has no value; the rating is the value.
    EXPECT_EQ(hits->hits, (std::vector<std::string>{"connecting/fastest", "connecting_success/fastest=4",
                                                    "rate_speed/shown", "rate_speed/rated=3"}));
    ASSERT_TRUE(tracker->connectedSuccessEvent());
    EXPECT_FALSE(tracker->connectedSuccessEvent()->value);
}

TEST_F(ConnectionEventTrackerTest, EmptyHandlersStillLogAndKeepState) {
    auto quiet = ConnectionEventTracker::make({}, vpn, log, db);
    // Takes the fixture's place, so run() drives the tracker without handlers and the first one is
    // released.
    tracker = quiet;
    run("pick intent connecting connected");
    EXPECT_TRUE(hits->hits.empty());
    EXPECT_TRUE(log->mentions("Connection. category: connecting_success"));
    EXPECT_TRUE(tracker->connectedSuccessEvent());
}

TEST_F(ConnectionEventTrackerTest, BackEndReportsFromOtherThreadsApplyInArrivalOrder) {
    run("pick intent");
    vpn->connectionStartDate = platform::DispatchClock::current()->date();
    // All three reports are sent before the queue runs, so they are waiting together and must be
    // applied in the order they were sent.
    std::thread([this] {
        for (auto state : {State::connected, State::disconnected, State::connecting})
            vpn->notifier->set(testing::vpnState(state));
    }).join();
    // Nothing is applied before the main queue runs.
    EXPECT_FALSE(tracker->connectionSuccessDate());
    platform::RunLoop::drain();
    // The date from the `connected` report survives the two reports after it, which the reset
    // value below needs.
    EXPECT_EQ(tracker->connectionSuccessDate(), vpn->connectionStartDate);
    // The last report was `connecting`: the application's `connecting` is a reset.
    clock->advance(std::chrono::seconds(2));
    // The connection was established 2 s ago by the clock, hence the value 2.
    run("connecting");
    EXPECT_EQ(hits->hits.back(), "connection_reset/fastest=2");
}

TEST_F(ConnectionEventTrackerTest, GoesOffTheNotifierWhenDestroyed) {
    ASSERT_EQ(vpn->notifier->observers.size(), 1u);
    // Held weakly so that the test does not keep the tracker alive itself. It expires only if
    // neither the notifier nor queued work still owns it.
    std::weak_ptr<ConnectionEventTracker> weak = tracker;
    tracker.reset();
    platform::RunLoop::drain();
    EXPECT_TRUE(weak.expired());
    EXPECT_TRUE(vpn->notifier->observers.empty());
    // A strategy handed on after the tracker went away is dropped.
    tracker = ConnectionEventTracker::make({hits}, vpn, log, db);
    // Taken while the tracker lives and called after its end. No expectation follows: the call
    // only has to return without reaching for the destroyed tracker.
    auto changed = tracker->pickerStrategyChanged();
    tracker.reset();
    changed(core::ServerPickerStrategy::timeout);
}

}  // namespace
}  // namespace zelk::app
