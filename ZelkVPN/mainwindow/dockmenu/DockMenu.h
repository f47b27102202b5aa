#pragma once

#include <QMenu>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ZelkAppCore/connection/AppStateManagerConstants.h"
#include "ZelkAppCore/connection/AutoConnectRulesManager.h"
#include "ZelkAppCore/connection/ConnectionTarget.h"
#include "ZelkAppCore/database/DBHelper.h"
#include "ZelkVPN/analytics/Analytics.h"
#include "ZelkVPN/connection/AutoConnectAdjuster.h"
#include "ZelkVPN/sidebar/SidebarRecents.h"

namespace zelk::app {

/// The quick menu of the application's icon, built anew from the state at the
/// moment it is asked for: quick connect, or the stop item (disconnect, or turn
/// auto-connect off while its rule is active) with resume when paused, then the
/// five latest recents of the current protocol in a submenu. Each QAction is
/// named after what it does: "quickConnectAction", "disconnectAction",
/// "disableAutoConnect", "resumeVPNConnection", "connectAction". Main thread only.
class SharedServices;

class DockMenu : public QMenu {
public:
    /// What the menu reaches of the application; `applicationServices()` gives the real ones.
    struct Services {
        std::function<core::AppStateManagerConstants::AppState()> appState;
        std::function<bool(const core::AutoConnectRulesManager::Ptr& manager)> isAutoConnectRuleActive;
        std::function<void(const core::ConnectionTarget& target, ConnectSource source)> connect;
        /// Disconnects with neither a prompt nor a completion.
        std::function<void(bool force)> disconnect;
        /// Resumes the paused tunnel in the normal mode.
        std::function<void()> resumeVPN;
        std::function<void(const std::string& action, SnoozeSource source)> trackSnoozeCancel;
    };
    static Services applicationServices(SharedServices& shared);
    static Services applicationServices();

    /// A menu over the services, with a new recents provider registered with their state manager.
    static DockMenu* make(SharedServices& shared, std::shared_ptr<AutoConnectAdjuster> autoConnectAdjuster,
                          QWidget* parent = nullptr);

    DockMenu(core::DBHelper::Ptr dbHelper, std::shared_ptr<RecentsProvider> recentProvider,
             std::shared_ptr<AutoConnectAdjuster> autoConnectAdjuster,
             core::AutoConnectRulesManager::Ptr autoConnectRulesManager, Services services = applicationServices(),
             QWidget* parent = nullptr);

    /// Connects to a recent's target, when its row has one.
    void connectAction(const std::optional<core::ConnectionTarget>& target);
    void quickConnectAction();
    /// Turns the stored rule off (the trusted networks stay), then disconnects at once.
    void disableAutoConnect();
    /// Disconnects through the rules, which may refuse or ask.
    void disconnectAction();
    void resumeVPNConnection();

    /// The item named `name` in the menu or its submenu; none when absent.
    QAction* item(const char* name) const;

private:
    void buildItems();
    void addStopItem();

    core::DBHelper::Ptr dbHelper_;
    std::shared_ptr<RecentsProvider> recentProvider_;
    std::shared_ptr<AutoConnectAdjuster> autoConnectAdjuster_;
    core::AutoConnectRulesManager::Ptr autoConnectRulesManager_;
    Services services_;
};

/// The desktop entry's actions, called on the running instance.
namespace DesktopActions {
inline constexpr const char* quickConnect = "QuickConnect";
inline constexpr const char* disconnect = "Disconnect";

/// Builds a menu with `makeMenu` and triggers its item for the action: quick connect,
/// or the stop item for "Disconnect". An unknown name, or an action whose item the
/// current state does not offer, does nothing and is logged. Answers whether an item ran.
bool activate(const std::string& actionName, const std::function<DockMenu*()>& makeMenu);
}  // namespace DesktopActions

}  // namespace zelk::app
