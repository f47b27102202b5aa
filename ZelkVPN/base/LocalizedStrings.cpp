/*
 * Turns text keys into the user's language. The environment gives a list of languages, the table
 * loads one JSON file for each that has one, and a lookup goes through those tables in order of
 * preference, ending with the key itself. The process shares one table, loaded when the first text
 * is asked for. The accessors in the strings namespace each keep their finished text, so a change
 * of language takes effect only after a restart.
 */
#include "ZelkVPN/base/LocalizedStrings.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "ZelkVPN/base/AppBundle.h"
#include "platform/bundle/Bundle.h"

namespace zelk::app {

namespace {

// Names the file tried after the user's own languages, en.json, so a text missing from the other
// tables can still be found there.
constexpr const char* developmentLanguage = "en";

// Reduces a locale name to its language part: "de_AT.UTF-8" gives "de" and "sr@latin" gives "sr".
// The region is lost, so Austrian and German users read the same file. A hyphen does not separate,
// so "pt-BR" stays whole and asks for pt-BR.json. Letter case is kept, which matters where file
// names are case-sensitive.
std::string languageOf(const std::string& locale) {
    const auto end = locale.find_first_of("_.@");
    // With no separator, end is npos and substr returns the whole text, so "en" needs no case of
    // its own. A name that starts with a separator, such as "_DE", gives an empty string, which
    // the table's constructor skips.
    return locale.substr(0, end);
}

}  // namespace

// Loads the tables in the order in which they are searched, so the position in tables_ is the
// priority. The languages "de" and "fr" lead to de.json, fr.json and en.json. A file that is
// missing or unusable is passed over without an error, and with no usable file at all the object
// is still valid: each lookup then returns its key.
LocalizedStringTable::LocalizedStringTable(const std::filesystem::path& directory,
                                           const std::vector<std::string>& languages) {
    std::vector<std::string> order = languages;
    // Added last so that it never outranks a language the user chose. If the user lists it as
    // well, the first place counts: "en", "de" becomes "en", "de", "en", and the repeat is skipped
    // below, leaving English ahead of German.
    order.emplace_back(developmentLanguage);
    // Holds the languages already tried, whether or not their file could be read.
    std::vector<std::string> loaded;
    for (const auto& language : order) {
        // The codes come from environment variables and become file names. An empty one, as from
        // the middle of "de::fr", would ask for a file named just ".json", and one with a slash
        // could lead out of the directory.
        if (language.empty() || language.find('/') != std::string::npos) continue;
        // Repeats are common because regions are cut off: "de_AT:de" arrives as "de" twice. A
        // second copy of the same table could never supply a text the first one lacks, so reading
        // it would only cost time. The list is short enough for a linear search.
        if (std::find(loaded.begin(), loaded.end(), language) != loaded.end()) continue;
        // Recorded before the file is opened, so a language without a file is not looked for a
        // second time.
        loaded.push_back(language);
        std::ifstream in(directory / (language + ".json"));
        // Having no file for a language is an ordinary case, for example when the user's first
        // choice has no translation. The next language then moves up in priority.
        if (!in) continue;
        // The null argument means no parser callback, and false turns exceptions off. Malformed
        // JSON then yields a discarded value instead of a throw, and the check on the next line
        // rejects it along with well-formed files of the wrong shape.
        const auto table = nlohmann::json::parse(in, nullptr, false);
        // An array has to be refused here, because items() would walk it too and offer the
        // positions "0", "1" and so on as keys.
        if (!table.is_object()) continue;
        std::map<std::string, std::string> texts;
        for (const auto& [key, value] : table.items()) {
            // Numbers, nulls and nested objects are left out, since get would throw on a value
            // that is not a string. A key dropped this way counts as absent from this language, so
            // its text comes from a later table. Nested objects are not flattened, so the files
            // must be one level deep.
            if (value.is_string()) texts[key] = value.get<std::string>();
        }
        // A table without a single usable text is added as well; it does no harm, because no
        // lookup can match in it. The map is moved, as texts is not used again.
        tables_.push_back(std::move(texts));
    }
}

// The first call reads the environment and the files, and the result is kept for the process. C++
// runs the initialisation once even if several threads call together, and the table is const
// afterwards, so lookups need no lock. Editing a file or a variable later has no effect on the
// running process.
LocalizedStringTable::Ptr LocalizedStringTable::main() {
    // The files lie in the "strings" folder of the bundle's resources, for example
    // strings/de.json. The bundle must therefore be available by the time the first text is asked
    // for.
    static const Ptr table = std::make_shared<const LocalizedStringTable>(
        platform::Bundle::main()->resourceDirectory() / "strings", preferredLanguages());
    return table;
}

// Lists the user's languages, best first: the entries of LANGUAGE, then one more from the locale
// variables. LANGUAGE="fr:de" with LANG="en_GB.UTF-8" gives "fr", "de", "en". The result may hold
// empty or repeated codes; the constructor of the table sorts those out, so other callers must do
// so themselves.
std::vector<std::string> LocalizedStringTable::preferredLanguages() {
    std::vector<std::string> languages;
    // getenv answers null for an unset variable, which must be tested before the first character
    // is read. A variable that is set but empty is treated as unset.
    if (const char* list = std::getenv("LANGUAGE"); list && *list) {
        // The braces matter: with parentheses around std::string(list), this line would declare a
        // function instead of a stream.
        std::stringstream entries{std::string(list)};
        // Two colons in a row give an empty entry, while a colon at the very end gives none,
        // because getline then has nothing left to read. Each entry may carry a region or encoding
        // of its own, so each is cut down separately.
        for (std::string entry; std::getline(entries, entry, ':');) languages.push_back(languageOf(entry));
    }
    // This is the POSIX order of precedence for message texts: LC_ALL overrides LC_MESSAGES, which
    // overrides LANG. With LC_ALL empty, LC_MESSAGES="fr_FR.UTF-8" and LANG="de_DE.UTF-8", the
    // answer is "fr". Changing the order of this list would change which variable wins.
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        if (const char* locale = std::getenv(variable); locale && *locale) {
            // The locales "C" and "POSIX" get no special treatment: "C.UTF-8" becomes "C", and
            // without a file C.json the constructor moves on to the next language.
            languages.push_back(languageOf(locale));
            // Only the first variable with a value counts. Without the break, an overridden LANG
            // would still add its language and could supply texts ahead of English.
            break;
        }
    }
    // Empty when none of the four variables has a value; the table then tries the development
    // language alone.
    return languages;
}

