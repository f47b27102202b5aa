/*
 * Exercises three controls over a recording back end and a real store: pausing the tunnel for a
 * set time, reconnecting when the computer wakes, and removing the VPN profile. Pauses run on a
 * virtual clock, with the main queue drained by hand after each move. Sleep and wake are posted as
 * workspace notifications, and alert questions get scripted answers. Outcomes are read from the
 * back end's messages and counters, the stored settings, the recorded requests and the log.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <string>
#include <vector>

#include "ZelkAppCore/connection/LastConnectionIntent.h"
#include "ZelkAppCore/database/tests/ServerEntries.h"
#include "ZelkAppCore/servers/ServerFactory.h"
#include "ZelkVPN/base/DefaultsKeys.h"
#include "ZelkVPN/connection/ReconnectOnAwakeManager.h"
#include "ZelkVPN/connection/SnoozeManager.h"
#include "ZelkVPN/connection/VPNConfigClearingController.h"
#include "ZelkVPN/tests/ConnectionControlSupport.h"
#include "ZelkVPN/tests/StartupTestSupport.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"

namespace zelk::app {
namespace {

using namespace std::chrono_literals;
using testing::ConnectionControlFixture;
using testing::State;
using testing::vpnState;

// ---- snooze

class SnoozeTest : public ConnectionControlFixture {
protected:
    /// Moves the virtual time on and runs what fell due on the main queue.
    void pass(std::chrono::seconds by) {
        // The order matters: advancing makes work due and draining runs it. Drained first, work
        // that falls due in this step would wait until the next call.
        clock->advance(by);
        platform::RunLoop::drain();
    }
    // Whole seconds since the epoch, the unit of the stored pause times, so sums such as start +
    // 1800 compare exactly.
    std::int64_t now() const {
        return std::chrono::duration_cast<std::chrono::seconds>(clock->date().time_since_epoch()).count();
    }
    std::int64_t stored(const DefaultsKey<std::int64_t>& entry) const { return defaults->integer(entry.keyPath); }

    // As a member it is in place before a test body makes a manager, which can schedule a pending
    // end as soon as it is made.
    platform::ScopedVirtualClock clock;
};

TEST(SnoozeDurationTest, RawValuesNamesAndOnlyTheThreeLengths) {
    EXPECT_EQ(snoozeDuration(300), SnoozeDuration::fiveMinutes);
    EXPECT_EQ(snoozeDuration(1800), SnoozeDuration::thirtyMinutes);
    EXPECT_EQ(snoozeDuration(3600), SnoozeDuration::oneHour);
    // 600 lies between two valid lengths and still gives nothing: the lookup wants an exact match
    // and does not round.
    EXPECT_EQ(snoozeDuration(600), std::nullopt);
    EXPECT_STREQ(snoozeName(SnoozeDuration::fiveMinutes), "five_min");
    EXPECT_STREQ(snoozeName(SnoozeDuration::thirtyMinutes), "half_hour");
    EXPECT_STREQ(snoozeName(SnoozeDuration::oneHour), "hour");
}

TEST_F(SnoozeTest, ThirtyMinutesStoresTheEndAndResumesThereOnce) {
    auto manager = SnoozeManager::make(vpn, log);
    const auto start = now();
    manager->snoozeVPN(SnoozeDuration::thirtyMinutes);
    // The end is stored as a point in time, not as a length, which lets a later manager work out
    // how much of the pause is left.
    EXPECT_EQ(stored(DefaultsKeys::vpnSnoozedUntil()), start + 1800);
    EXPECT_EQ(stored(DefaultsKeys::vpnSnoozedStart()), start);
    EXPECT_EQ(defaults->string(DefaultsKeys::vpnSnoozedName().keyPath), "half_hour");
    EXPECT_TRUE(log->mentions("Connection Paused for thirtyMinutes"));
    EXPECT_EQ(vpn->messages, std::vector<std::string>{"snooze 1800"});

    // One second before the end nothing has been sent, and the next second sends the resume. The
    // extra hour further down shows that it is not sent again.
    pass(1799s);
    EXPECT_EQ(vpn->messages.size(), 1U);
    pass(1s);
    EXPECT_EQ(vpn->messages, (std::vector<std::string>{"snooze 1800", "resume-normal"}));
    EXPECT_EQ(stored(DefaultsKeys::vpnSnoozedUntil()), 0);
    EXPECT_TRUE(log->mentions("VPN Connection resumed"));
    pass(3600s);
    EXPECT_EQ(vpn->messages.size(), 2U);
}

TEST_F(SnoozeTest, ASecondSnoozeReplacesTheFirstEnd) {
    auto manager = SnoozeManager::make(vpn, log);
    manager->snoozeVPN(SnoozeDuration::fiveMinutes);
    // Kept here because the second snooze puts new work in the manager's field, and the old work
    // must still be checked for cancellation.
    const auto first = manager->snoozeWork;
    manager->snoozeVPN(SnoozeDuration::oneHour);
    EXPECT_TRUE(first->isCancelled());
    // The first end would fall due now, at 300 s, but no resume is sent. The second falls due at
    // 300 + 3300 = 3600 s and adds the third message.
    pass(300s);
    EXPECT_EQ(vpn->messages, (std::vector<std::string>{"snooze 300", "snooze 3600"}));
    pass(3300s);
    EXPECT_EQ(vpn->messages.back(), "resume-normal");
    EXPECT_EQ(vpn->messages.size(), 3U);
}

TEST_F(SnoozeTest, AManualResumeCancelsTheEnd) {
    auto manager = SnoozeManager::make(vpn, log);
    manager->snoozeVPN(SnoozeDuration::fiveMinutes);
    manager->resumeVPN(xpc::AppTunnelMessage::ResumeType::silent);
    EXPECT_TRUE(log->mentions("Connection resume type: silent"));
    // Runs well past the cancelled end at 300 s; had the work survived, a "resume-normal" would
    // follow the silent resume.
    pass(600s);
    EXPECT_EQ(vpn->messages, (std::vector<std::string>{"snooze 300", "resume-silent"}));
}

TEST_F(SnoozeTest, ARestartDuringAPauseEndsItOnTimeAndAfterItSchedulesNothing) {
    auto first = SnoozeManager::make(vpn, log);
    first->snoozeVPN(SnoozeDuration::thirtyMinutes);
    pass(600s);
    first.reset();  // the process ends; its pending end goes with it

    auto second = SnoozeManager::make(vpn, log);
    // The new manager found the stored end and scheduled it again. Of the 1800 s, 600 have passed,
    // so 1200 are left: nothing happens after 1199 s and the resume comes one second later.
    ASSERT_TRUE(second->snoozeWork);
    pass(1199s);
    EXPECT_EQ(vpn->messages.size(), 1U);
    pass(1s);
    EXPECT_EQ(vpn->messages.back(), "resume-normal");

    // A pause whose end passed while the application was not running.
    defaults->set(now() - 10, DefaultsKeys::vpnSnoozedUntil().keyPath);
    auto third = SnoozeManager::make(vpn, log);
    EXPECT_FALSE(third->snoozeWork);
    pass(3600s);
    EXPECT_EQ(vpn->messages.size(), 2U);
    // An end already past is neither acted on nor erased. It was written as now - 10, and 3600 s
    // have gone by since, so the same value now reads as now - 3610.
    EXPECT_EQ(stored(DefaultsKeys::vpnSnoozedUntil()), now() - 3610);
}

// ---- reconnect on wake

class RecordingConnecting final : public ReconnectOnAwakeManager::Connecting {
public:
    void connectPreset(const core::Preset& preset) override {
        // Throws before recording, so a failed preset leaves no entry and the list shows only the
        // fallback that follows.
        if (presetFails) throw std::runtime_error("cannot");
        requests.push_back("preset " + preset.name);
    }
    void connectTo(const core::ConnectionTarget& target) override { requests.push_back(target.primaryKey()); }
    bool presetFails = false;
    std::vector<std::string> requests;
};

// Has a notification center of its own, so sleep and wake posts reach only those who registered on
// this workspace.
class PlainWorkspace final : public platform::Workspace {
public:
    const platform::NotificationCenter::Ptr& notificationCenter() const override { return center; }
    platform::NotificationCenter::Ptr center = std::make_shared<platform::NotificationCenter>();
};

class ReconnectTest : public ConnectionControlFixture {
protected:
    void SetUp() override {
        ConnectionControlFixture::SetUp();
        db->saveServers({core::ServerFactory::create(
            core::testing::Entry{.id = 7, .name = "Germany #7", .station = "10.0.0.7"}.decodable())});
        preset.emplace("Streaming", core::Preset::Suggestion::custom, std::nullopt, "quick", false,
                       std::vector<core::Shortcut>{});
        ASSERT_TRUE(db->write(*preset, false));
        // The last intent is static and outlives a test, so it is cleared here and again in
        // TearDown; otherwise one test's preset could steer the next.
        core::LastConnectionIntent::setCurrent(std::nullopt);
        manager = ReconnectOnAwakeManager::make(db, vpn, connecting, workspace, log);
    }
    void TearDown() override {
        core::LastConnectionIntent::setCurrent(std::nullopt);
        // The manager uses the store, so it is released before the base class takes the store
        // down.
        manager.reset();
        ConnectionControlFixture::TearDown();
    }
    // The intent carries only the preset's identifier, so the manager has to find the preset in
    // the store when the computer wakes. That is what makes the deleted preset a case of its own.
    void lastIntentWithPreset() {
        core::LastConnectionIntent intent;
        intent.presetUUID = preset->uuid();
        core::LastConnectionIntent::setCurrent(intent);
    }
    // Without a state in `before` no sleep is posted and the manager sees a bare wake. The states
    // are written straight to `current`, which tells no observer, so the manager must ask the
    // notifier when each notification arrives.
    void sleepAndWake(std::optional<vpnmanager::VPNState> before, const vpnmanager::VPNState& after) {
        if (before) {
            vpn->notifier->current = *before;
            workspace->center->post(platform::NSWorkspaceWillSleepNotification, workspace.get());
            EXPECT_TRUE(manager->isSleeping);
        }
        vpn->notifier->current = after;
        workspace->center->post(platform::NSWorkspaceDidWakeNotification, workspace.get());
        EXPECT_FALSE(manager->isSleeping);
    }

    std::optional<core::Preset> preset;
    std::shared_ptr<RecordingConnecting> connecting = std::make_shared<RecordingConnecting>();
    std::shared_ptr<PlainWorkspace> workspace = std::make_shared<PlainWorkspace>();
    ReconnectOnAwakeManager::Ptr manager;
};

TEST_F(ReconnectTest, WhatAWakeConnectsTo) {
    // The expected keys are built with the same primaryKey() call that RecordingConnecting uses,
    // so the table does not depend on the key's format.
    const std::string server = core::ConnectionTarget::server(*db->findServer(std::int64_t{7})).primaryKey();
    const std::string quick = core::ConnectionTarget::quick().primaryKey();
    // One sleep and wake. The state at sleep is made from `before` and `serverAddress`, the state
    // at wake from `after`; an empty `requests` means that no reconnect may happen.
    struct Case {
        const char* name;
        bool withPreset;
        bool presetDeleted;
        bool presetFails;
        State before;
        std::optional<std::string> serverAddress;
        State after;
        std::vector<std::string> requests;
        const char* logged;
    };
    const std::vector<Case> cases = {
        {"preset of the last intent",
         true,
         false,
         false,
         State::connected,
         "10.0.0.7",
         State::disconnected,
         {"preset Streaming"},
         "[Reconnect] Reconnecting after sleep to previous preset."},
        {"deleted preset: previous server",
         true,
         true,
         false,
         State::connected,
         "10.0.0.7",
         State::disconnected,
         {server},
         "[Reconnect] Reconnecting after sleep to previous server."},
        {"preset that cannot connect: previous server",
         true,
         false,
         true,
         State::connected,
         "10.0.0.7",
         State::disconnected,
         {server},
         "[Reconnect] Reconnecting after sleep to previous server."},
        {"server gone: fastest",
         false,
         false,
         false,
         State::connected,
         "10.9.9.9",
         State::disconnected,
         {quick},
         "[Reconnect] Intended server name not found when trying to reconnect after sleep."},
        {"connecting, then disconnecting",
         false,
         false,
         false,
         State::connecting,
         "10.0.0.7",
         State::disconnecting,
         {server},
         "[Reconnect] Reconnecting after sleep to previous server."},
        {"disconnected before sleep",
         true,
         false,
         false,
         State::disconnected,
         std::nullopt,
         State::disconnected,
         {},
         "[Reconnect] lastKnownVPNState not suitable to reconnect."},
        {"still connected after wake",
         true,
         false,
         false,
         State::connected,
         "10.0.0.7",
         State::connected,
         {},
         "[Reconnect] state not .disconnected || .disconnecting after awake."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        connecting->requests.clear();
        connecting->presetFails = c.presetFails;
        // The rows share one manager, so the state remembered from the previous row's sleep is
        // dropped.
        manager->lastKnownVPNState.reset();
        // The log also runs on through the rows, so a refused reconnect is checked by the growth
        // of the error count: exactly one more than before the row.
        const auto errorsBefore = log->count("error", "[Reconnect]");
        if (c.withPreset) lastIntentWithPreset();
        if (c.presetDeleted) {
            ASSERT_TRUE(db->remove(preset->uuid()));
        }

        sleepAndWake(vpnState(c.before, c.serverAddress), vpnState(c.after));
        EXPECT_EQ(connecting->requests, c.requests);
        EXPECT_TRUE(log->mentions(c.logged));
        if (c.requests.empty()) {
            EXPECT_EQ(log->count("error", "[Reconnect]"), errorsBefore + 1);
        }

        core::LastConnectionIntent::setCurrent(std::nullopt);
        // Puts the same preset back under the same identifier, so that later rows find it again.
        if (c.presetDeleted) {
            ASSERT_TRUE(db->write(*preset, false));
        }
    }
}

TEST_F(ReconnectTest, AWakeWithoutASleepReconnectsNothing) {
    // The manager is new and has seen no sleep. Being disconnected at wake is not enough by itself
    // to start a connection.
    sleepAndWake(std::nullopt, vpnState(State::disconnected));
    EXPECT_TRUE(connecting->requests.empty());
    EXPECT_TRUE(log->mentions("[Reconnect] lastKnownVPNState not suitable to reconnect."));
}

// ---- profile reset

class ProfileResetTest : public ConnectionControlFixture {
protected:
    struct AppState final : core::AppStateProviding {
        core::AppStateManagerConstants::AppState appState() const override { return state; }
        core::AppStateManagerConstants::AppState state{core::AppStateManagerConstants::AppState::Case::disconnected};
    };

    // Builds a new controller for each reset over the fixture's back end, store and journal, so
    // counters and journal lines add up over several resets in one test.
    VPNConfigClearingController controller() {
        VPNConfigClearingController result;
        result.vpnManager = vpn;
        result.appStateManager = appState;
        result.dbHelper = db;
        // Names the last alert shown, which proves that the success alert came before the event.
        // At least one alert must have been recorded by then.
        result.resetVPNProfileSuccessEvent = [this] { events.push_back("success after " + shown.back()); };
        result.connectHelper = std::make_shared<testing::JournalControl>(journal);
        result.runAlert = [this](const VPNConfigClearingController::Alert& alert, std::function<void(int)> response) {
            shown.push_back(alert.message);
            // Answers are used up in order, and once they run out the first button, 1000, is
            // pressed. A test therefore only queues an answer when it wants to refuse with 1001.
            const int answer = answers.empty() ? 1000 : answers.front();
            if (!answers.empty()) answers.pop_front();
            response(answer);
        };
        return result;
    }
    void reset() {
        // The controller is a temporary and is gone before the queue is drained, so work it leaves
        // there must carry what it needs.
        controller().resetVPNProfile();
        platform::RunLoop::drain();
    }
    // Fills in a trusted network and trusted Ethernet as well, so a test can tell switching the
    // rule off from resetting the whole configuration.
    void setRule(core::AutoConnectRule rule) {
        auto config = db->autoConnectConfig();
        config.connectRule = rule;
        config.wifiExceptionSSIDs = {"Home"};
        config.isEthernetTrusted = true;
        db->updateAutoConnectConfig(config);
    }

    std::shared_ptr<AppState> appState = std::make_shared<AppState>();
    std::shared_ptr<testing::Journal> journal = std::make_shared<testing::Journal>();
    std::deque<int> answers;
    std::vector<std::string> shown;
    std::vector<std::string> events;
};

TEST_F(ProfileResetTest, NothingToRemoveOnlyTellsSo) {
    vpn->configSet = false;
    reset();
    EXPECT_EQ(shown, std::vector<std::string>{"clearVPNProfileAlreadyClearedTitle"});
    EXPECT_EQ(vpn->clears, 0);
    EXPECT_TRUE(events.empty());
}

TEST_F(ProfileResetTest, AutoConnectOnIsSwitchedOffOnlyAfterConfirmation) {
    setRule(core::AutoConnectRule::onWifi);
    // Refuses the question. The rule must stay on, and neither a disconnect nor a removal may have
    // started.
    answers = {1001};
    reset();
    EXPECT_EQ(shown, std::vector<std::string>{"clearVPNProfileAutoconnectTitle"});
    EXPECT_EQ(db->autoConnectConfig().connectRule, core::AutoConnectRule::onWifi);
    EXPECT_EQ(vpn->clears, 0);
    EXPECT_TRUE(journal->lines().empty());

    shown.clear();
    // The queued answer was used up by the first reset, so this one confirms with the default
    // 1000.
    reset();
    const auto config = db->autoConnectConfig();
    EXPECT_EQ(config.connectRule, core::AutoConnectRule::off);
    EXPECT_EQ(config.wifiExceptionSSIDs, std::vector<std::string>{"Home"});
    EXPECT_TRUE(config.isEthernetTrusted);
    // The application state is `disconnected` here and a disconnect is still requested. The idle
    // reset in the next test, with no rule set, requests none.
    EXPECT_EQ(journal->lines(), std::vector<std::string>{"disconnect"});
    EXPECT_EQ(vpn->clears, 1);
    EXPECT_EQ(shown, (std::vector<std::string>{"clearVPNProfileAutoconnectTitle", "clearVPNProfileSuccessTitle"}));
    EXPECT_EQ(events, std::vector<std::string>{"success after clearVPNProfileSuccessTitle"});
}

TEST_F(ProfileResetTest, ConnectedOrIdleAsksItsOwnQuestionAndAFailedRemovalSaysSo) {
    appState->state = core::AppStateManagerConstants::AppState::Case::connected;
    reset();
    EXPECT_EQ(shown, (std::vector<std::string>{"alertCloseTitle", "clearVPNProfileSuccessTitle"}));
    EXPECT_EQ(journal->lines(), std::vector<std::string>{"disconnect"});
    EXPECT_EQ(vpn->clears, 1);

    shown.clear();
    appState->state = core::AppStateManagerConstants::AppState::Case::disconnected;
    vpn->clearSucceeds = false;
    reset();
    EXPECT_EQ(shown, (std::vector<std::string>{"clearVPNProfile", "clearVPNProfileErrorMessage"}));
    // The one line is from the connected reset above: removing the profile while idle adds no
    // disconnect.
    EXPECT_EQ(journal->lines().size(), 1U);
    EXPECT_EQ(events.size(), 1U);  // only the earlier success
}

}  // namespace
}  // namespace zelk::app
