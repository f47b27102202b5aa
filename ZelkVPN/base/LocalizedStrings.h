/*
 * Looks up user-visible texts by key and gives each fixed text its own accessor function, so
 * callers need not spell keys by hand. The user's preferred languages decide which JSON tables are
 * read and in what order, and one shared, read-only main table then answers the free lookup
 * function. The accessors in the strings namespace sit on top and hand out references to texts
 * computed once, so a text already fetched does not follow a later change of language. The macro
 * list pairs each accessor with its key and stays defined after this header, so an including
 * source can expand it again with a different X.
 */
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace zelk::app {

/// The texts of one language by key, from the JSON tables `<language>.json` of a folder.
class LocalizedStringTable {
public:
    using Ptr = std::shared_ptr<const LocalizedStringTable>;

    /// Reads `<directory>/<language>.json` for each language in order of preference, then
    /// the development language "en". A table that is missing or is not an object of
    /// texts is left out.
    LocalizedStringTable(const std::filesystem::path& directory, const std::vector<std::string>& languages);

    /// The table of the main bundle's "strings" folder for the user's languages, made on first use.
    static Ptr main();
    /// The user's languages from LANGUAGE, LC_ALL, LC_MESSAGES and LANG, most wanted first.
    static std::vector<std::string> preferredLanguages();

    /// The text of the first language that has the key; the key itself when none has.
    std::string localizedString(const std::string& key) const;

private:
    // Holds one map per table that was actually loaded, most wanted language first, so the order
    // of the elements is the fallback order and must be kept. Positions do not match those in the
    // language list, because a table that can't be used leaves no empty slot. With languages "de"
    // and "fr" and no fr.json, the vector holds German and then English: a key missing from German
    // is answered by English, and a key missing from both comes back as itself. If no table loads,
    // the vector is empty and each lookup returns its key. The public methods on an object are
    // const, so the tables stay as the constructor left them.
    std::vector<std::map<std::string, std::string>> tables_;
};

/// The text of `key` in the main table.
std::string localizedString(const std::string& key);

/// The application's name placed after localized texts. The texts are joined,
/// never used as a format, so a translation cannot bring a directive in.
/// Form A: "<text> ZelkVPN".
std::string withApplicationName(const std::string& text);
/// Form B: "<text> ZelkVPN?".
std::string withApplicationNameQuestion(const std::string& text);
/// Form C: "<first> ZelkVPN <second>".
std::string withApplicationNameBetween(const std::string& first, const std::string& second);

/// Every key of the string tables, in table order.
const std::vector<std::string>& localizedStringKeys();

// clang-format off
/// The constants whose text is the key's text alone: (constant, key).
#define ZELK_PLAIN_LOCALIZED_STRINGS(X) \
    X(continue_, "continue") \
    X(close, "close") \
    X(on, "on") \
    X(off, "off") \
    X(cancel, "cancel") \
    X(yes, "yes") \
    X(no, "no") \
    X(disconnect, "disconnect") \
    X(connect, "connect") \
    X(error, "error") \
    X(more, "more") \
    X(connectedToMaintenanceServer, "connectedToMaintenanceServer") \
    X(unprotected, "unprotected") \
    X(protected_, "protected") \
    X(auto_, "auto") \
    X(disabled, "disabled") \
    X(connecting, "connecting") \
    X(loading, "loading") \
    X(ipLoadError, "ipLoadError") \
    X(help, "help") \
    X(findingBestServer, "findingBestServer") \
    X(actionRequiredToContinue, "actionRequiredToContinue") \
    X(connectNow, "connectNow") \
    X(tryAgain, "tryAgain") \
    X(somethingWentWrong, "somethingWentWrong") \
    X(disable, "disable") \
    X(remove, "remove") \
    X(mainConnectingTo, "mainConnectingTo") \
    X(mainConnectedTo, "mainConnectedTo") \
    X(quickConnectButtonTitle, "quickConnectButtonTitle") \
    X(resolveConnectionIssues, "resolveConnectionIssues") \
    X(cantEstablishConnection, "cantEstablishConnection") \
    X(whatsYourProblem, "whatsYourProblem") \
    X(autoConnectUsingTrusted, "autoConnectUsingTrusted") \
    X(autoConnectUsingTrustedNetwork, "autoConnectUsingTrustedNetwork") \
    X(trustCurrentWiFi, "trustCurrentWiFi") \
    X(trustEthernet, "trustEthernet") \
    X(autoConnectDisable, "autoConnectDisable") \
    X(accessibilityPreferences, "accessibilityPreferences") \
    X(accessibilityLogin, "accessibilityLogin") \
    X(accessibilitySignup, "accessibilitySignup") \
    X(accessibilityDisconnect, "accessibilityDisconnect") \
    X(accessibilityCancel, "accessibilityCancel") \
    X(accessibilityQuickConnect, "accessibilityQuickConnect") \
    X(accessibilityTryAgain, "accessibilityTryAgain") \
    X(accessibilityDisable, "accessibilityDisable") \
    X(accessibilitySnooze, "accessibilitySnooze") \
    X(accessibilityUnSnooze, "accessibilityUnSnooze") \
    X(accessibilityUntrust, "accessibilityUntrust") \
    X(snoozeFor5minutes, "snoozeFor5minutes") \
    X(snoozeFor30mins, "snoozeFor30mins") \
    X(snoozeFor1hour, "snoozeFor1hour") \
    X(resumeVPNConnection, "resumeVPNConnection") \
    X(snoozeVPNConnection, "snoozeVPNConnection") \
    X(connectionSecureAgain, "connectionSecureAgain") \
    X(connectionSnoozed, "connectionSnoozed") \
    X(sideBarSpecialtyServers, "sideBarSpecialtyServers") \
    X(sideBarFavoriteServers, "sideBarFavoriteServers") \
    X(sideBarRecentsServers, "sideBarRecentsServers") \
    X(sideBarPresets, "sideBarPresets") \
    X(search, "search") \
    X(sideBarServers, "sideBarServers") \
    X(sideBarCountryList, "sideBarCountryList") \
    X(serversListCountries, "serversListCountries") \
    X(serversListRegions, "serversListRegions") \
    X(serversListServers, "serversListServers") \
    X(preferencesTitle, "preferencesTitle") \
    X(preferencesTitleThreeDots, "preferencesTitleThreeDots") \
    X(openPreferencesTitle, "openPreferencesTitle") \
    X(preferencesTabLoading, "preferencesTabLoading") \
    X(settingsGenericErrorTitle, "settingsGenericErrorTitle") \
    X(settingsGenericErrorText, "settingsGenericErrorText") \
    X(settingsGenericErrorRefreshButton, "settingsGenericErrorRefreshButton") \
    X(settingsTabGeneral, "settingsTabGeneral") \
    X(settingsAutoLaunch, "settingsAutoLaunch") \
    X(settingsRecommendedCountry, "settingsRecommendedCountry") \
    X(settingsRecommendedServer, "settingsRecommendedServer") \
    X(settingsSentrel, "settingsSentrel") \
    X(settingsSentrelSubtitle, "settingsSentrelSubtitle") \
    X(settingsCheckUpdatesCheckboxTitle, "settingsCheckUpdatesCheckboxTitle") \
    X(settingsCheckUpdatesButtonTitle, "settingsCheckUpdatesButtonTitle") \
    X(settingsVPNProtocol, "settingsVPNProtocol") \
    X(vpnProtocolSwitchExplanation, "vpnProtocolSwitchExplanation") \
    X(vpnProtocolSwitchTitle, "vpnProtocolSwitchTitle") \
    X(vpnProtocolSwitchRecommendedOption, "vpnProtocolSwitchRecommendedOption") \
    X(settingsTabKillSwitch, "settingsTabKillSwitch") \
    X(settingsKillSwitchAddApps, "settingsKillSwitchAddApps") \
    X(settingsKillSwitchCheckboxTitle, "settingsKillSwitchCheckboxTitle") \
    X(settingsSuperKillSwitch, "settingsSuperKillSwitch") \
    X(settingsSuperKillSwitchDescription, "settingsSuperKillSwitchDescription") \
    X(settingsSuperKillSwitchAdvancedTitle, "settingsSuperKillSwitchAdvancedTitle") \
    X(settingsSuperKillSwitchAdvancedDescription, "settingsSuperKillSwitchAdvancedDescription") \
    X(settingsSuperKillSwitchNote, "settingsSuperKillSwitchNote") \
    X(settingsSuperKillSwitchNoteUnavailable, "settingsSuperKillSwitchNoteUnavailable") \
    X(settingsSuperKillSwitchWarningTitle, "settingsSuperKillSwitchWarningTitle") \
    X(settingsSuperKillSwitchWarningMessage, "settingsSuperKillSwitchWarningMessage") \
    X(settingsSuperKillSwitchWarningMessageForTessel, "settingsSuperKillSwitchWarningMessageForTessel") \
    X(settingsSuperKillSwitchWarningButtonText, "settingsSuperKillSwitchWarningButtonText") \
    X(settingsSuperKillSwitchAlertTitle, "settingsSuperKillSwitchAlertTitle") \
    X(settingsSuperKillSwitchAlertDescriptionDisabled, "settingsSuperKillSwitchAlertDescriptionDisabled") \
    X(settingsSuperKillSwitchAlertDescriptionEnabled, "settingsSuperKillSwitchAlertDescriptionEnabled") \
    X(settingsHelpUsImproveTitle, "settingsHelpUsImproveTitle") \
    X(settingsHelpUsImproveText, "settingsHelpUsImproveText") \
    X(settingsTabPresets, "settingsTabPresets") \
    X(settingsTabPresetsTitle, "settingsTabPresetsTitle") \
    X(settingsPresetDescription, "settingsPresetDescription") \
    X(settingsPresetListTitle, "settingsPresetListTitle") \
    X(settingsPresetListAddButton, "settingsPresetListAddButton") \
    X(settingsPresetEditNamePlaceholder, "settingsPresetEditNamePlaceholder") \
    X(settingsPresetEditSuggestionsTitle, "settingsPresetEditSuggestionsTitle") \
    X(settingsPresetEditSuggestionCustom, "settingsPresetEditSuggestionCustom") \
    X(settingsPresetEditSuggestionBrowsing, "settingsPresetEditSuggestionBrowsing") \
    X(settingsPresetEditSuggestionSpeed, "settingsPresetEditSuggestionSpeed") \
    X(settingsPresetEditSuggestionDownload, "settingsPresetEditSuggestionDownload") \
    X(settingsPresetEditConfigBoxTitle, "settingsPresetEditConfigBoxTitle") \
    X(settingsPresetEditShortcutsTitle, "settingsPresetEditShortcutsTitle") \
    X(settingsPresetEditShortcutsSubtitle, "settingsPresetEditShortcutsSubtitle") \
    X(settingsAddShortcutTitle, "settingsAddShortcutTitle") \
    X(settingsAddShortcutAppButton, "settingsAddShortcutAppButton") \
    X(settingsAddShortcutWebButton, "settingsAddShortcutWebButton") \
    X(settingsAddShortcutURLPlaceholder, "settingsAddShortcutURLPlaceholder") \
    X(settingsAddShortcutURLError, "settingsAddShortcutURLError") \
    X(settingsSavePresetNew, "settingsSavePresetNew") \
    X(settingsSavePresetExisting, "settingsSavePresetExisting") \
    X(settingsTabDns, "settingsTabDns") \
    X(settingsDnsCheckboxTitle, "settingsDnsCheckboxTitle") \
    X(settingsDnsAddButtonTitle, "settingsDnsAddButtonTitle") \
    X(settingsTabOtherApps, "settingsTabOtherApps") \
    X(kelvara, "kelvara") \
    X(kelvaraDescription, "kelvaraDescription") \
    X(otherAppsButton, "otherAppsButton") \
    X(brovane, "brovane") \
    X(brovaneDescription, "brovaneDescription") \
    X(calyxo, "calyxo") \
    X(calyxoDescription, "calyxoDescription") \
    X(settingsTabAppearance, "settingsTabAppearance") \
    X(settingsAppIconTitle, "settingsAppIconTitle") \
    X(settingsAppIconDock, "settingsAppIconDock") \
    X(settingsAppIconMenuBar, "settingsAppIconMenuBar") \
    X(settingsAppIconBoth, "settingsAppIconBoth") \
    X(settingsTabDarkWebMonitor, "settingsTabDarkWebMonitor") \
    X(darkWebMonitorDescription1, "darkWebMonitorDescription1") \
    X(darkWebMonitorDescription2, "darkWebMonitorDescription2") \
    X(darkWebMonitorTurnOnButton, "darkWebMonitorTurnOnButton") \
    X(darkWebMonitorTurnOffButton, "darkWebMonitorTurnOffButton") \
    X(darkWebMonitorTitleNeverLeaked, "darkWebMonitorTitleNeverLeaked") \
    X(darkWebMonitorTitleNewLeaks, "darkWebMonitorTitleNewLeaks") \
    X(darkWebMonitorTitleAllSeen, "darkWebMonitorTitleAllSeen") \
    X(darkWebMonitorNeverLeakedSubtitle, "darkWebMonitorNeverLeakedSubtitle") \
    X(darkWebMonitorNeverLeakedInfo1, "darkWebMonitorNeverLeakedInfo1") \
    X(darkWebMonitorNeverLeakedInfo2, "darkWebMonitorNeverLeakedInfo2") \
    X(darkWebMonitorTakeAction, "darkWebMonitorTakeAction") \
    X(darkWebMonitorTakeActionBold, "darkWebMonitorTakeActionBold") \
    X(darkWebMonitorInfoLinkText, "darkWebMonitorInfoLinkText") \
    X(darkWebMonitorTryKelvaraButton, "darkWebMonitorTryKelvaraButton") \
    X(darkWebMonitorEmail, "darkWebMonitorEmail") \
    X(darkWebMonitorLastCheck, "darkWebMonitorLastCheck") \
    X(darkWebMonitorTotalCount, "darkWebMonitorTotalCount") \
    X(darkWebMonitorClearedCount, "darkWebMonitorClearedCount") \
    X(darkWebMonitorTabUncleared, "darkWebMonitorTabUncleared") \
    X(darkWebMonitorTabCleared, "darkWebMonitorTabCleared") \
    X(darkWebMonitorEmptyListNewBreaches, "darkWebMonitorEmptyListNewBreaches") \
    X(darkWebMonitorEmptyListCleared, "darkWebMonitorEmptyListCleared") \
    X(darkWebMonitorCompromisedDataLabel, "darkWebMonitorCompromisedDataLabel") \
    X(darkWebMonitorClearButton, "darkWebMonitorClearButton") \
    X(dwmNotificationTitle, "dwmNotificationTitle") \
    X(dwmNotificationText, "dwmNotificationText") \
    X(dwmNotificationButton, "dwmNotificationButton") \
    X(dwmNotificationDetailsTitle, "dwmNotificationDetailsTitle") \
    X(dwmNotificationDetailsText1, "dwmNotificationDetailsText1") \
    X(dwmNotificationDetailsText2, "dwmNotificationDetailsText2") \
    X(dwmNotificationDetailsButton, "dwmNotificationDetailsButton") \
    X(settingsTabReferrals, "settingsTabReferrals") \
    X(settingsReferralsCardTitle, "settingsReferralsCardTitle") \
    X(settingsReferralsCardSubtitle, "settingsReferralsCardSubtitle") \
    X(settingsReferralsShareHeader, "settingsReferralsShareHeader") \
    X(settingsReferralsHowHeader, "settingsReferralsHowHeader") \
    X(settingsReferralsHow1Title, "settingsReferralsHow1Title") \
    X(settingsReferralsHow1Subtitle, "settingsReferralsHow1Subtitle") \
    X(settingsReferralsHow2Title, "settingsReferralsHow2Title") \
    X(settingsReferralsHow2Subtitle, "settingsReferralsHow2Subtitle") \
    X(settingsReferralsHow3Title, "settingsReferralsHow3Title") \
    X(settingsReferralsHow3Subtitle, "settingsReferralsHow3Subtitle") \
    X(settingsReferralsCopy, "settingsReferralsCopy") \
    X(settingsReferralsCopied, "settingsReferralsCopied") \
    X(settingsReferralsUnavailableTitle, "settingsReferralsUnavailableTitle") \
    X(settingsReferralsUnavailableText, "settingsReferralsUnavailableText") \
    X(settingsReferralsMessageText, "settingsReferralsMessageText") \
    X(settingsReferralsEmailSubject, "settingsReferralsEmailSubject") \
    X(settingsReferralsEmailText, "settingsReferralsEmailText") \
    X(settingsReferralsFAQ, "settingsReferralsFAQ") \
    X(settingsTabAccount, "settingsTabAccount") \
    X(settingsLoggedOutTitle, "settingsLoggedOutTitle") \
    X(settingsLoggedOutSubtitle, "settingsLoggedOutSubtitle") \
    X(settingsMFATitle, "settingsMFATitle") \
    X(settingsMFAUpdatingStatusText, "settingsMFAUpdatingStatusText") \
    X(settingsUserNameTitle, "settingsUserNameTitle") \
    X(settingsSignOut, "settingsSignOut") \
    X(settingsActiveServices, "settingsActiveServices") \
    X(settingsAccountTurnOnButton, "settingsAccountTurnOnButton") \
    X(settingsAccountTurnOffButton, "settingsAccountTurnOffButton") \
    X(autoConnect, "autoConnect") \
    X(autoConnectTrustedNetworks, "autoConnectTrustedNetworks") \
    X(autoConnectCurrentNetwork, "autoConnectCurrentNetwork") \
    X(autoConnectTrustCurrentNetwork, "autoConnectTrustCurrentNetwork") \
    X(autoConnectUntrustCurrentNetwork, "autoConnectUntrustCurrentNetwork") \
    X(settingsAutoConnectEthernet, "settingsAutoConnectEthernet") \
    X(settingsAutoNoConnection, "settingsAutoNoConnection") \
    X(autoConnectConnectTo, "autoConnectConnectTo") \
    X(autoConnectOnUntrustedWIFI, "autoConnectOnUntrustedWIFI") \
    X(clearVPNProfile, "clearVPNProfile") \
    X(clearVPNProfileMessage, "clearVPNProfileMessage") \
    X(clearVPNProfileSuccessTitle, "clearVPNProfileSuccessTitle") \
    X(clearVPNProfileSuccessMessage, "clearVPNProfileSuccessMessage") \
    X(clearVPNProfileAlreadyClearedTitle, "clearVPNProfileAlreadyClearedTitle") \
    X(clearVPNProfileErrorMessage, "clearVPNProfileErrorMessage") \
    X(clearVPNProfileConnectionMessage, "clearVPNProfileConnectionMessage") \
    X(clearVPNProfileAutoconnectTitle, "clearVPNProfileAutoconnectTitle") \
    X(clearVPNProfileAutoconnectMessage, "clearVPNProfileAutoconnectMessage") \
    X(signInText, "signInText") \
    X(signUp, "signUp") \
    X(privacyPolicy, "privacyPolicy") \
    X(termsOfService, "termsOfService") \
    X(zelkAuthPopUpTitle, "zelkAuthPopUpTitle") \
    X(zelkAuthPopUpLogin, "zelkAuthPopUpLogin") \
    X(zelkAuthPopUpSignup, "zelkAuthPopUpSignup") \
    X(searchServersSectionTitle, "searchServersSectionTitle") \
    X(searchNoResultsFound, "searchNoResultsFound") \
    X(ratingHeaderSubTitle, "ratingHeaderSubTitle") \
    X(ratingNotNowButtonText, "ratingNotNowButtonText") \
    X(rateOnAppStoreHeaderTitle, "rateOnAppStoreHeaderTitle") \
    X(rateOnAppStoreHeaderSubTitle, "rateOnAppStoreHeaderSubTitle") \
    X(rateOnAppStoreNoButtonText, "rateOnAppStoreNoButtonText") \
    X(rateOnAppStoreYesButtonText, "rateOnAppStoreYesButtonText") \
    X(appDataCollectionTitle, "appDataCollectionTitle") \
    X(appDataCollectionText1, "appDataCollectionText1") \
    X(appDataCollectionTextCheckBox1, "appDataCollectionTextCheckBox1") \
    X(appDataCollectionTextCheckBox2, "appDataCollectionTextCheckBox2") \
    X(appDataCollectionTextCheckBox3, "appDataCollectionTextCheckBox3") \
    X(appDataCollectionTextCheckBox3Link, "appDataCollectionTextCheckBox3Link") \
    X(appDataCollectionText4, "appDataCollectionText4") \
    X(appDataCollectionTextBold5, "appDataCollectionTextBold5") \
    X(appDataCollectionText6, "appDataCollectionText6") \
    X(agree, "agree") \
    X(agreeToRequired, "agreeToRequired") \
    X(incorrectAppPathTitle, "incorrectAppPathTitle") \
    X(incorrectAppPathExplanation, "incorrectAppPathExplanation") \
    X(incorrectAppPathMoveApp, "incorrectAppPathMoveApp") \
    X(incorrectAppPathShowLocation, "incorrectAppPathShowLocation") \
    X(alertOkButton, "alertOkButton") \
    X(alertCancelButton, "alertCancelButton") \
    X(alertCloseTitle, "alertCloseTitle") \
    X(alertNoNetworkTitle, "alertNoNetworkTitle") \
    X(alertNoNetworkText, "alertNoNetworkText") \
    X(startOnBootTooManyApps, "startOnBootTooManyApps") \
    X(alertLoginErrorTitle, "alertLoginErrorTitle") \
    X(alertLoginErrorUnreachable, "alertLoginErrorUnreachable") \
    X(alertLoginErrorUnknown, "alertLoginErrorUnknown") \
    X(alertPresetOverridesTitle, "alertPresetOverridesTitle") \
    X(alertPresetOverridesMessage, "alertPresetOverridesMessage") \
    X(alertPresetReconnectTitle, "alertPresetReconnectTitle") \
    X(alertPresetReconnectMessage, "alertPresetReconnectMessage") \
    X(alertPresetReconnectButton, "alertPresetReconnectButton") \
    X(alertPresetReconnectLaterButton, "alertPresetReconnectLaterButton") \
    X(alertPresetDeleteTitle, "alertPresetDeleteTitle") \
    X(alertPresetDeleteMessage, "alertPresetDeleteMessage") \
    X(alertPresetDeleteButton, "alertPresetDeleteButton") \
    X(alertPresetUnavailableServerTitle, "alertPresetUnavailableServerTitle") \
    X(alertPresetUnavailableProtocolTitle, "alertPresetUnavailableProtocolTitle") \
    X(alertPresetUnavailableEditMessage, "alertPresetUnavailableEditMessage") \
    X(alertPresetUnavailableEditButton, "alertPresetUnavailableEditButton") \
    X(checkForUpdatesLocalizedText, "checkForUpdatesLocalizedText") \
    X(servicesLocalizedText, "servicesLocalizedText") \
    X(hideOthersLocalizedText, "hideOthersLocalizedText") \
    X(showAllLocalizedText, "showAllLocalizedText") \
    X(emailSupport, "emailSupport") \
    X(send, "send") \
    X(contactUsFormTitle, "contactUsFormTitle") \
    X(contactUsFormScreenText, "contactUsFormScreenText") \
    X(contactUsFormSecondScreenText, "contactUsFormSecondScreenText") \
    X(contactUsFormTextPlaceHolder, "contactUsFormTextPlaceHolder") \
    X(contactUsSuccessTitle, "contactUsSuccessTitle") \
    X(contactUsSuccessBody, "contactUsSuccessBody") \
    X(contactUsSuccessDisclaimer, "contactUsSuccessDisclaimer") \
    X(contactUsFormWasSentTitle, "contactUsFormWasSentTitle") \
    X(contactUsFormWasSentBody, "contactUsFormWasSentBody") \
    X(contactUsMessageIsBlank, "contactUsMessageIsBlank") \
    X(contactUsWriteMessage, "contactUsWriteMessage") \
    X(knowledgeBase, "knowledgeBase") \
    X(openLinkFailedTitle, "openLinkFailedTitle") \
    X(openLinkFailedText, "openLinkFailedText") \
    X(activityLogs, "activityLogs") \
    X(showMainWindow, "showMainWindow") \
    X(askToChangePasswordDescription1, "askToChangePasswordDescription1") \
    X(checkYourInboxTitle, "checkYourInboxTitle") \
    X(checkYourInboxTitleBody1, "checkYourInboxTitleBody1") \
    X(checkYourInboxTitleBody2, "checkYourInboxTitleBody2") \
    X(checkButton, "checkButton") \
    X(askToChangePasswordTitle, "askToChangePasswordTitle") \
    X(askButton, "askButton") \
    X(askToChangePasswordDescription2, "askToChangePasswordDescription2") \
    X(sentrelInfoTitle, "sentrelInfoTitle") \
    X(sentrelInfoDescriptionDisabled, "sentrelInfoDescriptionDisabled") \
    X(sentrelInfoDescriptionEnabled, "sentrelInfoDescriptionEnabled") \
    X(sentrelDoneButtonText, "sentrelDoneButtonText") \
    X(trustedNetworkTitle, "trustedNetworkTitle") \
    X(trustedNetworkText, "trustedNetworkText") \
    X(trustedEthernetNetworkText, "trustedEthernetNetworkText") \
    X(trustedNetworkButtonText, "trustedNetworkButtonText") \
    X(keychainHeaderText, "keychainHeaderText") \
    X(keychainAlwaysAllow, "keychainAlwaysAllow") \
    X(keychainDenyText, "keychainDenyText") \
    X(gotIt, "gotIt") \
    X(keychainExplanationText, "keychainExplanationText") \
    X(keychainArticleText, "keychainArticleText") \
    X(perceptionPleaseRate, "perceptionPleaseRate") \
    X(perceptionRatedTop, "perceptionRatedTop") \
    X(perceptionRatedBottom, "perceptionRatedBottom") \
    X(presetsIntroTitle, "presetsIntroTitle") \
    X(presetsIntroText1, "presetsIntroText1") \
    X(presetsIntroText2, "presetsIntroText2") \
    X(presetsIntroOpenButton, "presetsIntroOpenButton") \
    X(presetsIntroDismissButton, "presetsIntroDismissButton") \
    X(moveAppTitle, "moveAppTitle") \
    X(moveAppScreenText1, "moveAppScreenText1") \
    X(moveAppScreenText2, "moveAppScreenText2") \
    X(moveAppScreenText3, "moveAppScreenText3") \
    X(downloadNewAppNow, "downloadNewAppNow") \
    X(notNow, "notNow") \
    X(appMovedMainBottomLabel, "appMovedMainBottomLabel") \
    X(moveNow, "moveNow") \
    X(mfaInfoTitle, "mfaInfoTitle") \
    X(mfaInfoText1, "mfaInfoText1") \
    X(mfaInfoText2, "mfaInfoText2") \
    X(mfaInfoButtonTitle, "mfaInfoButtonTitle") \
    X(settingsSubscriptionExpiresIn, "settingsSubscriptionExpiresIn") \
    X(settingsSubscriptionExpired, "settingsSubscriptionExpired") \
    X(notificationsTitle, "notificationsTitle") \
    X(notificationsEmptyState, "notificationsEmptyState") \
    X(notificationsSummary, "notificationsSummary") \
    X(nowAbbreviation, "nowAbbreviation") \
    X(minutesAbbreviationForm, "minutesAbbreviationForm") \
    X(hoursAbbreviationForm, "hoursAbbreviationForm") \
    X(daysAbbreviationForm, "daysAbbreviationForm") \
    X(weeksAbbreviationForm, "weeksAbbreviationForm") \
    X(monthAbbreviationForm, "monthAbbreviationForm") \
    X(viewMenuTitle, "viewMenuTitle") \
    X(enterFullScreen, "enterFullScreen")
// clang-format on

/// One constant per key (computed once, on first use, from any thread); a few
/// join the application's name in.
namespace strings {
// Turns one list entry into a function declaration and drops the key, which a declaration has no
// use for. For example, the entry (protected_, "protected") becomes const std::string&
// protected_();. The trailing underscore there, as in continue_ and auto_, is needed because the
// bare word is a C++ keyword and can't name a function, while the key keeps the plain spelling
// used in the JSON tables. The semicolon has to be part of this macro, since the list separates
// its entries by spaces alone.
#define ZELK_DECLARE_LOCALIZED_STRING(name, key) const std::string& name();
// Expands the whole list here, inside the namespace, which keeps names such as close, remove and
// send apart from the C library functions of the same name. A new plain text needs an entry in the
// list, where each line but the last must end in a backslash, or the macro stops early. The
// compiler does not check keys against the JSON tables: a misspelled key still builds, and the key
// itself then appears as the text. A repeated constant passes here as a harmless redeclaration,
// but would be a redefinition wherever the list is expanded into function bodies. Texts that
// include the application's name are declared by hand below, because one key alone does not
// describe them.
ZELK_PLAIN_LOCALIZED_STRINGS(ZELK_DECLARE_LOCALIZED_STRING)
#undef ZELK_DECLARE_LOCALIZED_STRING

/// Form A of "aboutZelkVPNLocalizedText".
const std::string& aboutZelkVPNLocalizedText();
/// Form A of "hideZelkVPNLocalizedText".
const std::string& hideZelkVPNLocalizedText();
/// Form A of "quitZelkVPNLocalizedText".
const std::string& quitZelkVPNLocalizedText();
/// Form B of "ratingHeaderTitle".
const std::string& ratingHeaderTitle();
/// Form B of "alertCloseText".
const std::string& alertCloseText();
/// Form C of "keychainStandardStepText1" and "keychainStandardStepText2".
const std::string& keychainStandardStepText();
/// Form C of "keychainAlwaysAllowText1" and "keychainAlwaysAllowText2".
const std::string& keychainAlwaysAllowText();
}  // namespace strings

}  // namespace zelk::app