// The search falls back for each key separately, so a partly translated language is filled up from
// the ones after it. Suppose German holds only "yes" and English holds "yes" and "no": "yes" comes
// out in German, "no" in English, and a key found in neither comes back unchanged.
std::string LocalizedStringTable::localizedString(const std::string& key) const {
    for (const auto& table : tables_) {
        // The presence of the key decides, not its content: an entry with an empty text is still a
        // match and hides the texts of later languages. To fall back, a translation file must
        // leave the key out.
        if (auto it = table.find(key); it != table.end()) return it->second;
    }
    // A missing translation shows up on screen as the raw key instead of stopping the program. The
    // caller cannot tell this from a real text that happens to equal the key.
    return key;
}

// Returns a copy and searches the tables anew at each call. The first call in the process also
// loads them, so it can be much slower than the rest.
std::string localizedString(const std::string& key) { return LocalizedStringTable::main()->localizedString(key); }

// Adds the space itself, so a translated text should not end in one: "About" becomes "About", a
// space and the name. The name always comes last, and a translation has no placeholder with which
// to move it.
std::string withApplicationName(const std::string& text) { return text + " " + applicationName; }

// The question mark follows the name directly and is the same in each language, so the translated
// text must not bring its own.
std::string withApplicationNameQuestion(const std::string& text) { return text + " " + applicationName + "?"; }

// Takes a sentence split in two around the name, for languages and phrases where the name stands
// in the middle. Both spaces are added here, even next to an empty half, so a translation that
// starts with the name would still begin with a space.
std::string withApplicationNameBetween(const std::string& first, const std::string& second) {
    return first + " " + applicationName + " " + second;
}

