#pragma once

#include <string>
#include <vector>

namespace zelk::app {

/// The screens of the presets tab.
enum class PresetsScreen { list, editor };

/// A tab of the preferences window. Two items name the same tab (the same pane)
/// whatever their presets screen.
struct PreferencesToolbarItem {
    enum class Tab {
        presets,
        general,
        autoConnect,
        killSwitch,
        superKillSwitch,
        dns,
        darkWebMonitor,
        appearance,
        otherApps,
        account,
        referrals,
    };
    Tab tab;
    PresetsScreen presetsScreen = PresetsScreen::list;

    bool operator==(const PreferencesToolbarItem&) const = default;

    /// Whether both open the same pane.
    bool sameTab(const PreferencesToolbarItem& other) const { return tab == other.tab; }

    /// Whether the tab may show now: every tab but the dark-web monitor and referrals,
    /// which need a signed-in user; without one, `showingLogin` opens the log-in prompt.
    bool isAccessible(bool showingLogin) const;

    /// The tab's name in the sidebar and over its pane.
    std::string title() const;

    /// The sidebar's ten tabs, in order: general, autoConnect, presets, killSwitch, dns,
    /// darkWebMonitor, appearance, referrals, otherApps, account.
    static const std::vector<PreferencesToolbarItem>& sidebarItems();
};

}  // namespace zelk::app
