#pragma once

#include <QMenu>
#include <QMessageBox>
#include <QPoint>
#include <QWidget>

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "ZelkAppCore/api/ReachabilityNotifying.h"
#include "ZelkAppCore/connection/AutoConnectRulesManager.h"
#include "ZelkAppCore/connection/Preset.h"
#include "ZelkAppCore/database/DBHelper.h"
#include "ZelkVPN/analytics/Analytics.h"
#include "ZelkVPN/base/Routes.h"
#include "ZelkVPN/connection/AutoConnectAdjuster.h"
#include "ZelkXPCDataStructures/VPNProtocol.h"

namespace zelk::app {

/// What the presets pane and editor reach of the application; `standard()` gives the
/// application's, tests set their own.
struct PresetsServices {
    /// Connects with the preset; throws ConnectHelper::ConnectErrorException.
    std::function<void(const core::Preset& preset, ConnectSource source)> connectPreset;
    /// Disconnects without a prompt or completion.
    std::function<void(bool force)> disconnect;
    /// The connect-error alert for a preset on the controller's window.
    std::function<void(QWidget* controller, const std::exception& error, const core::Preset& preset)> showConnectError;
    std::function<bool()> isAutoConnectRuleActive;
    /// The auto-connect adjuster of the list screen, over its own notifier.
    std::function<std::shared_ptr<AutoConnectPromptAdjusting>(core::AutoConnectRulesManager::Ptr manager,
                                                              core::DBHelper::Ptr dbHelper)>
        makeAutoConnectAdjuster;
    /// The technologies a preset may choose, besides the recommended one.
    std::function<std::vector<xpc::VPNProtocol>()> preferredConnectionTechnologies;
    /// Asks for an application's desktop entry; none when the user cancels.
    std::function<std::optional<std::filesystem::path>(QWidget* parent)> pickApplication;
    /// Pops the menu up at a point of the screen; the menu is deleted when it closes.
    std::function<void(QMenu* menu, QPoint globalPosition)> popUpMenu;
    /// Opens a window of the application (routes::open).
    std::function<void(const Route& route)> openRoute;

    static PresetsServices standard();
    /// Replaces what `standard()` gives; none restores the application's.
    static void setStandard(std::optional<PresetsServices> services);
};

/// A window-modal question on `window`: title, message and two buttons by their keys.
/// `answered` hears whether the first button closed it; the question deletes itself.
void askOnWindow(QWidget* window, QMessageBox::Icon icon, const char* name, const char* titleKey,
                 const char* messageKey, const char* firstKey, const char* secondKey,
                 std::function<void(bool first)> answered);

/// The first applications folder of the desktop: $XDG_DATA_HOME/applications, else
/// ~/.local/share/applications.
std::filesystem::path applicationsDirectory();

}  // namespace zelk::app