// Names the keys as they are looked up, not the accessors. A sentence built around the application
// name therefore appears as its two halves, such as "keychainStandardStepText1" and
// "keychainStandardStepText2". Lookups do not consult this list: a key missing from it is still
// translated if a table has it. A new key has to be added here by hand.
const std::vector<std::string>& localizedStringKeys() {
    // Built on the first call and kept, so the returned reference stays valid for later callers.
    // Making the list neither loads the tables nor translates anything.
    static const std::vector<std::string> keys{"continue",
                                               "close",
                                               "on",
                                               "off",
                                               "cancel",
                                               "yes",
                                               "no",
                                               "disconnect",
                                               "connect",
                                               "error",
                                               "more",
                                               "connectedToMaintenanceServer",
                                               "unprotected",
                                               "protected",
                                               "auto",
                                               "disabled",
                                               "connecting",
                                               "loading",
                                               "ipLoadError",
                                               "help",
                                               "findingBestServer",
                                               "actionRequiredToContinue",
                                               "connectNow",
                                               "tryAgain",
                                               "somethingWentWrong",
                                               "disable",
                                               "remove",
                                               "mainConnectingTo",
                                               "mainConnectedTo",
                                               "quickConnectButtonTitle",
                                               "resolveConnectionIssues",
                                               "cantEstablishConnection",
                                               "whatsYourProblem",
                                               "autoConnectUsingTrusted",
                                               "autoConnectUsingTrustedNetwork",
                                               "trustCurrentWiFi",
                                               "trustEthernet",
                                               "autoConnectDisable",
                                               "accessibilityPreferences",
                                               "accessibilityLogin",
                                               "accessibilitySignup",
                                               "accessibilityDisconnect",
                                               "accessibilityCancel",
                                               "accessibilityQuickConnect",
                                               "accessibilityTryAgain",
                                               "accessibilityDisable",
                                               "accessibilitySnooze",
                                               "accessibilityUnSnooze",
                                               "accessibilityUntrust",
                                               "snoozeFor5minutes",
                                               "snoozeFor30mins",
                                               "snoozeFor1hour",
                                               "resumeVPNConnection",
                                               "snoozeVPNConnection",
                                               "connectionSecureAgain",
                                               "connectionSnoozed",
                                               "sideBarSpecialtyServers",
                                               "sideBarFavoriteServers",
                                               "sideBarRecentsServers",
                                               "sideBarPresets",
                                               "search",
                                               "sideBarServers",
                                               "sideBarCountryList",
                                               "serversListCountries",
                                               "serversListRegions",
                                               "serversListServers",
                                               "preferencesTitle",
                                               "preferencesTitleThreeDots",
                                               "openPreferencesTitle",
                                               "preferencesTabLoading",
                                               "settingsGenericErrorTitle",
                                               "settingsGenericErrorText",
                                               "settingsGenericErrorRefreshButton",
                                               "settingsTabGeneral",
                                               "settingsAutoLaunch",
                                               "settingsRecommendedCountry",
                                               "settingsRecommendedServer",
                                               "settingsSentrel",
                                               "settingsSentrelSubtitle",
                                               "settingsCheckUpdatesCheckboxTitle",
                                               "settingsCheckUpdatesButtonTitle",
                                               "settingsVPNProtocol",
                                               "vpnProtocolSwitchExplanation",
                                               "vpnProtocolSwitchTitle",
                                               "vpnProtocolSwitchRecommendedOption",
                                               "settingsTabKillSwitch",
                                               "settingsKillSwitchAddApps",
                                               "settingsKillSwitchCheckboxTitle",
                                               "settingsSuperKillSwitch",
                                               "settingsSuperKillSwitchDescription",
                                               "settingsSuperKillSwitchAdvancedTitle",
                                               "settingsSuperKillSwitchAdvancedDescription",
                                               "settingsSuperKillSwitchNote",
                                               "settingsSuperKillSwitchNoteUnavailable",
                                               "settingsSuperKillSwitchWarningTitle",
                                               "settingsSuperKillSwitchWarningMessage",
                                               "settingsSuperKillSwitchWarningMessageForTessel",
                                               "settingsSuperKillSwitchWarningButtonText",
                                               "settingsSuperKillSwitchAlertTitle",
                                               "settingsSuperKillSwitchAlertDescriptionDisabled",
                                               "settingsSuperKillSwitchAlertDescriptionEnabled",
                                               "settingsHelpUsImproveTitle",
                                               "settingsHelpUsImproveText",
                                               "settingsTabPresets",
                                               "settingsTabPresetsTitle",
                                               "settingsPresetDescription",
                                               "settingsPresetListTitle",
                                               "settingsPresetListAddButton",
                                               "settingsPresetEditNamePlaceholder",
                                               "settingsPresetEditSuggestionsTitle",
                                               "settingsPresetEditSuggestionCustom",
                                               "settingsPresetEditSuggestionBrowsing",
                                               "settingsPresetEditSuggestionSpeed",
                                               "settingsPresetEditSuggestionDownload",
                                               "settingsPresetEditConfigBoxTitle",
                                               "settingsPresetEditShortcutsTitle",
                                               "settingsPresetEditShortcutsSubtitle",
                                               "settingsAddShortcutTitle",
                                               "settingsAddShortcutAppButton",
                                               "settingsAddShortcutWebButton",
                                               "settingsAddShortcutURLPlaceholder",
                                               "settingsAddShortcutURLError",
                                               "settingsSavePresetNew",
                                               "settingsSavePresetExisting",
                                               "settingsTabDns",
                                               "settingsDnsCheckboxTitle",
                                               "settingsDnsAddButtonTitle",
                                               "settingsTabOtherApps",
                                               "kelvara",
                                               "kelvaraDescription",
                                               "otherAppsButton",
                                               "brovane",
                                               "brovaneDescription",
                                               "calyxo",
                                               "calyxoDescription",
                                               "settingsTabAppearance",
                                               "settingsAppIconTitle",
                                               "settingsAppIconDock",
                                               "settingsAppIconMenuBar",
                                               "settingsAppIconBoth",
                                               "settingsTabDarkWebMonitor",
                                               "darkWebMonitorDescription1",
                                               "darkWebMonitorDescription2",
                                               "darkWebMonitorTurnOnButton",
                                               "darkWebMonitorTurnOffButton",
                                               "darkWebMonitorTitleNeverLeaked",
                                               "darkWebMonitorTitleNewLeaks",
                                               "darkWebMonitorTitleAllSeen",
                                               "darkWebMonitorNeverLeakedSubtitle",
                                               "darkWebMonitorNeverLeakedInfo1",
                                               "darkWebMonitorNeverLeakedInfo2",
                                               "darkWebMonitorTakeAction",
                                               "darkWebMonitorTakeActionBold",
                                               "darkWebMonitorInfoLinkText",
                                               "darkWebMonitorTryKelvaraButton",
                                               "darkWebMonitorEmail",
                                               "darkWebMonitorLastCheck",
                                               "darkWebMonitorTotalCount",
                                               "darkWebMonitorClearedCount",
                                               "darkWebMonitorTabUncleared",
                                               "darkWebMonitorTabCleared",
                                               "darkWebMonitorEmptyListNewBreaches",
                                               "darkWebMonitorEmptyListCleared",
                                               "darkWebMonitorCompromisedDataLabel",
                                               "darkWebMonitorClearButton",
                                               "dwmNotificationTitle",
                                               "dwmNotificationText",
                                               "dwmNotificationButton",
                                               "dwmNotificationDetailsTitle",
                                               "dwmNotificationDetailsText1",
                                               "dwmNotificationDetailsText2",
                                               "dwmNotificationDetailsButton",
                                               "settingsTabReferrals",
                                               "settingsReferralsCardTitle",
                                               "settingsReferralsCardSubtitle",
                                               "settingsReferralsShareHeader",
                                               "settingsReferralsHowHeader",
                                               "settingsReferralsHow1Title",
                                               "settingsReferralsHow1Subtitle",
                                               "settingsReferralsHow2Title",
                                               "settingsReferralsHow2Subtitle",
                                               "settingsReferralsHow3Title",
                                               "settingsReferralsHow3Subtitle",
                                               "settingsReferralsCopy",
                                               "settingsReferralsCopied",
                                               "settingsReferralsUnavailableTitle",
                                               "settingsReferralsUnavailableText",
                                               "settingsReferralsMessageText",
                                               "settingsReferralsEmailSubject",
                                               "settingsReferralsEmailText",
                                               "settingsReferralsFAQ",
                                               "settingsTabAccount",
                                               "settingsLoggedOutTitle",
                                               "settingsLoggedOutSubtitle",
                                               "settingsMFATitle",
                                               "settingsMFAUpdatingStatusText",
                                               "settingsUserNameTitle",
                                               "settingsSignOut",
                                               "settingsActiveServices",
                                               "settingsAccountTurnOnButton",
                                               "settingsAccountTurnOffButton",
                                               "autoConnect",
                                               "autoConnectTrustedNetworks",
                                               "autoConnectCurrentNetwork",
                                               "autoConnectTrustCurrentNetwork",
                                               "autoConnectUntrustCurrentNetwork",
                                               "settingsAutoConnectEthernet",
                                               "settingsAutoNoConnection",
                                               "autoConnectConnectTo",
                                               "autoConnectOnUntrustedWIFI",
                                               "clearVPNProfile",
                                               "clearVPNProfileMessage",
                                               "clearVPNProfileSuccessTitle",
                                               "clearVPNProfileSuccessMessage",
                                               "clearVPNProfileAlreadyClearedTitle",
                                               "clearVPNProfileErrorMessage",
                                               "clearVPNProfileConnectionMessage",
                                               "clearVPNProfileAutoconnectTitle",
                                               "clearVPNProfileAutoconnectMessage",
                                               "signInText",
                                               "signUp",
                                               "privacyPolicy",
                                               "termsOfService",
                                               "zelkAuthPopUpTitle",
                                               "zelkAuthPopUpLogin",
                                               "zelkAuthPopUpSignup",
                                               "searchServersSectionTitle",
                                               "searchNoResultsFound",
                                               "ratingHeaderTitle",
                                               "ratingHeaderSubTitle",
                                               "ratingNotNowButtonText",
                                               "rateOnAppStoreHeaderTitle",
                                               "rateOnAppStoreHeaderSubTitle",
                                               "rateOnAppStoreNoButtonText",
                                               "rateOnAppStoreYesButtonText",
                                               "appDataCollectionTitle",
                                               "appDataCollectionText1",
                                               "appDataCollectionTextCheckBox1",
                                               "appDataCollectionTextCheckBox2",
                                               "appDataCollectionTextCheckBox3",
                                               "appDataCollectionTextCheckBox3Link",
                                               "appDataCollectionText4",
                                               "appDataCollectionTextBold5",
                                               "appDataCollectionText6",
                                               "agree",
                                               "agreeToRequired",
                                               "incorrectAppPathTitle",
                                               "incorrectAppPathExplanation",
                                               "incorrectAppPathMoveApp",
                                               "incorrectAppPathShowLocation",
                                               "alertOkButton",
                                               "alertCancelButton",
                                               "alertCloseTitle",
                                               "alertCloseText",
                                               "alertNoNetworkTitle",
                                               "alertNoNetworkText",
                                               "startOnBootTooManyApps",
                                               "alertLoginErrorTitle",
                                               "alertLoginErrorUnreachable",
                                               "alertLoginErrorUnknown",
                                               "alertPresetOverridesTitle",
                                               "alertPresetOverridesMessage",
                                               "alertPresetReconnectTitle",
                                               "alertPresetReconnectMessage",
                                               "alertPresetReconnectButton",
                                               "alertPresetReconnectLaterButton",
                                               "alertPresetDeleteTitle",
                                               "alertPresetDeleteMessage",
                                               "alertPresetDeleteButton",
                                               "alertPresetUnavailableServerTitle",
                                               "alertPresetUnavailableProtocolTitle",
                                               "alertPresetUnavailableEditMessage",
                                               "alertPresetUnavailableEditButton",
                                               "aboutZelkVPNLocalizedText",
                                               "checkForUpdatesLocalizedText",
                                               "servicesLocalizedText",
                                               "hideZelkVPNLocalizedText",
                                               "hideOthersLocalizedText",
                                               "showAllLocalizedText",
                                               "quitZelkVPNLocalizedText",
                                               "emailSupport",
                                               "send",
                                               "contactUsFormTitle",
                                               "contactUsFormScreenText",
                                               "contactUsFormSecondScreenText",
                                               "contactUsFormTextPlaceHolder",
                                               "contactUsSuccessTitle",
                                               "contactUsSuccessBody",
                                               "contactUsSuccessDisclaimer",
                                               "contactUsFormWasSentTitle",
                                               "contactUsFormWasSentBody",
                                               "contactUsMessageIsBlank",
                                               "contactUsWriteMessage",
                                               "knowledgeBase",
                                               "openLinkFailedTitle",
                                               "openLinkFailedText",
                                               "activityLogs",
                                               "showMainWindow",
                                               "askToChangePasswordDescription1",
                                               "checkYourInboxTitle",
                                               "checkYourInboxTitleBody1",
                                               "checkYourInboxTitleBody2",
                                               "checkButton",
                                               "askToChangePasswordTitle",
                                               "askButton",
                                               "askToChangePasswordDescription2",
                                               "sentrelInfoTitle",
                                               "sentrelInfoDescriptionDisabled",
                                               "sentrelInfoDescriptionEnabled",
                                               "sentrelDoneButtonText",
                                               "trustedNetworkTitle",
                                               "trustedNetworkText",
                                               "trustedEthernetNetworkText",
                                               "trustedNetworkButtonText",
                                               "keychainHeaderText",
                                               "keychainStandardStepText1",
                                               "keychainStandardStepText2",
                                               "keychainAlwaysAllow",
                                               "keychainAlwaysAllowText1",
                                               "keychainAlwaysAllowText2",
                                               "keychainDenyText",
                                               "gotIt",
                                               "keychainExplanationText",
                                               "keychainArticleText",
                                               "perceptionPleaseRate",
                                               "perceptionRatedTop",
                                               "perceptionRatedBottom",
                                               "presetsIntroTitle",
                                               "presetsIntroText1",
                                               "presetsIntroText2",
                                               "presetsIntroOpenButton",
                                               "presetsIntroDismissButton",
                                               "moveAppTitle",
                                               "moveAppScreenText1",
                                               "moveAppScreenText2",
                                               "moveAppScreenText3",
                                               "downloadNewAppNow",
                                               "notNow",
                                               "appMovedMainBottomLabel",
                                               "moveNow",
                                               "mfaInfoTitle",
                                               "mfaInfoText1",
                                               "mfaInfoText2",
                                               "mfaInfoButtonTitle",
                                               "notificationsTitle",
                                               "notificationsEmptyState",
                                               "notificationsSummary",
                                               "nowAbbreviation",
                                               "minutesAbbreviationForm",
                                               "hoursAbbreviationForm",
                                               "daysAbbreviationForm",
                                               "weeksAbbreviationForm",
                                               "monthAbbreviationForm",
                                               "viewMenuTitle",
                                               "enterFullScreen"};
    return keys;
}

