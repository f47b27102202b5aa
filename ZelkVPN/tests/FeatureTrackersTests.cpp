/*
 * Checks the analytics hits that the trackers make of what happens in the application. A
 * RecordingHits takes the place of a real handler and keeps each hit as text, its parts joined by
 * "/" and a value added as "=1", with the event's dimensions beside it. Trackers get it directly
 * in a handler list or through a container. Whole lists are mostly compared, so a missing, extra
 * or misplaced hit fails.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QWidget>

#include <chrono>
#include <string>
#include <vector>

#include "ZelkAppCore/database/tests/ServerEntries.h"
#include "ZelkAppCore/servers/ServerFactory.h"
#include "ZelkVPN/analytics/AnalyticsTrackersContainer.h"
#include "ZelkVPN/analytics/OnboardingEventsTracker.h"
#include "ZelkVPN/analytics/SuperKillSwitchEventsTracker.h"
#include "ZelkVPN/analytics/UserNotificationEventsTracker.h"
#include "ZelkVPN/analytics/WindowLiveResizeObserver.h"
#include "ZelkVPN/tests/AnalyticsTestSupport.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"
#include "tests/support/QtTestEnvironment.h"

namespace zelk::app {
namespace {

using testing::RecordingHits;

// Registered while statics are initialised, so it is in place before the tests run. Googletest
// owns the object from then on, so it must not be deleted here.
[[maybe_unused]] const auto* const qtEnvironment =
    ::testing::AddGlobalTestEnvironment(new testsupport::QtTestEnvironment);
using Date = std::chrono::system_clock::time_point;
using Action = Constants::Analytics::Event::Action;

core::Server server() {
    return core::Server::mapModel(
        core::ServerFactory::create(core::testing::Entry{.id = 7, .name = "Germany #7"}.decodable()));
}
core::ZelkServerCategory category(std::string name) { return {.id = 15, .name = std::move(name)}; }
core::Country country() { return {.id = 81, .name = "Germany", .code = "DE"}; }
core::City city() { return {.id = 2, .name = "Frankfurt", .countryName = "Germany", .countryCode = "DE"}; }

// When both moments are known, an account is new if it was made strictly after the attempt began;
// an equal moment means it already existed. With one moment missing, the two cases here follow the
// flow. When the outcome differs from the flow, the action names the flow as an intent: a log-in
// begun at 1'700'000'000 with an account made at 1'700'000'001 gives
// sign_up_success_after_login_intent.
TEST(FeatureTrackers, SignInSuccessByFlowAndMoments) {
    const Date start{std::chrono::seconds(1'700'000'000)};
    const Date later = start + std::chrono::seconds(1);
    struct Case {
        const char* name;
        bool isSignUp;
        std::optional<Date> startedAt;
        std::optional<Date> createdAt;
        std::vector<std::string> hits;
    };
    const std::vector<Case> cases = {
        {"log-in, account made during the attempt",
         false,
         start,
         later,
         {"user/signUp", "onboarding/sign_up_success_after_login_intent/zelkaccount"}},
        {"sign-up, account made during the attempt",
         true,
         start,
         later,
         {"user/signUp", "onboarding/sign_up_success/zelkaccount"}},
        {"sign-up, older account",
         true,
         later,
         start,
         {"user/login", "login/login_success_after_sign_up_intent/zelkaccount"}},
        {"sign-up, equal moments: an existing account",
         true,
         start,
         start,
         {"user/login", "login/login_success_after_sign_up_intent/zelkaccount"}},
        {"log-in, older account", false, later, start, {"user/login", "login/login_success/zelkaccount"}},
        {"sign-up, no creation moment",
         true,
         start,
         std::nullopt,
         {"user/signUp", "onboarding/sign_up_success/zelkaccount"}},
        {"log-in, no start moment", false, std::nullopt, later, {"user/login", "login/login_success/zelkaccount"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto hits = std::make_shared<RecordingHits>();
        AuthenticationEventsTracker({hits}).trackAuthenticationSuccess(c.isSignUp, c.startedAt, c.createdAt);
        EXPECT_EQ(hits->hits, c.hits);
    }
}

// A save gives one hit for the preset and one more for each shortcut count above zero:
// linksRemoved 1 and appsAdded 2 add "=1" and "=2", the two zeros nothing. The second save has
// empty counts and makes a single hit.
TEST(FeatureTrackers, PresetHitsInOrderWithTheSuggestionLabel) {
    auto hits = std::make_shared<RecordingHits>();
    PresetEventsTracker tracker({hits});
    core::Preset preset("Films", core::Preset::Suggestion::downloads, std::nullopt, "", true, std::nullopt);
    tracker.trackPresetSaved(preset, core::ConnectionTarget::quick(), false,
                             {.linksAdded = 0, .linksRemoved = 1, .appsAdded = 2, .appsRemoved = 0});
    preset.technology = xpc::VPNProtocol::wireguard;
    preset.sentrel = false;
    tracker.trackPresetSaved(preset, core::ConnectionTarget::categoryCountry(category("P2P"), country()), true, {});
    // Without a target, the action and the server category are empty strings; the hit is still
    // sent.
    tracker.trackPresetDeleted(preset, std::nullopt);
    // The label comes from the suggestion passed here, not from the preset, whose own is
    // downloads.
    tracker.trackShortcutEvent(Action::presetShortcutOpenApp, core::Preset::Suggestion::speed, std::nullopt);
    EXPECT_EQ(hits->hits, (std::vector<std::string>{
                              "edit_preset/fastest/downloads", "preset_shortcuts/remove_link_preset/downloads=1",
                              "preset_shortcuts/add_app_preset/downloads=2", "create_new_preset/category/downloads",
                              "delete_preset//downloads", "preset_shortcuts/open_saved_app/speed"}));
    using D = EventDimension;
    // One entry for each hit, in the same order. Shortcut hits carry no dimensions; the others
    // read the preset at the time of the call, so the changes after the first save turn
    // "recommended" and "on" into "wireguard" and "off".
    const std::vector<AnalyticsTrackable::Dimensions> dimensions = {
        {{D::vpnProtocol, "recommended"}, {D::serverCategory, "standard"}, {D::sentrel, "on"}},
        {},
        {},
        {{D::vpnProtocol, "wireguard"}, {D::serverCategory, "P2P"}, {D::sentrel, "off"}},
        {{D::vpnProtocol, "wireguard"}, {D::serverCategory, ""}, {D::sentrel, "off"}},
        {},
    };
    ASSERT_EQ(hits->events.size(), dimensions.size());
    for (std::size_t i = 0; i < dimensions.size(); ++i) EXPECT_EQ(hits->events[i].dimensions, dimensions[i]) << i;
}

TEST(FeatureTrackers, AutoConnectParametersByTarget) {
    struct Case {
        core::ConnectionTarget target;
        std::string action;
        std::optional<std::string> label;
    };
    // The same kind of place gets another label within a category: a city is "region" alone but
    // "city" in P2P, a country "fastest" alone but "country" in P2P. The action is the category's
    // name if there is one, "country" for a plain place, and "recommended", without a label, for
    // quick connect.
    const std::vector<Case> cases = {
        {core::ConnectionTarget::server(server()), "country", "server"},
        {core::ConnectionTarget::city(city()), "country", "region"},
        {core::ConnectionTarget::country(country()), "country", "fastest"},
        {core::ConnectionTarget::category(category("Dedicated IP servers")), "Dedicated IP servers", "fastest"},
        {core::ConnectionTarget::categoryServer(category("P2P"), server()), "P2P", "server"},
        {core::ConnectionTarget::categoryCity(category("P2P"), city()), "P2P", "city"},
        {core::ConnectionTarget::categoryCountry(category("P2P"), country()), "P2P", "country"},
        {core::ConnectionTarget::quick(), "recommended", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target.rawValue());
        EXPECT_EQ(AutoConnectEventTracker::eventParameters(c.target), std::make_pair(c.action, c.label));
    }
}

TEST(FeatureTrackers, NotificationLabelFallbacksAndHits) {
    using core::MQTTNotification;
    // Without a title the message has no notification part at all. With withEvent false the event
    // itself is absent, which differs from an event with unset attributes.
    auto notification = [](std::optional<std::string> analyticsLabel, std::optional<std::string> shortTitle,
                           std::optional<std::string> title, bool withEvent = true) {
        MQTTNotification::Message message;
        if (withEvent) {
            MQTTNotification::Event event;
            event.attributes.analyticsLabel = std::move(analyticsLabel);
            event.attributes.shortTitle = std::move(shortTitle);
            message.data.event = event;
        }
        if (title) message.notification = MQTTNotification::Notification{.title = std::move(title)};
        return MQTTNotification(std::move(message));
    };
    // The first value present wins, in the order analytics label, short title, title; with none of
    // them the label is an empty string.
    EXPECT_EQ(eventLabel(notification("promo_1", "Short", "Title")), "promo_1");
    EXPECT_EQ(eventLabel(notification(std::nullopt, "Short", "Title")), "Short");
    EXPECT_EQ(eventLabel(notification(std::nullopt, std::nullopt, "Title")), "Title");
    EXPECT_EQ(eventLabel(notification(std::nullopt, std::nullopt, "Title", false)), "Title");
    EXPECT_EQ(eventLabel(notification(std::nullopt, std::nullopt, std::nullopt)), "");

    auto hits = std::make_shared<RecordingHits>();
    const auto container = AnalyticsTrackersContainer::over({hits});
    const UserNotificationEventsTracker tracker(container);
    const auto promo = notification("promo_1", std::nullopt, std::nullopt);
    tracker.trackShown(promo);
    tracker.trackOpened(promo);
    tracker.trackProceeded(promo, "Upgrade");
    tracker.trackProceeded(promo, std::nullopt);
    SuperKillSwitchEventsTracker(container).trackSuperKillSwitch(false);
    OnboardingEventsTracker(container).trackMFAOnboardingClosed();
    EXPECT_EQ(hits->hits,
              (std::vector<std::string>{"notifications/shown/promo_1", "notifications/open/promo_1",
                                        "notifications/proceed_Upgrade/promo_1", "notifications/proceed_/promo_1",
                                        "settings/internet_kill/off", "onboarding/closed/MFAOnboardingView"}));
}

TEST(FeatureTrackers, ContainerSettingChangeAndEachListItsOwn) {
    // The factory makes a new recorder on each call, so the handler comparisons below can tell the
    // lists apart by address.
    auto container = AnalyticsTrackersContainer::make(
        [] { return std::vector<AnalyticsTrackable::Ptr>{std::make_shared<RecordingHits>()}; }, nullptr, nullptr);
    // The flag is the new value and the old one in the text is its opposite, so false reads "from
    // 1 to 0".
    container.trackSettingChanged("CustomDNS", false);
    container.trackSettingChanged("CustomDNS", true);
    const auto& own = dynamic_cast<RecordingHits&>(*container.eventHandlers.front());
    EXPECT_EQ(own.hits, (std::vector<std::string>{"appUsage/changedState/CustomDNS setting changed from 1 to 0",
                                                  "appUsage/changedState/CustomDNS setting changed from 0 to 1"}));
    // Every tracker has a list of its own; the ratings tracker reads the connection tracker.
    EXPECT_NE(container.connectionEventTracker->eventHandlers.front(), container.eventHandlers.front());
    EXPECT_NE(container.ratingsEventTracker->eventHandlers.front(),
              container.connectionEventTracker->eventHandlers.front());
    EXPECT_EQ(container.ratingsEventTracker->connectionEventTracker, container.connectionEventTracker);
}

TEST(FeatureTrackers, ALiveResizeCountsOnceAfterHalfASecondOfQuiet) {
    platform::ScopedVirtualClock clock;
    auto hits = std::make_shared<RecordingHits>();
    const auto container = AnalyticsTrackersContainer::over({hits});
    // The order matters: posted events go first so that a resize is delivered before time moves,
    // then the clock advances, then the main queue runs what has come due.
    auto settle = [&](std::chrono::milliseconds by) {
        QApplication::sendPostedEvents();
        clock->advance(by);
        platform::RunLoop::drain();
    };

    // Declared after the container and so destroyed before it: the callback installed below holds
    // the container by reference.
    QWidget window;
    window.resize(600, 400);
    window.show();
    WindowLiveResizeObserver::install(
        window, [&container] { dynamic_cast<const AnalyticsTrackersContainer&>(*container).trackWindowResized(); });
    // Showing the window at its first size is no live resize, even after a full second of quiet.
    settle(std::chrono::seconds(1));
    EXPECT_TRUE(hits->hits.empty());

    // A drag: sizes 0.4 s apart, then quiet.
    for (int width : {620, 640, 660}) {
        // Each new size restarts the wait: 1.2 s pass in all, but no more than 0.4 s since the
        // latest size, so nothing is counted yet.
        window.resize(width, 400);
        settle(std::chrono::milliseconds(400));
    }
    EXPECT_TRUE(hits->hits.empty());
    // 0.4 s and 0.1 s make the half second, and the three sizes give a single hit.
    settle(std::chrono::milliseconds(100));
    EXPECT_EQ(hits->hits, std::vector<std::string>{"appUsage/windowResized"});
    // A later resize is counted anew, so the observer has to stay active after its first report.
    window.resize(700, 420);
    settle(std::chrono::milliseconds(500));
    EXPECT_EQ(hits->hits.size(), 2u);
}

}  // namespace
}  // namespace zelk::app
