#pragma once

#include <QImage>

#include <optional>
#include <string>
#include <vector>

#include "ZelkAppCore/connection/UUID.h"

class QWidget;

namespace zelk::app {

/// The screen of the presets tab: the list, or the editor of one preset (none: a new preset).
class PresetsScreen {
public:
    static PresetsScreen list() { return PresetsScreen(false, std::nullopt); }
    static PresetsScreen edit(std::optional<core::UUID> presetID) { return PresetsScreen(true, presetID); }

    bool isEdit() const { return edit_; }
    /// The edited preset; none on the list and for a new preset.
    const std::optional<core::UUID>& presetID() const { return presetID_; }

    bool operator==(const PresetsScreen&) const = default;

private:
    PresetsScreen(bool edit, std::optional<core::UUID> presetID) : edit_(edit), presetID_(std::move(presetID)) {}
    bool edit_;
    std::optional<core::UUID> presetID_;
};

/// A tab of the preferences window. Its value lives here, beside the routes that
/// carry it; what needs the screens (icons, the sign-in check) is defined with the
/// preferences screens, in preferences/PreferencesToolbarItem.cpp.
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
    /// The presets tab's screen; other tabs ignore it.
    PresetsScreen presetsScreen = PresetsScreen::list();

    static PreferencesToolbarItem presets(PresetsScreen screen) { return {Tab::presets, std::move(screen)}; }

    /// The same case; two presets items also need the same screen.
    bool operator==(const PreferencesToolbarItem& other) const {
        return tab == other.tab && (tab != Tab::presets || presetsScreen == other.presetsScreen);
    }

    /// Whether both open the same pane: the same case, whatever the presets screen.
    bool sameTab(const PreferencesToolbarItem& other) const { return tab == other.tab; }

    /// Whether the tab may show now: every tab but the dark-web monitor and referrals,
    /// which need a signed-in user; without one, `showingLogin` opens the sign-in prompt.
    bool isAccessible(bool showingLogin) const;

    /// The tab's name over its pane; empty for a value that names no tab.
    std::string title() const;
    /// The names of its icons among the images, normal and selected; empty for a value that names no tab.
    std::string imageName() const;
    std::string activeImageName() const;
    /// The icons themselves, at the sidebar's size; null for a value that names no tab.
    QImage image() const;
    QImage activeImage() const;

    /// The name of the controller class of the tab's pane: two items show the same pane
    /// exactly when these are equal.
    std::string controllerType() const;
    /// A new pane for the tab, made with the application's services; the caller owns it.
    QWidget* makeController() const;

    /// The sidebar's ten tabs, in order: general, autoConnect, presets(list), killSwitch, dns,
    /// darkWebMonitor, appearance, referrals, otherApps, account.
    static const std::vector<PreferencesToolbarItem>& sidebarItems();
};

}  // namespace zelk::app