namespace strings {

// Defines an accessor that looks its text up on the first call and returns the same string from
// then on. This spares repeated searches and lets callers hold the reference. A call made while
// global objects are still being constructed would load the tables at that point, so the bundle
// has to be ready by then.
#define ZELK_DEFINE_LOCALIZED_STRING(name, key)               \
    const std::string& name() {                               \
        static const std::string text = localizedString(key); \
        return text;                                          \
    }
// Expands the macro above for the rows of the list, each pairing an accessor name with a key. The
// texts that contain the application name are defined below instead, through a macro that takes a
// whole expression, evaluated once at the first call. For example, keychainStandardStepText joins
// the texts of two keys around the name. A name must not stand both in the list and below, as the
// function would then be defined twice and the build would fail.
ZELK_PLAIN_LOCALIZED_STRINGS(ZELK_DEFINE_LOCALIZED_STRING)
#undef ZELK_DEFINE_LOCALIZED_STRING

#define ZELK_DEFINE_NAMED_STRING(name, value)  \
    const std::string& name() {                \
        static const std::string text = value; \
        return text;                           \
    }
ZELK_DEFINE_NAMED_STRING(aboutZelkVPNLocalizedText, withApplicationName(localizedString("aboutZelkVPNLocalizedText")))
ZELK_DEFINE_NAMED_STRING(hideZelkVPNLocalizedText, withApplicationName(localizedString("hideZelkVPNLocalizedText")))
ZELK_DEFINE_NAMED_STRING(quitZelkVPNLocalizedText, withApplicationName(localizedString("quitZelkVPNLocalizedText")))
ZELK_DEFINE_NAMED_STRING(ratingHeaderTitle, withApplicationNameQuestion(localizedString("ratingHeaderTitle")))
ZELK_DEFINE_NAMED_STRING(alertCloseText, withApplicationNameQuestion(localizedString("alertCloseText")))
ZELK_DEFINE_NAMED_STRING(keychainStandardStepText,
                         withApplicationNameBetween(localizedString("keychainStandardStepText1"),
                                                    localizedString("keychainStandardStepText2")))
ZELK_DEFINE_NAMED_STRING(keychainAlwaysAllowText,
                         withApplicationNameBetween(localizedString("keychainAlwaysAllowText1"),
                                                    localizedString("keychainAlwaysAllowText2")))
#undef ZELK_DEFINE_NAMED_STRING

}  // namespace strings

}  // namespace zelk::app
