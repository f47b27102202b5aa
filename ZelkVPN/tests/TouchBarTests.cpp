/*
 * Exercises the touch bar's item factory without a real bar: the fixture gives a manager fake
 * services, and the tests press the returned items and compare what was recorded. Callbacks write
 * readable strings to one call list, while analytics events, including those of the sign-in
 * service, go to a shared hit recorder. The application state and the auto-connect flag are read
 * through callbacks, so a test changes them first and then asks for a new item. Favourites come
 * from a small database of six servers that is filled before each test.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ZelkAppCore/connection/ConnectionIntent.h"
#include "ZelkAppCore/database/tests/ServerEntries.h"
#include "ZelkVPN/account/ZelkAuthService.h"
#include "ZelkVPN/analytics/AuthenticationEventsTracker.h"
#include "ZelkVPN/base/DefaultsKeys.h"
#include "ZelkVPN/mainwindow/touchbar/TouchBarManager.h"
#include "ZelkVPN/sidebar/SidebarController.h"
#include "ZelkVPN/tests/AnalyticsTestSupport.h"
#include "ZelkVPN/tests/ConnectionControlSupport.h"
#include "ZelkVPN/tests/SidebarTestSupport.h"
#include "ZelkVPN/tests/SignInTestSupport.h"
#include "tests/support/QtTestEnvironment.h"

namespace zelk::app::testing {
namespace {

// Registered during static initialisation, before the test runner starts. The pointer is kept just
// so that the call has somewhere to run at namespace scope; GoogleTest takes ownership of the
// environment, so it must not be deleted here.
const auto* const qtEnvironment = ::testing::AddGlobalTestEnvironment(new testsupport::QtTestEnvironment);

using AppState = core::AppStateManagerConstants::AppState;
using StateCase = AppState::Case;
using Kind = TouchBarItem::Kind;
using RequestState = ZelkAuthRequest::State;

std::string id(const char* suffix) { return touchBarIdentifier(suffix); }

// Reduces items to their identifiers in the same order, so one comparison checks both which items
// were made and their sequence.
std::vector<std::string> identifiers(const std::vector<TouchBarItem>& items) {
    std::vector<std::string> result;
    for (const auto& item : items) result.push_back(item.identifier);
    return result;
}

AppState errorState() { return AppState::error(core::AppCoreError::timeout()); }

/// Server 1 is "Atlantis #12" of the country "at", servers 2 to 6 are German; all
/// are standard servers offering OpenVPN over UDP only.
class TouchBarTest : public ConnectionControlFixture {
protected:
    // The base fixture goes first because it provides the database used right after it. The
    // manager is built last, once the servers, the sign-in service and the callbacks it depends on
    // exist.
    void SetUp() override {
        ConnectionControlFixture::SetUp();
        db->realmHelper()->supportedProtocols = core::testing::everyProtocol();
        const std::pair<std::int64_t, std::string> standard{11, "Standard VPN servers"};
        // Server 1 spells out its country and city. The entries added by the loop leave those
        // fields at the defaults of Entry, which the tests below see as the country "de".
        std::vector<core::testing::Entry> entries{{.id = 1,
                                                   .name = "Atlantis #12",
                                                   .countryName = "Atlantis",
                                                   .code = "AT",
                                                   .countryID = 7,
                                                   .cityID = 70,
                                                   .groups = {standard}}};
        for (std::int64_t server = 2; server <= 6; ++server)
            entries.push_back({.id = server, .name = "Germany #" + std::to_string(server), .groups = {standard}});
        // One list feeds both replacements, so the locations and the servers describe the same six
        // entries and a country lookup agrees with the server lookup.
        const auto list = core::testing::decodables(entries);
        db->replaceLocations(list);
        db->replaceServers(list);

        // The callback counts how often the sign-in API is asked to prompt, which lets a test tell
        // that a press got as far as the API and not just to the analytics.
        auth = ZelkAuthService::make(
            {.api = std::make_shared<testing::HeldAPI>([this](const std::string&) { ++signInPrompts; })});
        // The same recorder also serves the manager's own events below, so hits from both sources
        // end up in one list in the order they occur.
        auth->eventsTracker = std::make_shared<AuthenticationEventsTracker>(std::vector<AnalyticsTrackable::Ptr>{hits});

        TouchBarManager::Services services;
        // Read at the time of the call through the captured fixture, not copied at set-up.
        // Assigning the state member is therefore enough to put the existing manager into another
        // state.
        services.appState = [this] { return state; };
        services.isAutoConnectRuleActive = [this] { return ruleActive; };
        services.dbHelper = db;
        services.connect = [this](const core::ConnectionTarget& target, ConnectSource source) {
            calls.push_back("connect " + target.primaryKey() + " " + rawValue(source));
        };
        services.disconnect = [this] { calls.push_back("disconnect"); };
        // The duration is recorded as a whole number of seconds: the five minute choice appears as
        // "snooze 300".
        services.snooze = [this](SnoozeDuration duration) {
            calls.push_back("snooze " + std::to_string(static_cast<int>(rawValue(duration))));
        };
        services.resume = [this] { calls.push_back("resume"); };
        services.trackSnoozeIntent = [this](const std::string& action, SnoozeSource source) {
            calls.push_back("intent " + action + " " + rawValue(source));
        };
        services.trackSnoozeCancel = [this](const std::string& action, SnoozeSource source) {
            calls.push_back("cancel " + action + " " + rawValue(source));
        };
        services.eventHandlers = [this] { return std::vector<AnalyticsTrackable::Ptr>{hits}; };
        services.openContactUs = [this] { calls.push_back("contact us"); };
        // Gives null until a test creates a sidebar, which is how the search item is tried both
        // without and with one.
        services.mainSidebar = [this] { return sidebar.get(); };
        services.showLoginError = [this](const core::ResponseError& error) {
            calls.push_back(std::string("login error ") + error.what());
        };
        manager = std::make_unique<TouchBarManager>(nullptr, auth, std::move(services));
    }

    // Adds in the order given, which is also the order of the segments. Ids must lie between 1 and
    // 6, the servers made in SetUp; value() does not accept a server that was not found.
    void addFavouriteServers(std::initializer_list<std::int64_t> ids) {
        for (const auto server : ids)
            db->favoriteAdd(core::ConnectionIntent(core::ConnectionTarget::server(db->findServer(server).value())));
    }
    // Builds a new item on every call, so it reflects the state and favourites of that moment. It
    // is meant for known suffixes; tests of unknown identifiers call makeItem themselves.
    TouchBarItem item(const char* suffix) { return manager->makeItem(id(suffix)).value(); }
    std::string serverKey(std::int64_t server) {
        return core::ConnectionTarget::server(db->findServer(server).value()).primaryKey();
    }

    AppState state = StateCase::disconnected;
    bool ruleActive = false;
    std::shared_ptr<ZelkAuthService> auth;
    int signInPrompts = 0;
    std::unique_ptr<SidebarController> sidebar;
    std::shared_ptr<RecordingHits> hits = std::make_shared<RecordingHits>();
    std::vector<std::string> calls;
    // Declared last and so destroyed first: its callbacks refer to the members above, which must
    // outlive it.
    std::unique_ptr<TouchBarManager> manager;
};

TEST_F(TouchBarTest, IdentifiersFollowTheApplicationIdentifierAndUnknownOnesMakeNothing) {
    EXPECT_EQ(mainTouchBarCustomizationIdentifier(), "com.zelkvpn.osx.MainViewController.TouchBar");
    EXPECT_EQ(id(TouchBarSuffix::snooze), "com.zelkvpn.osx.snoozeId");

    EXPECT_FALSE(manager->makeItem("com.zelkvpn.osx.unknown"));
    EXPECT_FALSE(manager->makeItem(TouchBarSuffix::search)) << "a bare suffix is no identifier";
    // An unknown identifier ends the list and is not merely skipped. The contact item can be made
    // by itself, yet it is missing here because it follows the unknown one.
    EXPECT_EQ(identifiers(manager->makeItems(
                  {id(TouchBarSuffix::search), "com.zelkvpn.osx.unknown", id(TouchBarSuffix::contactUs)})),
              std::vector<std::string>{id(TouchBarSuffix::search)});
}

// The rule flag does not decide alone: with it set, the quick button is absent while connected or
// snoozed but present while disconnected. Disconnecting gives an empty bar.
TEST_F(TouchBarTest, DefaultIdentifiersFollowTheApplicationState) {
    const auto quick = id(TouchBarSuffix::quickConnectOrDisconnect);
    const auto strip = id(TouchBarSuffix::defaultScrollView);
    const auto search = id(TouchBarSuffix::search);
    const struct {
        AppState state;
        bool ruleActive;
        std::vector<std::string> expected;
    } cases[] = {
        {StateCase::disconnected, true, {quick, strip, search}},
        {StateCase::connecting, false, {quick, strip, search}},
        {StateCase::connected, true, {strip, search}},
        {StateCase::snoozed, true, {strip, search}},
        {StateCase::requireSession, false, {id(TouchBarSuffix::sign)}},
        {errorState(), false, {id(TouchBarSuffix::contactUs)}},
        {StateCase::disconnecting, false, {}},
    };
    for (const auto& c : cases) {
        // Both inputs must be set before the identifiers are requested, as the manager asks for
        // them through its callbacks.
        state = c.state;
        ruleActive = c.ruleActive;
        EXPECT_EQ(manager->defaultIdentifiers(), c.expected) << c.state.description();
    }
}

TEST_F(TouchBarTest, TheFirstButtonDisconnectsWhileTheVPNIsUpAndQuickConnectsOtherwise) {
    const struct {
        AppState state;
        const char* title;
        const char* call;
    } cases[] = {
        {StateCase::connecting, "disconnect", "disconnect"},
        {StateCase::connected, "disconnect", "disconnect"},
        {StateCase::snoozed, "disconnect", "disconnect"},
        {StateCase::disconnected, "connect", "connect quick:-:-:-:- clicked on the connect button using touch bar"},
        {errorState(), "connect", "connect quick:-:-:-:- clicked on the connect button using touch bar"},
    };
    for (const auto& c : cases) {
        state = c.state;
        // Emptied for each case so that the comparison below proves that one press makes exactly
        // one call.
        calls.clear();
        const auto button = item(TouchBarSuffix::quickConnectOrDisconnect);
        EXPECT_EQ(button.kind, Kind::button);
        EXPECT_EQ(button.title, c.title) << c.state.description();
        button.action(0);
        EXPECT_EQ(calls, std::vector<std::string>{c.call}) << c.state.description();
    }
}

// Six favourites are added, one more than the strip shows, to separate the limit on display from
// what a press can reach.
TEST_F(TouchBarTest, TheStripShowsTheFirstFiveFavouritesWithCodeAndNumberAndRoundFlag) {
    addFavouriteServers({1, 2, 3, 4, 5, 6});
    const auto strip = item(TouchBarSuffix::defaultScrollView);
    EXPECT_EQ(strip.kind, Kind::scrollView);
    // Asserted, not just expected, because the next line indexes the child and would read past the
    // end of an empty list.
    ASSERT_EQ(strip.children.size(), 1u);
    const auto& favourites = strip.children[0];
    EXPECT_EQ(favourites.identifier, id(TouchBarSuffix::favorite));
    EXPECT_EQ(favourites.kind, Kind::segmentedControl);
    ASSERT_EQ(favourites.segments.size(), 5u);
    EXPECT_EQ(favourites.segments[0].label, "AT #12");
    EXPECT_EQ(favourites.segments[0].imageName, "at_flag");
    EXPECT_EQ(favourites.segments[0].width, 90);
    EXPECT_EQ(favourites.segments[4].label, "DE #5");
    EXPECT_EQ(favourites.segments[4].imageName, "de_flag");

    // A press reads the favourites again: the sixth is still reachable, nothing past it.
    favourites.action(1);
    favourites.action(5);
    favourites.action(6);
    // An index below zero is ignored like one past the end. With six favourites, indexes 1 and 5
    // connect to servers 2 and 6, while 6 and -1 add no call.
    favourites.action(-1);
    EXPECT_EQ(calls, (std::vector<std::string>{
                         "connect " + serverKey(2) + " clicked on a favorite server button using touch bar",
                         "connect " + serverKey(6) + " clicked on a favorite server button using touch bar"}));
}

// Segment numbers double as indexes into the favourites. If the country were left out, server 1
// would move to segment 0 and a press there would connect to the wrong target.
TEST_F(TouchBarTest, AFavouriteThatIsNoServerKeepsItsPlaceWithAnEmptySegment) {
    db->favoriteAdd(core::ConnectionIntent(core::ConnectionTarget::country(db->country("de").value())));
    addFavouriteServers({1});
    const auto favourites = item(TouchBarSuffix::favorite);
    ASSERT_EQ(favourites.segments.size(), 2u);
    EXPECT_EQ(favourites.segments[0].label, "");
    EXPECT_EQ(favourites.segments[0].imageName, "");
    EXPECT_EQ(favourites.segments[1].label, "AT #12");
    favourites.action(0);
    EXPECT_EQ(calls, std::vector<std::string>{"connect country:de:-:-:- clicked on a favorite server button using "
                                              "touch bar"});
}

TEST_F(TouchBarTest, FavouritesAreReadWithTheStoredProtocol) {
    db->favoriteAdd(core::ConnectionIntent(core::ConnectionTarget::country(db->country("de").value())));
    // The baseline: with the protocol not yet changed the country is listed, so its absence below
    // comes from the stored protocol alone.
    EXPECT_EQ(item(TouchBarSuffix::favorite).segments.size(), 1u);
    // No server here offers WireGuard.
    defaults->set(xpc::VPNProtocol::wireguard.rawValue(), DefaultsKeys::vpnProtocol().keyPath);
    // The item is still made, but without a view, when the protocol leaves no favourite to show.
    EXPECT_FALSE(item(TouchBarSuffix::favorite).hasView);
}

// Two separate reasons for an empty strip. The first half has no favourites; the second adds two
// and then requires a session, so there the state is what hides them.
TEST_F(TouchBarTest, WithoutFavouritesOrWhileSignInIsRequiredTheStripIsEmpty) {
    EXPECT_FALSE(item(TouchBarSuffix::favorite).hasView);
    EXPECT_TRUE(item(TouchBarSuffix::defaultScrollView).children.empty());

    addFavouriteServers({1, 2});
    state = StateCase::requireSession;
    EXPECT_FALSE(item(TouchBarSuffix::favorite).hasView);
    EXPECT_TRUE(item(TouchBarSuffix::defaultScrollView).children.empty());
}

TEST_F(TouchBarTest, TheSignControlIsUsableUnlessARequestIsBeingPreparedOrProcessed) {
    const struct {
        std::optional<RequestState> request;
        bool enabled;
    } cases[] = {
        {std::nullopt, true},
        {RequestState::gettingLoginURL, false},
        {RequestState::processingLogin, false},
        {RequestState::waitingForReturnFromBrowser, true},
    };
    for (const auto& c : cases) {
        // No request at all and a request in a given state are different inputs: the empty
        // optional clears the current request, and the control is then usable.
        auth->setCurrentRequest(c.request ? std::optional(ZelkAuthRequest{false, *c.request}) : std::nullopt);
        const auto sign = item(TouchBarSuffix::sign);
        ASSERT_EQ(sign.segments.size(), 2u);
        EXPECT_EQ(sign.segments[0].label, "signInText");
        EXPECT_EQ(sign.segments[1].label, "signUp");
        EXPECT_EQ(sign.enabled, c.enabled) << static_cast<int>(c.request.value_or(RequestState::gettingLoginURL));
    }
}

// The presses are made in reverse order of the segments, so the expected hits also show that the
// index, not the sequence, picks the flow. Both presses reach the sign-in API, hence two prompts.
TEST_F(TouchBarTest, TheSecondSignSegmentStartsARegistrationAndTheFirstASignIn) {
    const auto sign = item(TouchBarSuffix::sign);
    sign.action(1);
    sign.action(0);
    EXPECT_EQ(hits->hits,
              (std::vector<std::string>{"onboarding/sign_up_intent/zelkaccount", "login/login_intent/zelkaccount"}));
    EXPECT_EQ(signInPrompts, 2);
}

TEST_F(TouchBarTest, SnoozeSegmentsPauseForTheirDurationAndReportTheirName) {
    const auto snooze = item(TouchBarSuffix::snooze);
    ASSERT_EQ(snooze.segments.size(), 3u);
    // Three valid presses and two outside the range. Each valid one records the pause first and
    // then its intent, giving six entries; 3 and -1 add nothing.
    for (int segment : {0, 1, 2, 3, -1}) snooze.action(segment);
    EXPECT_EQ(calls, (std::vector<std::string>{"snooze 300", "intent five_min touchBar", "snooze 1800",
                                               "intent half_hour touchBar", "snooze 3600", "intent hour touchBar"}));

    // The popover wraps the same snooze control in a scroll view, so its segments are reached two
    // levels down.
    const auto popover = item(TouchBarSuffix::snoozePopOver);
    EXPECT_EQ(popover.kind, Kind::popover);
    EXPECT_EQ(popover.title, "snoozeVPNConnection");
    ASSERT_EQ(popover.children.size(), 1u);
    EXPECT_EQ(popover.children[0].kind, Kind::scrollView);
    EXPECT_EQ(identifiers(popover.children[0].children), std::vector<std::string>{id(TouchBarSuffix::snooze)});
}

TEST_F(TouchBarTest, ResumeReportsTheStoredPauseNameOrUnknown) {
    const auto resume = item(TouchBarSuffix::resume);
    EXPECT_EQ(resume.title, "resumeVPNConnection");
    // Pressed once with no stored name and once after storing one. The same item serves both,
    // which shows that the name is read at the press and not when the item is made.
    resume.action(0);
    defaults->set(std::string("half_hour"), DefaultsKeys::vpnSnoozedName().keyPath);
    resume.action(0);
    EXPECT_EQ(calls,
              (std::vector<std::string>{"resume", "cancel unknown touchBar", "resume", "cancel half_hour touchBar"}));
}

// A press has two effects kept in different records: the form is opened through the service
// callback, and the click is reported as an analytics event.
TEST_F(TouchBarTest, ContactUsOpensTheFormAndReportsTheClick) {
    const auto contact = item(TouchBarSuffix::contactUs);
    EXPECT_EQ(contact.title, "contactUsFormTitle");
    contact.action(0);
    EXPECT_EQ(calls, std::vector<std::string>{"contact us"});
    EXPECT_EQ(hits->hits, std::vector<std::string>{"user/emailSupport/Clicked on email support button"});
}

TEST_F(TouchBarTest, SearchFocusesTheSidebarFieldWithTheCursorAtTheEnd) {
    const auto search = item(TouchBarSuffix::search);
    EXPECT_FALSE(search.imageName.empty());
    search.action(0);  // no sidebar: nothing happens

    sidebar = std::make_unique<SidebarController>(detachedSidebarDataProvider(), true);
    sidebar->searchField()->setText("berl");
    // The cursor is moved to the start so that the position 4 checked below, the length of "berl",
    // can only come from the press.
    sidebar->searchField()->setCursorPosition(0);
    search.action(0);
    EXPECT_TRUE(sidebar->hasSearchHandler());
    EXPECT_EQ(sidebar->searchField()->cursorPosition(), 4);
}

}  // namespace
}  // namespace zelk::app::testing
