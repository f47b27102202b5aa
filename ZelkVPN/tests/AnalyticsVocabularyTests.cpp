// The analytics vocabulary: every raw value read back to its value, the odd forms the
// endpoint has always received, the connection-target words per kind, and the texts of
// each event as the hit sender maps it.

#include <gtest/gtest.h>

#include <set>

#include "ZelkVPN/analytics/Analytics.h"
#include "ZelkVPN/base/AppBundle.h"
#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/tests/AnalyticsTestSupport.h"
#include "platform/bundle/Bundle.h"

using namespace zelk::app;
using namespace zelk::app::Constants::Analytics;
using zelk::app::testing::RecordingHits;

namespace {

/// Every value of an enumeration whose last case is `last` reads back from its raw value,
/// and no two share one.
template <class Value>
void expectRoundTrip(Value last) {
    // Holds the texts met so far, so that a second value with the same text is noticed at the
    // moment it is reached.
    std::set<std::string> seen;
    // The walk takes ordinals from 0 up to and including `last`, so the enumeration must be
    // numbered without gaps and `last` must be its final case. A case added after it is not
    // covered until the caller names the new one.
    for (int index = 0; index <= static_cast<int>(last); ++index) {
        const auto value = static_cast<Value>(index);
        const auto text = rawValue(value);
        // `insert` reports false in `second` when the text is already in the set, so the failure
        // names the text at its second holder.
        EXPECT_TRUE(seen.insert(text).second) << "raw value used twice: " << text;
        // An unread text gives an empty optional, which is unequal to any value, so a text that
        // cannot be read fails here just like one read as the wrong value.
        EXPECT_EQ(fromRawValue<Value>(text), value) << text;
    }
}

// Each call passes the final case of its enumeration. When a case is appended to one of them, the
// argument here has to move to it, or the new case goes unchecked.
TEST(AnalyticsVocabulary, EveryRawValueReadsBackToItsValue) {
    expectRoundTrip(Screen::presetsIntro);
    expectRoundTrip(Event::Category::darkWebMonitor);
    expectRoundTrip(Event::Action::dwmClearedLeaks);
    expectRoundTrip(Event::Label::mfaOnboardingViewName);
    expectRoundTrip(ConnectSource::reconnectKillSwitch);
    expectRoundTrip(SnoozeSource::touchBar);
    expectRoundTrip(EventDimension::presetSuggestion);
}

// The rows go through one table although they belong to four enumerations: each row carries its
// own reader, and values are compared as ordinals.
TEST(AnalyticsVocabulary, OddFormsAreKeptAndOnlyExactTextsAreRead) {
    // Texts a tidy-minded change would break: each is what the endpoint receives.
    struct Case {
        std::string text;
        std::optional<int> expected;  // the value's ordinal; none: no value
        // Type-erased so that rows for different enumerations fit in one vector; an empty result
        // means that the text names no value of that enumeration.
        std::function<std::optional<int>(const std::string&)> read;
    };
    // Turns the typed optional into an optional ordinal. The empty case has to be kept apart from
    // ordinal 0, which is a real value, so no default number is used.
    const auto category = [](const std::string& t) -> std::optional<int> {
        const auto v = fromRawValue<Event::Category>(t);
        return v ? std::optional<int>(static_cast<int>(*v)) : std::nullopt;
    };
    const auto action = [](const std::string& t) -> std::optional<int> {
        const auto v = fromRawValue<Event::Action>(t);
        return v ? std::optional<int>(static_cast<int>(*v)) : std::nullopt;
    };
    const auto source = [](const std::string& t) -> std::optional<int> {
        const auto v = fromRawValue<ConnectSource>(t);
        return v ? std::optional<int>(static_cast<int>(*v)) : std::nullopt;
    };
    const auto dimension = [](const std::string& t) -> std::optional<int> {
        const auto v = fromRawValue<EventDimension>(t);
        return v ? std::optional<int>(static_cast<int>(*v)) : std::nullopt;
    };
    // Gives the expected side the same type as the readers return, whichever enumeration the value
    // comes from.
    const auto ordinal = [](auto value) { return std::optional<int>(static_cast<int>(value)); };
    // Pairs of near misses show how strict reading is: "proceed_" names an action and "proceed"
    // none, while "Kelvara_click" and "kelvara_click" name two different actions. Trimming the
    // text or ignoring case would therefore break or merge values. The case names
    // "passwordExpired" and "countryPin" are not read either, because only raw values count.
    const std::vector<Case> cases{
        {"expired_password", ordinal(Event::Category::passwordExpired), category},
        {"passwordExpired", std::nullopt, category},
        {"notifications", ordinal(Event::Category::appNotification), category},
        {"rate_speed", ordinal(Event::Category::userPerception), category},
        {"refer_friend_na", ordinal(Event::Category::referralsNA), category},
        {"proceed_", ordinal(Event::Action::notificationProceed), action},
        {"proceed", std::nullopt, action},
        {"cancel", ordinal(Event::Action::passwordChangeCancelled), action},
        {"Kelvara_click", ordinal(Event::Action::kelvaraClick), action},
        {"kelvara_click", ordinal(Event::Action::dwmKelvaraClick), action},
        {"subscription_state", ordinal(Event::Action::dwmState), action},
        {"MFA_changes", ordinal(Event::Action::mfaChanges), action},
        {"login_success_after_sign_up_intent", ordinal(Event::Action::loginSuccessAfterSignupIntent), action},
        {"collectdata", std::nullopt, action},
        {"single click on map pin", ordinal(ConnectSource::countryPin), source},
        {"countryPin", std::nullopt, source},
        {"cd12", ordinal(EventDimension::sentrel), dimension},
        {"cd13", ordinal(EventDimension::presetSuggestion), dimension},
        {"cd9", std::nullopt, dimension},
        {"CD1", std::nullopt, dimension},
    };
    // The expectation does not stop the loop, so one run reports every row that differs, each with
    // its text.
    for (const auto& each : cases) EXPECT_EQ(each.read(each.text), each.expected) << each.text;

    // Raw value and case name are separate texts for a screen: `presetsIntro` is sent as "Presets
    // Introductory Screen", while `caseName` gives the identifier itself.
    EXPECT_EQ(rawValue(Event::Label::notAvailable), "na");
    EXPECT_EQ(rawValue(Event::Label::mfaOnboardingViewName), "MFAOnboardingView");
    EXPECT_EQ(rawValue(Screen::presetsIntro), "Presets Introductory Screen");
    EXPECT_EQ(caseName(Screen::presetsIntro), "presetsIntro");
    EXPECT_EQ(rawValue(Screen::sentrelInfo), "Sentrel Information");
    EXPECT_EQ(caseName(Screen::keychainPermissionPopup), "keychainPermissionPopup");
    EXPECT_FALSE(fromRawValue<Screen>("main"));
}

// Pins both the text and the position of each source, so inserting or reordering a case fails here
// even if no text changes.
TEST(AnalyticsVocabulary, ConnectSourceTextsAreTheOnesAlwaysSent) {
    // By ordinal: other parts name sources by their position.
    const std::vector<std::string> texts{
        "widgetQuickConnect",
        "widgetFavorite",
        "autoConnect",
        "single click on map pin",
        "toolbar",
        "recents",
        "quickConnect",
        "tryAgain",
        "clicked on sidebar favorite item",
        "clicked on sidebar category item",
        "clicked on sidebar country item",
        "clicked on sidebar city item",
        "clicked on sidebar server item",
        "clicked on sidebar preset item",
        "serverList",
        "connect from search",
        "connect from search city",
        "statusBarRecents",
        "clicked connect on status bar quick connect button",
        "clicked connect on status bar favorite server",
        "clicked connect on status bar country",
        "clicked on status bar category item",
        "clicked on status bar city item",
        "clicked on status bar server item",
        "clicked on status bar preset item",
        "forceTouch",
        "clicked on a favorite server button using touch bar",
        "clicked on the connect button using touch bar",
        "connect on startup",
        "clicked on the quick connect button from the dock icon",
        "clicked on recent server from the dock icon",
        "clicked on preferences preset item",
        "reconnectKillSwitch",
    };
    // The list has 33 texts, so the last source must have ordinal 32. The check is fatal because
    // the loop below casts each index to a source, and a longer list would produce values outside
    // the named cases.
    ASSERT_EQ(texts.size(), static_cast<std::size_t>(ConnectSource::reconnectKillSwitch) + 1);
    for (std::size_t ordinal = 0; ordinal < texts.size(); ++ordinal) {
        EXPECT_EQ(rawValue(static_cast<ConnectSource>(ordinal)), texts[ordinal]) << ordinal;
    }
    EXPECT_EQ(rawValue(SnoozeSource::dockIcon), "dockIcon");
    EXPECT_EQ(rawValue(SnoozeSource::touchBar), "touchBar");
}

// Installs a main bundle that points at the application's resources, because the target
// descriptions contain localized strings. It is removed after each test so that tests running
// later do not inherit it.
class AnalyticsVocabularyTargets : public ::testing::Test {
protected:
    void SetUp() override {
        zelk::platform::Bundle::setMain(zelk::platform::Bundle::make(
            {.identifier = applicationBundleIdentifier, .resourceDirectory = ZELK_TEST_APP_RESOURCES}));
    }
    void TearDown() override { zelk::platform::Bundle::setMain(nullptr); }
};

// Checks three functions over the same targets: the type word, the readable description and the
// optional category name.
TEST_F(AnalyticsVocabularyTargets, EachTargetKindHasItsTypeDescriptionAndCategory) {
    using zelk::core::ConnectionTarget;
    zelk::core::Server server;
    server.name = "Germany #12";
    zelk::core::City city;
    city.name = "Frankfurt";
    zelk::core::Country country;
    country.name = "Germany";
    zelk::core::ZelkServerCategory category;
    category.name = "P2P";
    // The expected descriptions are built from the strings table rather than from fixed words, so
    // rewording a translation does not fail this test.
    const auto recommendedServer = localizedString("settingsRecommendedServer");
    const auto recommendedCountry = localizedString("settingsRecommendedCountry");
    // If the table were missing, the key itself could come back on both sides of the comparisons
    // below and they would still agree. Stopping here keeps that from looking like a pass.
    ASSERT_NE(recommendedServer, "settingsRecommendedServer") << "the strings table is not loaded";

    struct Case {
        const char* name;
        ConnectionTarget target;
        std::string type;
        std::string description;
        std::optional<std::string> categoryName;
    };
    // A category decides the type word even when a server is named: the same server is "specific"
    // alone and "category" with P2P. The recommended server's text fills in only where no place
    // follows, so a country alone reads "Germany > " plus that text, and P2P with Germany reads
    // "P2P > Germany".
    const std::vector<Case> cases{
        {"server", ConnectionTarget::server(server), "specific", "Germany #12", std::nullopt},
        {"city", ConnectionTarget::city(city), "city", "Frankfurt", std::nullopt},
        {"country", ConnectionTarget::country(country), "country", "Germany > " + recommendedServer, std::nullopt},
        {"category", ConnectionTarget::category(category), "category", "P2P > " + recommendedServer, "P2P"},
        {"categoryServer", ConnectionTarget::categoryServer(category, server), "category", "P2P > Germany #12", "P2P"},
        {"categoryCity", ConnectionTarget::categoryCity(category, city), "category", "P2P > Frankfurt", "P2P"},
        {"categoryCountry", ConnectionTarget::categoryCountry(category, country), "category", "P2P > Germany", "P2P"},
        {"quick", ConnectionTarget::quick(), "fastest", recommendedCountry, std::nullopt},
    };
    for (const auto& each : cases) {
        EXPECT_EQ(analyticsTargetType(each.target), each.type) << each.name;
        EXPECT_EQ(analyticsDescription(each.target), each.description) << each.name;
        EXPECT_EQ(analyticsCategoryName(each.target), each.categoryName) << each.name;
    }
}

// Sends each event through `track` and compares the one line that `RecordingHits` writes for it.
TEST(AnalyticsVocabulary, EachEventIsSentWithItsTexts) {
    using Suggestion = zelk::core::Preset::Suggestion;
    struct Case {
        TrackingEvent event;
        std::string hit;  // as RecordingHits writes it
    };
    // The order matters, since the second row is looked up by index below. Some texts are easy to
    // change by accident: a rating of 4 is sent as the label "Optional(4)" and a missing one as
    // "nil", a sidebar switch as "1" or "0", and an `appUsage` event that names a category is sent
    // under that one, as in "settings/windowResized/big=7".
    const std::vector<Case> cases{
        {TrackingEvent::autoConnect(Event::Category::settingsAutoConnect, "country", "fastest"),
         "settings_auto_connect/country/fastest"},
        {TrackingEvent::appUsage({Event::Action::changedState, std::nullopt, std::nullopt, std::nullopt}),
         "appUsage/changedState"},
        {TrackingEvent::appUsage({Event::Action::windowResized, Event::Category::settings, "big", 7}),
         "settings/windowResized/big=7"},
        {TrackingEvent::screenView(Screen::settings), "screen Settings"},
        {TrackingEvent::user(Event::Action::emailSupport, Event::Label::emailSupport),
         "user/emailSupport/Clicked on email support button"},
        {TrackingEvent::user(Event::Action::signOut), "user/signOut"},
        {TrackingEvent::countryServerList("Germany"), "appUsage/doubleClick/Double click on map pin Germany"},
        {TrackingEvent::appRating(Event::Action::rated, 4), "appRating/rated/Optional(4)"},
        {TrackingEvent::appRating(Event::Action::notNow, std::nullopt), "appRating/notNow/nil"},
        {TrackingEvent::assignedAbTestVariant("onboarding_test", "B"), "abTestVariantAssigned/onboarding_test/B"},
        {TrackingEvent::onboarding(Event::Action::dataConsentApprove, Event::Label::on),
         "onboarding/data_consent_approve/on"},
        {TrackingEvent::toggleSidebar(true), "appUsage/toggleSidebar/1"},
        {TrackingEvent::toggleSidebar(false), "appUsage/toggleSidebar/0"},
        {TrackingEvent::appNotifications("proceed_Open", "Promo"), "notifications/proceed_Open/Promo"},
        {TrackingEvent::preferences(Event::Category::settingsGeneral, Event::Action::sentrel, "on"),
         "settings_general/sentrel/on"},
        {TrackingEvent::event(Event::Category::help, Event::Action::knowledgeBase, Event::Label::knowledgeBase, 3),
         "help/knowledgeBase/Clicked on knowledge base button=3"},
        {TrackingEvent::event(Event::Category::login, Event::Action::loginIntent), "login/login_intent"},
        {TrackingEvent::presetShortcutsEvent(Event::Action::presetShortcutAddApp, Suggestion::downloads, 2),
         "preset_shortcuts/add_app_preset/downloads=2"},
        {TrackingEvent::referralsEvent(Event::Action::clicked, "copy"), "refer_friend/clicked/copy"},
        {TrackingEvent::referralsNAEvent(Event::Action::shown, Event::Label::notAvailable), "refer_friend_na/shown/na"},
        {TrackingEvent::appDataCollection(), "user/dataConsent"},
    };
    // Two recorders, so that the test also shows each event reaching every handler in the list and
    // not just the first.
    auto first = std::make_shared<RecordingHits>();
    auto second = std::make_shared<RecordingHits>();
    for (const auto& each : cases) track({first, second}, each.event);
    // One line per event is required before indexing: a lost or doubled hit would shift every
    // later comparison or read past the end.
    ASSERT_EQ(first->hits.size(), cases.size());
    for (std::size_t index = 0; index < cases.size(); ++index) EXPECT_EQ(first->hits[index], cases[index].hit);
    EXPECT_EQ(second->hits, first->hits);
    // Mapped events carry no custom dimensions; a label left out is absent, not empty.
    for (const auto& event : first->events) EXPECT_TRUE(event.dimensions.empty());
    // Index 1 is the plain "appUsage/changedState" row. `events` leaves out screen views, but the
    // only one comes later in the table, so the index still matches.
    EXPECT_EQ(first->events.at(1).label, std::nullopt);
    EXPECT_EQ(first->events.at(1).value, std::nullopt);

    track({}, TrackingEvent::appDataCollection());  // no handlers: nothing happens
}

}  // namespace
