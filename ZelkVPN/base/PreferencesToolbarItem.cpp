/*
 * Decides whether a preferences tab may show, what it is called and in which order the sidebar
 * lists the tabs. Two tabs depend on the current user session, and asking about them can open the
 * sign-in route.
 */
#include "ZelkVPN/base/PreferencesToolbarItem.h"

#include "ZelkAppCore/account/UserSession.h"
#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/base/Routes.h"

namespace zelk::app {

using Tab = PreferencesToolbarItem::Tab;

bool PreferencesToolbarItem::isAccessible(bool showingLogin) const {
    // Tested first, so the tabs open to everyone neither read the session nor open a route.
    if (tab != Tab::darkWebMonitor && tab != Tab::referrals) return true;
    if (core::UserSession::current()->isUserLoggedIn()) return true;
    if (showingLogin) routes::open(Route::zelkAuth());
    return false;
}

std::string PreferencesToolbarItem::title() const {
    switch (tab) {
        case Tab::presets: return strings::settingsTabPresets();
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
    // Reached when `tab` holds a number outside the enumeration, such as one made by a cast.
    return {};
}

const std::vector<PreferencesToolbarItem>& PreferencesToolbarItem::sidebarItems() {
    // Built on the first call and kept, so the returned reference stays valid; superKillSwitch has
    // a title but no entry.
    static const std::vector<PreferencesToolbarItem> items{
        {Tab::general},        {Tab::autoConnect}, {Tab::presets},   {Tab::killSwitch}, {Tab::dns},
        {Tab::darkWebMonitor}, {Tab::appearance},  {Tab::referrals}, {Tab::otherApps},  {Tab::account},
    };
    return items;
}

}  // namespace zelk::app
