#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ZelkAppCore/connection/ConnectionTarget.h"
#include "ZelkAppCore/connection/Preset.h"

// The words of analytics hits. They reach the analytics endpoint as they are written
// here, odd forms included: never change a raw value.
namespace zelk::app::Constants::Analytics {

/// The screen of a screen-view hit.
enum class Screen : std::uint8_t {
    main,
    signUp,
    logIn,
    countryList,
    favoriteServerList,
    search,
    serverList,
    settings,
    rating,
    menuBar,
    appDataCollection,
    passwordExpired,
    changePassword,
    sentrelInfo,
    keychainPermissionPopup,
    presetsIntro,
};

namespace Event {

/// The category of an event hit.
enum class Category : std::uint8_t {
    user,
    appUsage,
    search,
    marketing,
    appRating,
    abTestVariantAssigned,
    passwordExpired,
    appNotification,
    userPerception,
    settingsAdvanced,
    onboarding,
    help,
    settings,
    settingsGeneral,
    settingsAutoConnect,
    discoverApps,
    presetCreate,
    presetEdit,
    presetDelete,
    presetShortcuts,
    referrals,
    referralsNA,
    login,
    darkWebMonitor,
    ccUserStatus,
};

/// The action of an event hit.
enum class Action : std::uint8_t {
    appStart,
    sessionStart,
    keepSession,
    login,
    signUp,
    signOut,
    dataConsent,
    emailSupport,
    knowledgeBase,
    deleteVPNProfileIntent,
    deleteVPNProfileSuccess,
    showMainWindow,
    showPreferences,
    doubleClick,
    changedCategory,
    addFavorite,
    removeFavorite,
    changedAppIcon,
    changedState,
    windowResized,
    appRating,
    searchKeyword,
    prompted,
    ratingDisappear,
    notNow,
    rated,
    rateOnAppStore,
    refuseToRateOnAppStore,
    firstOpen,
    toggleSidebar,
    closeChangePassword,
    connectionTroubleshoot,
    shown,
    closed,
    activityLogClick,
    notificationProceed,
    dataConsentApprove,
    off,
    addTrustWifi,
    removeCurrentTrustWifi,
    removeAnyTrustWifi,
    addTrustEthernet,
    removeTrustEthernet,
    passwordChangeCancelled,
    passwordChangeInitiatedUpdate,
    passwordChangeInitiatedRelogin,
    collectData,
    technologyChange,
    sentrel,
    startOnStartup,
    checkForUpdates,
    discoverOtherAppsClick,
    kelvaraClick,
    brovaneClick,
    calyxoClick,
    presetShortcutAddApp,
    presetShortcutAddLink,
    presetShortcutRemoveApp,
    presetShortcutRemoveLink,
    presetShortcutOpenApp,
    presetShortcutOpenLink,
    internetKill,
    open,
    clicked,
    mfaChanges,
    loginIntent,
    loginRedirectSuccess,
    loginRedirectError,
    loginSuccess,
    loginSuccessAfterSignupIntent,
    loginError,
    loginTokenError,
    signUpIntent,
    signUpRedirectSuccess,
    signUpRedirectError,
    signUpSuccess,
    signUpSuccessAfterLoginIntent,
    signUpError,
    signUpTokenError,
    dwmState,
    dwmKelvaraClick,
    dwmUnclearedLeaks,
    dwmClearedLeaks,
    ccExpiringSoon,
    ccExpired,
    autoRenewalDisabled,
};

/// The fixed labels of event hits.
enum class Label : std::uint8_t {
    emailSupport,
    showMainWindow,
    knowledgeBase,
    exportVpnLog,
    deleteVPNProfileIntent,
    deleteVPNProfileSuccess,
    off,
    on,
    close,
    shown,
    clicked,
    recommended,
    notAvailable,
    zelkaccount,
    mfaOnboardingViewName,
};

}  // namespace Event

/// Where a connection request came from (the ordinal is part of the vocabulary).
enum class ConnectSource : std::uint8_t {
    widgetQuickConnect,
    widgetFavorite,
    autoConnect,
    countryPin,
    toolbar,
    recents,
    quickConnect,
    tryAgain,
    sidebarFavorite,
    sidebarCategory,
    sidebarCountry,
    sidebarCity,
    sidebarServer,
    sidebarPreset,
    serverList,
    search,
    searchCity,
    statusBarRecents,
    statusBarQuickConnect,
    statusBarFavorite,
    statusBarCountry,
    statusBarCategory,
    statusBarCity,
    statusBarServer,
    statusBarPreset,
    forceTouch,
    touchBarFavorite,
    touchBarBest,
    startUp,
    dockIconBest,
    dockIconRecents,
    preferencesPreset,
    reconnectKillSwitch,
};

/// Where a pause of the VPN was chosen.
enum class SnoozeSource : std::uint8_t { menubar, toolbar, dockIcon, touchBar };

/// The texts sent for each value ("Main Map View", "expired_password", "proceed_",
/// "single click on map pin", ...).
std::string rawValue(Screen value);
std::string rawValue(Event::Category value);
std::string rawValue(Event::Action value);
std::string rawValue(Event::Label value);
std::string rawValue(ConnectSource value);
std::string rawValue(SnoozeSource value);

/// The screen's case name ("main", "countryList"): a screen view's "cd".
std::string caseName(Screen value);

/// The value whose raw value is exactly `text` (case-sensitive); none for any other text.
template <class Value>
std::optional<Value> fromRawValue(std::string_view text);

// The maker's web addresses and the application's file locations. Each is read once,
// on first use: the hosts come from the application bundle's settings.

/// "https://" and the apps web domain.
const std::string& appsWebSite();
/// The apps web site's "/privacy-policy/" and "/terms-of-service/".
const std::string& privacyPolicyURL();
const std::string& termsOfServiceURL();
/// The support site's article on the keychain ("/1124786242").
const std::string& keychainSupportArticleURL();
/// The browser sign-in's return addresses: "%@" stands for the authentication domain.
const std::string& loginSuccessRedirectFormat();
const std::string& loginErrorRedirectFormat();
/// Account-alert link keys with the host each opens ("bexalon_ucp": the account web site).
const std::vector<std::pair<std::string, std::string>>& accountLinkHosts();
/// The host of an account-alert link key; none for a key the table lacks.
std::optional<std::string> accountLinkHost(std::string_view key);
/// The application's data folder (`$XDG_DATA_HOME/<bundle identifier>`); none without a
/// bundle identifier.
const std::optional<std::filesystem::path>& applicationSupportFolder();
/// "talpa_events.sqlite" in the data folder; none without the folder.
const std::optional<std::filesystem::path>& eventsDatabaseFile();

}  // namespace zelk::app::Constants::Analytics

