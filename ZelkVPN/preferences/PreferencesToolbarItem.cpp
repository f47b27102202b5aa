/*
 * Derives a preferences tab's title, icons and login rule from its tab value, and supplies the
 * ordered list of tabs for the sidebar. Icons go from tab to base name to an image of one fixed
 * size. The only state is that list, built on first use and shared afterwards.
 */
#include "ZelkVPN/base/PreferencesToolbarItem.h"

#include "ZelkVPN/account/AccountServices.h"
#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/uikit/ViewHelpers.h"

namespace zelk::app {

using Tab = PreferencesToolbarItem::Tab;

namespace {

/// The icons' size in the sidebar.
constexpr int iconSize = 20;

/// The base name of the tab's icons; the selected one adds "Active".
std::string iconBaseName(Tab tab) {
    // There is no default case, so a compiler can warn when a new tab is left out. A value outside
    // the enumeration falls through to the empty name.
    switch (tab) {
        case Tab::presets: return "SettingsTabPresets";
        case Tab::general: return "SettingsTabGeneral";
        case Tab::autoConnect: return "SettingsTabAutoConnect";
        // The system-wide kill switch shares the kill switch's icons.
        case Tab::killSwitch:
        case Tab::superKillSwitch: return "SettingsTabKillSwitch";
        case Tab::dns: return "SettingsTabDNS";
        case Tab::darkWebMonitor: return "SettingsTabDarkWebMonitor";
        case Tab::appearance: return "SettingsTabAppearance";
        case Tab::otherApps: return "SettingsTabOtherApps";
        case Tab::account: return "SettingsTabAccount";
        case Tab::referrals: return "SettingsTabReferrals";
    }
    return {};
}

QImage icon(const std::string& name) {
    // An empty name gives a null image without a lookup.
    if (name.empty()) return {};
    return imageNamed(name, QSize(iconSize, iconSize));
}

}  // namespace

// Two tabs depend on the login check; the others return before it, so `showingLogin` has no effect
// on them.
bool PreferencesToolbarItem::isAccessible(bool showingLogin) const {
    if (tab != Tab::darkWebMonitor && tab != Tab::referrals) return true;
    return UserSessionHelper::checkLoggedIn(showingLogin);
}

std::string PreferencesToolbarItem::title() const {
    switch (tab) {
        case Tab::presets: return strings::settingsTabPresetsTitle();
        case Tab::general: return strings::settingsTabGeneral();
        case Tab::autoConnect: return strings::autoConnect();
        case Tab::killSwitch: return strings::settingsTabKillSwitch();
        case Tab::superKillSwitch: return strings::settingsSuperKillSwitch();
        case Tab::dns: return strings::settingsTabDns();
        case Tab::darkWebMonitor: return strings::settingsTabDarkWebMonitor();
        case Tab::appearance: return strings::settingsTabAppearance();
        case Tab::otherApps: return strings::settingsTabOtherApps();
        case Tab::account: return strings::settingsTabAccount();
        case Tab::referrals: return strings::settingsTabReferrals();
    }
    return {};
}

std::string PreferencesToolbarItem::imageName() const { return iconBaseName(tab); }

std::string PreferencesToolbarItem::activeImageName() const {
    const auto base = iconBaseName(tab);
    // "SettingsTabDNS" becomes "SettingsTabDNSActive". An empty base stays empty, so that `icon`
    // still recognises it as no image.
    return base.empty() ? base : base + "Active";
}

QImage PreferencesToolbarItem::image() const { return icon(imageName()); }

QImage PreferencesToolbarItem::activeImage() const { return icon(activeImageName()); }

const std::vector<PreferencesToolbarItem>& PreferencesToolbarItem::sidebarItems() {
    // The system-wide kill switch has a title and icons above but no entry here. The presets entry
    // carries its list screen as well as its tab.
    static const std::vector<PreferencesToolbarItem> items{
        {Tab::general},    {Tab::autoConnect}, presets(PresetsScreen::list()),
        {Tab::killSwitch}, {Tab::dns},         {Tab::darkWebMonitor},
        {Tab::appearance}, {Tab::referrals},   {Tab::otherApps},
        {Tab::account},
    };
    return items;
}

}  // namespace zelk::app
