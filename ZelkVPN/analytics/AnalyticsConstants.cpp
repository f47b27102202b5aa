/*
 * Holds the texts that analytics hits carry and converts between them and the enumerations, then
 * builds the web addresses, file locations and target descriptions used beside them. Each
 * enumeration has a table indexed by its ordinal: `rawValue` and `caseName` read a row directly,
 * while `fromRawValue` scans the rows for an equal text. Addresses and paths are function-local
 * statics, so the first call fixes the result for the life of the process, and later ones build on
 * earlier ones. The target functions work from the target's case and read its payloads for names.
 */
#include "ZelkVPN/analytics/AnalyticsConstants.h"

#include <array>

#include "ZelkAppCore/database/ApplicationSupport.h"
#include "ZelkVPN/base/AppBundle.h"
#include "ZelkVPN/base/LocalizedStrings.h"
#include "platform/bundle/Bundle.h"

namespace zelk::app::Constants::Analytics {

namespace {

// Raw values in declaration order: the enumeration's value indexes its row.
constexpr std::array screenRawValues{
    "Main Map View",
    "Sign Up",
    "Log In",
    "Country List",
    "Favorite Server List",
    "Search",
    "Server List",
    "Settings",
    "Rating",
    "Menu Bar",
    "App Data Collection",
    "Password Expired",
    "Change Password",
    "Sentrel Information",
    "Keychain Permission Popup",
    "Presets Introductory Screen",
};
// A second table for the same enumeration, so a new screen needs a row at the same position in
// both. `Screen::countryList`, ordinal 3, is "Country List" above and "countryList" here.
constexpr std::array screenCaseNames{
    "main",
    "signUp",
    "logIn",
    "countryList",
    "favoriteServerList",
    "search",
    "serverList",
    "settings",
    "rating",
    "menuBar",
    "appDataCollection",
    "passwordExpired",
    "changePassword",
    "sentrelInfo",
    "keychainPermissionPopup",
    "presetsIntro",
};
// Rows cannot be derived from the enumerator names: `passwordExpired` is sent as
// "expired_password", `appNotification` as "notifications" and `userPerception` as "rate_speed".
constexpr std::array categoryRawValues{
    "user",
    "appUsage",
    "search",
    "marketing",
    "appRating",
    "abTestVariantAssigned",
    "expired_password",
    "notifications",
    "rate_speed",
    "settings_advanced",
    "onboarding",
    "help",
    "settings",
    "settings_general",
    "settings_auto_connect",
    "discover_apps",
    "create_new_preset",
    "edit_preset",
    "delete_preset",
    "preset_shortcuts",
    "refer_friend",
    "refer_friend_na",
    "login",
    "dark_web_monitor",
    "cc_user_status",
};
// Two rows differ only in the case of their first letter: "Kelvara_click" belongs to
// `kelvaraClick` and "kelvara_click" to `dwmKelvaraClick`. Normalising case here or in the search
// would merge the two actions.
constexpr std::array actionRawValues{
    "appStart",
    "sessionStart",
    "keepSession",
    "login",
    "signUp",
    "signOut",
    "dataConsent",
    "emailSupport",
    "knowledgeBase",
    "deleteVPNProfileIntent",
    "deleteVPNProfileSuccess",
    "showMainWindow",
    "showPreferences",
    "doubleClick",
    "changedCategory",
    "addFavorite",
    "removeFavorite",
    "changedAppIcon",
    "changedState",
    "windowResized",
    "appRating",
    "searchKeyword",
    "prompted",
    "ratingDisappear",
    "notNow",
    "rated",
    "rateOnAppStore",
    "refuseToRateOnAppStore",
    "firstOpen",
    "toggleSidebar",
    "closeChangePassword",
    "connectionTroubleshoot",
    "shown",
    "closed",
    "activityLogClick",
    "proceed_",
    "data_consent_approve",
    "off",
    "add_trust_wifi",
    "remove_current_trust_wifi",
    "remove_any_trust_wifi",
    "add_trust_ethernet",
    "remove_trust_ethernet",
    "cancel",
    "initiate_update",
    "initiate_relogin",
    "collectData",
    "technology_change",
    "sentrel",
    "start_on_startup",
    "check_for_updates",
    "discover_other_apps_click",
    "Kelvara_click",
    "Brovane_click",
    "Calyxo_click",
    "add_app_preset",
    "add_link_preset",
    "remove_app_preset",
    "remove_link_preset",
    "open_saved_app",
    "open_saved_link",
    "internet_kill",
    "open",
    "clicked",
    "MFA_changes",
    "login_intent",
    "login_redirect_success",
    "login_redirect_error",
    "login_success",
    "login_success_after_sign_up_intent",
    "login_error",
    "login_token_error",
    "sign_up_intent",
    "sign_up_redirect_success",
    "sign_up_redirect_error",
    "sign_up_success",
    "sign_up_success_after_login_intent",
    "sign_up_error",
    "sign_up_token_error",
    "subscription_state",
    "kelvara_click",
    "leaks",
    "cleared",
    "CC_expiring_soon",
    "CC_expired",
    "auto_renewal_disabled",
};
// Some texts, such as "shown", "off" and "clicked", are also action rows, so the type asked for
// decides which table a text is matched against.
constexpr std::array labelRawValues{
    "Clicked on email support button",
    "Clicked on status bar show main window",
    "Clicked on knowledge base button",
    "Clicked on export VPN log button",
    "Clicked on reset VPN profile",
    "Deleted the VPN profile successfully",
    "off",
    "on",
    "close",
    "shown",
    "clicked",
    "recommended",
    "na",
    "zelkaccount",
    "MFAOnboardingView",
};
// Inserting a row anywhere but at the end shifts the ordinals after it, and the header counts the
// ordinal as part of this vocabulary.
constexpr std::array connectSourceRawValues{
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
constexpr std::array snoozeSourceRawValues{"menubar", "toolbar", "dockIcon", "touchBar"};
// The parameter numbers skip from "cd8" to "cd12", so they can't be computed from the ordinal:
// `sentrel`, ordinal 8, is "cd12", and `presetSuggestion`, ordinal 9, is "cd13".
constexpr std::array dimensionRawValues{"cd1", "cd2", "cd3", "cd4", "cd5", "cd6", "cd7", "cd8", "cd12", "cd13"};

// These checks compare lengths only. A missing row stops the build, but two swapped rows compile
// and send each other's text. Each check names the last enumerator, so one appended after it must
// be named here instead; otherwise the build passes without its row and the lookup throws at run
// time.
static_assert(screenRawValues.size() == static_cast<std::size_t>(Screen::presetsIntro) + 1);
static_assert(screenCaseNames.size() == screenRawValues.size());
static_assert(categoryRawValues.size() == static_cast<std::size_t>(Event::Category::ccUserStatus) + 1);
// The last action has ordinal 85, hence 86 rows; the literal count must be raised along with the
// table.
static_assert(actionRawValues.size() == 86 &&
              actionRawValues.size() == static_cast<std::size_t>(Event::Action::autoRenewalDisabled) + 1);
static_assert(labelRawValues.size() == static_cast<std::size_t>(Event::Label::mfaOnboardingViewName) + 1);
static_assert(connectSourceRawValues.size() == static_cast<std::size_t>(ConnectSource::reconnectKillSwitch) + 1);
static_assert(snoozeSourceRawValues.size() == static_cast<std::size_t>(SnoozeSource::touchBar) + 1);
static_assert(dimensionRawValues.size() == static_cast<std::size_t>(EventDimension::presetSuggestion) + 1);

// Shared by the `rawValue` and `caseName` overloads for table-backed enumerations. `at` checks the
// bound, so a number cast to an enumeration beyond its rows throws `std::out_of_range` instead of
// reading past the table.
template <class Value, std::size_t Count>
std::string lookUp(const std::array<const char*, Count>& table, Value value) {
    return table.at(static_cast<std::size_t>(value));
}

// The reverse of `lookUp`: the index of the matching row becomes the value. Comparing a string
// view with a row compares characters, not pointers, and is exact. The first match wins, so if a
// table held the same text twice, the later value could never be returned.
template <class Value, std::size_t Count>
std::optional<Value> find(const std::array<const char*, Count>& table, std::string_view text) {
    for (std::size_t index = 0; index < Count; ++index) {
        if (text == table[index]) return static_cast<Value>(index);
    }
    return std::nullopt;
}

// The built-in text is used in three cases: there is no main bundle, the bundle lacks the key, or
// its value is empty. An empty setting therefore can't produce an address without a host.
std::string bundleSetting(const char* key, const char* builtIn) {
    if (const auto bundle = platform::Bundle::main()) {
        if (auto value = bundle->object(key); value && !value->empty()) return *value;
    }
    return builtIn;
}

}  // namespace

std::string rawValue(Screen value) { return lookUp(screenRawValues, value); }
std::string rawValue(Event::Category value) { return lookUp(categoryRawValues, value); }
std::string rawValue(Event::Action value) { return lookUp(actionRawValues, value); }
std::string rawValue(Event::Label value) { return lookUp(labelRawValues, value); }
std::string rawValue(ConnectSource value) { return lookUp(connectSourceRawValues, value); }
std::string rawValue(SnoozeSource value) { return lookUp(snoozeSourceRawValues, value); }
std::string caseName(Screen value) { return lookUp(screenCaseNames, value); }

// The primary template has no definition, so only the types specialised here can be converted;
// another type fails at link time. A new enumeration needs its table, a specialisation here and
// its declaration in the header.
template <>
std::optional<Screen> fromRawValue<Screen>(std::string_view text) {
    return find<Screen>(screenRawValues, text);
}
template <>
std::optional<Event::Category> fromRawValue<Event::Category>(std::string_view text) {
    return find<Event::Category>(categoryRawValues, text);
}
template <>
std::optional<Event::Action> fromRawValue<Event::Action>(std::string_view text) {
    return find<Event::Action>(actionRawValues, text);
}
template <>
std::optional<Event::Label> fromRawValue<Event::Label>(std::string_view text) {
    return find<Event::Label>(labelRawValues, text);
}
template <>
std::optional<ConnectSource> fromRawValue<ConnectSource>(std::string_view text) {
    return find<ConnectSource>(connectSourceRawValues, text);
}
template <>
std::optional<SnoozeSource> fromRawValue<SnoozeSource>(std::string_view text) {
    return find<SnoozeSource>(snoozeSourceRawValues, text);
}
template <>
std::optional<EventDimension> fromRawValue<EventDimension>(std::string_view text) {
    return find<EventDimension>(dimensionRawValues, text);
}

// The setting must be a bare host, since the scheme is put in front of it here and the pages below
// append paths that start with a slash. The static is initialised once, even with concurrent first
// calls, so a setting changed later has no effect.
const std::string& appsWebSite() {
    static const std::string value = "https://" + bundleSetting(appsWebDomainInfoKey, "www.zelkvpn.com");
    return value;
}

const std::string& privacyPolicyURL() {
    static const std::string value = appsWebSite() + "/privacy-policy/";
    return value;
}

const std::string& termsOfServiceURL() {
    static const std::string value = appsWebSite() + "/terms-of-service/";
    return value;
}

const std::string& keychainSupportArticleURL() {
    static const std::string value =
        "https://" + bundleSetting(supportSiteInfoKey, "support.zelkvpn.com") + "/1124786242";
    return value;
}

// The placeholder is left in the returned text for the caller to fill. It is the only percent sign
// in the format, and the error format differs from this one only in its "error" path segment.
const std::string& loginSuccessRedirectFormat() {
    static const std::string value =
        "%@/product/zelkvpn/login/success?return=1&redirect_upon_open=1&redirect_uri=zelkvpn-sl://login";
    return value;
}

const std::string& loginErrorRedirectFormat() {
    static const std::string value =
        "%@/product/zelkvpn/login/error?return=1&redirect_upon_open=1&redirect_uri=zelkvpn-sl://login";
    return value;
}

const std::vector<std::pair<std::string, std::string>>& accountLinkHosts() {
    static const std::vector<std::pair<std::string, std::string>> value{
        {"bexalon_ucp", bundleSetting(accountHostInfoKey, "account.zelkvpn.com")}};
    return value;
}

// Returns a copy of the host, matched by exact key. The table is a plain list searched from the
// front, so a repeated key would yield its first host.
std::optional<std::string> accountLinkHost(std::string_view key) {
    for (const auto& [linkKey, host] : accountLinkHosts()) {
        if (linkKey == key) return host;
    }
    return std::nullopt;
}

// A failed lookup is cached too: if the first call finds no bundle, no bundle identifier or no
// support directory, the result stays empty until the process ends. The path is only composed
// here, so a caller shouldn't take a value as proof that the folder exists.
const std::optional<std::filesystem::path>& applicationSupportFolder() {
    static const std::optional<std::filesystem::path> value = []() -> std::optional<std::filesystem::path> {
        const auto bundle = platform::Bundle::main();
        const auto directory = core::applicationSupportDirectory();
        // The null test must come first, because the identifier is read through the bundle
        // pointer.
        if (!bundle || bundle->bundleIdentifier().empty() || directory.empty()) return std::nullopt;
        return directory / bundle->bundleIdentifier();
    }();
    return value;
}

// The first call also fixes `applicationSupportFolder`, so calling this before the bundle is
// available leaves both empty for good.
const std::optional<std::filesystem::path>& eventsDatabaseFile() {
    static const std::optional<std::filesystem::path> value = []() -> std::optional<std::filesystem::path> {
        if (!applicationSupportFolder()) return std::nullopt;
        return *applicationSupportFolder() / "talpa_events.sqlite";
    }();
    return value;
}

}  // namespace zelk::app::Constants::Analytics

namespace zelk::app {

// Defined outside the constants namespace because the enumeration belongs to `zelk::app`; the
// qualified names still reach the unnamed namespace above, which is visible only within this
// source file.
std::string rawValue(EventDimension value) {
    return Constants::Analytics::lookUp(Constants::Analytics::dimensionRawValues, value);
}

std::string caseName(core::Preset::Suggestion suggestion) {
    switch (suggestion) {
        case core::Preset::Suggestion::custom: return "custom";
        case core::Preset::Suggestion::browsing: return "browsing";
        case core::Preset::Suggestion::speed: return "speed";
        case core::Preset::Suggestion::downloads: return "downloads";
    }
    // Reached only by a number that matches no enumerator. The switch has no default, so a
    // compiler can warn when a new suggestion is left out.
    return "custom";
}

// A category target reports "category" even when it also names a server, city or country, so
// "specific" means a server chosen outside a category. The quick case leaves the switch and
// becomes "fastest".
std::string analyticsTargetType(const core::ConnectionTarget& target) {
    using Case = core::ConnectionTarget::Case;
    switch (target.targetCase()) {
        case Case::server: return "specific";
        case Case::city: return "city";
        case Case::country: return "country";
        case Case::category:
        case Case::categoryServer:
        case Case::categoryCity:
        case Case::categoryCountry: return "category";
        case Case::quick: break;
    }
    return "fastest";
}

// Names are gathered first, with an empty text for a payload the target lacks, so no branch
// dereferences a null payload. A category "P2P" holding the country "Norway" gives "P2P > Norway";
// without the country payload it would give "P2P > ". The recommended texts come from
// `localizedString`, so unlike the raw values they are not fixed here.
std::string analyticsDescription(const core::ConnectionTarget& target) {
    using Case = core::ConnectionTarget::Case;
    const auto category = analyticsCategoryName(target).value_or("");
    const auto server = target.serverPayload() ? target.serverPayload()->name : std::string();
    const auto city = target.cityPayload() ? target.cityPayload()->name : std::string();
    const auto country = target.countryPayload() ? target.countryPayload()->name : std::string();
    switch (target.targetCase()) {
        case Case::server: return server;
        case Case::city: return city;
        case Case::country: return country + " > " + localizedString("settingsRecommendedServer");
        case Case::category: return category + " > " + localizedString("settingsRecommendedServer");
        case Case::categoryServer: return category + " > " + server;
        case Case::categoryCity: return category + " > " + city;
        case Case::categoryCountry: return category + " > " + country;
        case Case::quick: break;
    }
    return localizedString("settingsRecommendedCountry");
}

// Whether a value is present tells the kind of target, not whether a name was found: a category
// kind without its payload gives an empty string, while the other kinds give none.
std::optional<std::string> analyticsCategoryName(const core::ConnectionTarget& target) {
    using Case = core::ConnectionTarget::Case;
    switch (target.targetCase()) {
        case Case::category:
        case Case::categoryServer:
        case Case::categoryCity:
        case Case::categoryCountry: return target.categoryPayload() ? target.categoryPayload()->name : std::string();
        default: return std::nullopt;
    }
}

}  // namespace zelk::app