namespace zelk::app {

/// The custom dimensions of event hits; the raw value is the hit's parameter name.
enum class EventDimension : std::uint8_t {
    version,
    serverName,
    vpnProtocol,
    communicationProtocol,
    serverCategory,
    serverPickerStrategy,
    autoConnectUsage,
    uiSource,
    sentrel,
    presetSuggestion,
};
/// "cd1" to "cd8", then "cd12" and "cd13".
std::string rawValue(EventDimension value);

}  // namespace zelk::app

namespace zelk::app::Constants::Analytics {
template <>
std::optional<Screen> fromRawValue<Screen>(std::string_view text);
template <>
std::optional<Event::Category> fromRawValue<Event::Category>(std::string_view text);
template <>
std::optional<Event::Action> fromRawValue<Event::Action>(std::string_view text);
template <>
std::optional<Event::Label> fromRawValue<Event::Label>(std::string_view text);
template <>
std::optional<ConnectSource> fromRawValue<ConnectSource>(std::string_view text);
template <>
std::optional<SnoozeSource> fromRawValue<SnoozeSource>(std::string_view text);
template <>
std::optional<EventDimension> fromRawValue<EventDimension>(std::string_view text);
}  // namespace zelk::app::Constants::Analytics

namespace zelk::app {

// The vocabulary's enumerations by their usual names.
using ConnectSource = Constants::Analytics::ConnectSource;
using SnoozeSource = Constants::Analytics::SnoozeSource;
using AnalyticsScreen = Constants::Analytics::Screen;
using Constants::Analytics::fromRawValue;
using Constants::Analytics::rawValue;

/// The preset suggestion's case name: "custom", "browsing", "speed", "downloads".
std::string caseName(core::Preset::Suggestion suggestion);

/// How hits describe a connection target. Type: "specific", "city", "country",
/// "category" (every category kind) or "fastest".
std::string analyticsTargetType(const core::ConnectionTarget& target);
/// The target's name, a category's with " > " and what it holds; recommended entries
/// use the texts of "settingsRecommendedServer" and "settingsRecommendedCountry".
std::string analyticsDescription(const core::ConnectionTarget& target);
/// The category's name for the category kinds; none otherwise.
std::optional<std::string> analyticsCategoryName(const core::ConnectionTarget& target);

}  // namespace zelk::app
