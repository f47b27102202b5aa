#pragma once

#include <QPoint>
#include <QPointer>
#include <QToolBar>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ZelkAppCore/api/LoggerDescriber.h"
#include "ZelkAppCore/api/ReachabilityNotifying.h"
#include "ZelkAppCore/api/ZelkAPI.h"
#include "ZelkAppCore/connection/AppStateManager.h"
#include "ZelkAppCore/connection/AutoConnectRulesManager.h"
#include "ZelkAppCore/connection/ConnectionTarget.h"
#include "ZelkAppCore/connection/WiFiNameProvider.h"
#include "ZelkAppCore/database/DBHelper.h"
#include "ZelkVPN/account/ZelkAuthService.h"
#include "ZelkVPN/analytics/Analytics.h"
#include "ZelkVPN/connection/AutoConnectAdjuster.h"
#include "ZelkVPN/connection/SnoozeManager.h"
#include "ZelkVPN/mainwindow/toolbar/ToolbarStatusView.h"
#include "ZelkVPN/mainwindow/toolbar/ZelkToolbarItem.h"
#include "ZelkVPN/mainwindow/window/ConnectionActions.h"

class QAction;
class QMainWindow;
class QMenu;
class QWidgetAction;

namespace zelk::app {

class SharedServices;

/// What the toolbar needs of the status view's owner: its one item, and the
/// configuration to show after each refresh.
class ToolbarStatusItemHosting {
public:
    virtual ~ToolbarStatusItemHosting() noexcept = default;
    /// The same item every time; the host owns it.
    virtual QWidgetAction* statusToolbarItem() = 0;
    virtual void apply(const ToolbarStatusViewConfiguration& configuration) = 0;
};

class ToolbarStatusViewCoordinator;

/// The status view's coordinator as the toolbar's status host; owns the coordinator.
class CoordinatorStatusItemHost final : public ToolbarStatusItemHosting {
public:
    explicit CoordinatorStatusItemHost(std::unique_ptr<ToolbarStatusViewCoordinator> coordinator);
    ~CoordinatorStatusItemHost() override;
    QWidgetAction* statusToolbarItem() override;
    void apply(const ToolbarStatusViewConfiguration& configuration) override;
    ToolbarStatusViewCoordinator& coordinator() { return *coordinator_; }

private:
    std::unique_ptr<ToolbarStatusViewCoordinator> coordinator_;
};

/// Makes the toolbar's items; each click reaches `interactionHandler`.
struct ToolbarItemFactory {
    std::function<void(ZelkToolbarItem)> interactionHandler;
    double buttonPadding = 20;
};

/// The main window's toolbar: preferences on the left, the connection status in the
/// middle and the state's one or two buttons on the right. It rebuilds its items on
/// every application-state and sign-in change and carries out their clicks. Main thread only.
class ZelkToolbar : public QToolBar, public core::AppStateChangeDelegate, public ZelkAuthStateDelegate {
public:
    using AppState = core::AppStateManagerConstants::AppState;

    static constexpr int itemHeight = 26;
    static constexpr int minimumItemWidth = 114;

    /// What the toolbar reaches of the application; `applicationServices()` gives the real ones.
    struct Services : ConnectionActions {
        std::function<void()> openPreferences;
        /// Connects to the user's auto-connect target.
        std::function<void()> connectToResolvedTarget;
        std::function<bool()> isAutoConnectRuleActive;
        core::DBHelper::Ptr dbHelper;
        core::AutoConnectRulesManager::Ptr autoConnectRulesManager;
        core::LoggerDescriber::Ptr logger;
    };
    static Services applicationServices(SharedServices& shared);

    /// Registers with the state manager and the auth service (both weakly); the items
    /// come with the first state delivered.
    ZelkToolbar(QMainWindow* parentWindow, std::unique_ptr<ToolbarStatusItemHosting> toolbarStatusViewCoordinator,
                core::WiFiNameProvider::Ptr wifiNameProvider,
                std::shared_ptr<ZelkToolbarItemConfiguration> itemConfiguration,
                core::ReachabilityNotifying::Ptr networkObserver, core::AppStateManager::Ptr appStateManager,
                std::shared_ptr<ZelkAuthService> zelkAuthService, Services services);
    ~ZelkToolbar() override;

    void appStateChange(const AppState& state, const std::optional<core::Server>& server) override;
    void authStateDidChange(bool isInProgress) override;

    /// Shows the items of the state (or of the trusted network or active rule) and
    /// hands the status view its configuration.
    void update(const AppState& state, const std::optional<core::Server>& server);
    /// One item's click.
    void handle(ZelkToolbarItem item);

    /// A fresh item for an identifier; none for one that is no `ZelkToolbarItem`.
    QAction* makeItem(const std::string& identifier);
    /// The identifiers shown, spacers included, in order.
    std::vector<std::string> itemIdentifiers() const;
    /// The lower-left corner of the item's view in `view`'s coordinates; none (logged)
    /// when the toolbar does not show the item.
    std::optional<QPoint> origin(ZelkToolbarItem item, QWidget* view) const;

    void showAutoConnectAdjustMenu(bool isEthernet, std::function<void(AutoConnectAdjustAction)> itemSelected);
    void snoozeSelected(SnoozeDuration duration);
    void handleWifiAdjustChoice(AutoConnectAdjustAction action);
    void handleEthernetAdjustChoice(AutoConnectAdjustAction action);
    void showAuthError(const core::ResponseError& error);

    const std::shared_ptr<ZelkToolbarItemConfiguration>& itemConfiguration() const { return itemConfiguration_; }
    const std::shared_ptr<AutoConnectPromptAdjusting>& autoConnectAdjuster() const { return autoConnectAdjuster_; }

protected:
    bool event(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    const ToolbarItemFactory& itemFactory();
    void replaceItems(const std::vector<std::string>& identifiers);
    void removeItems();
    void balanceSpaces();
    void startAuth(bool isRegistration);
    void showSnoozeMenu();
    void adjustAutoConnect();
    void turnAutoConnectOff();
    void popUp(QMenu* menu, ZelkToolbarItem item);

    std::unique_ptr<ToolbarStatusItemHosting> toolbarStatusViewCoordinator_;
    core::WiFiNameProvider::Ptr wifiNameProvider_;
    std::shared_ptr<ZelkToolbarItemConfiguration> itemConfiguration_;
    core::ReachabilityNotifying::Ptr networkObserver_;
    std::shared_ptr<AutoConnectPromptAdjusting> autoConnectAdjuster_;
    core::AppStateManager::Ptr appStateManager_;
    std::shared_ptr<ZelkAuthService> zelkAuthService_;
    QPointer<QMainWindow> parentWindow_;
    std::optional<ToolbarItemFactory> itemFactory_;
    Services services_;
    /// The identifiers and actions shown; the status item among them is the host's.
    std::vector<std::pair<std::string, QAction*>> shownItems_;
    /// What the state manager and the auth service hold in the toolbar's place.
    std::shared_ptr<void> relay_;
};

}  // namespace zelk::app
