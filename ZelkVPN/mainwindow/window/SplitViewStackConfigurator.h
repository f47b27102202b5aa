#pragma once

#include <QPointer>
#include <QRect>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ZelkAppCore/connection/AppStateManager.h"
#include "ZelkAppCore/connection/ConnectionTarget.h"
#include "ZelkAppCore/database/DBHelper.h"
#include "ZelkVPN/account/ZelkAuthService.h"
#include "ZelkVPN/analytics/Analytics.h"
#include "ZelkVPN/analytics/PresetEventsTracker.h"
#include "ZelkVPN/base/PresetsProvider.h"
#include "ZelkVPN/connection/AutoConnectAdjuster.h"
#include "ZelkVPN/connection/SnoozeManager.h"
#include "ZelkVPN/mainwindow/main/MainViewController.h"
#include "ZelkVPN/mainwindow/menubar/MainActionsView.h"
#include "ZelkVPN/mainwindow/window/ConnectionActions.h"
#include "ZelkVPN/sidebar/SidebarController.h"

class QMenu;

namespace zelk::app {

class MenuBarHelper;
class MenuBarPopoverViewController;
class SharedServices;

/// Owns the controllers of the main window (sidebar, main pane) and of the tray
/// (icon, popover), keeps their recents and presets current, hands each
/// application state on to the tray icon, the popover's main actions and the
/// main pane, and carries out the popover's buttons.
class SplitViewStackConfigurator : public core::AppStateChangeDelegate,
                                   public std::enable_shared_from_this<SplitViewStackConfigurator> {
public:
    /// What the configurator reaches of the application; `applicationServices()` gives the real ones.
    struct Services : ConnectionActions {
        /// The tray's context menu, made anew for each opening; empty: none.
        std::function<QMenu*()> makeDockMenu;
        /// The tray's Help submenu; empty: none.
        std::function<QMenu*()> makeHelpMenu;
        std::function<void()> showMainWindow;
        std::function<void()> quit;
        /// Tells a sidebar of every server-list update; empty: nobody does.
        std::function<void(core::ServersUpdatable::Ptr)> observeServerList;
        /// Makes the panel's content; empty: over the application's services.
        std::function<MenuBarPopoverViewController*(std::shared_ptr<SidebarDataProvider>,
                                                    std::function<void(MainActionsView::Interaction, QRect)>,
                                                    std::shared_ptr<ZelkAuthService>)>
            makeMenuBarViewController;
    };
    static Services applicationServices(SharedServices& shared);

    /// Registers the recents providers and the configurator with the state manager and
    /// the preset rows with the database; makes both sidebars.
    static std::shared_ptr<SplitViewStackConfigurator> make(
        std::shared_ptr<AutoConnectAdjuster> autoConnectAdjuster, core::DBHelper::Ptr dbHelper,
        core::AppStateManager::Ptr appStateManager, std::shared_ptr<ZelkAuthService> zelkAuthService,
        std::shared_ptr<ShortcutOpening> shortcutOpener, PresetEventsTracker::Ptr presetEventsTracker,
        Services services, std::function<MainViewController*()> mainControllerMaker = {});
    ~SplitViewStackConfigurator() override;

    /// The main window's sidebar, made on first use.
    SidebarController* sideBarController();
    /// The main pane: the map pane of the maker given at creation, else an empty area; made on first use.
    QWidget* mainController();
    /// The map pane made, while it exists.
    MainViewController* mainViewController() const { return mainViewController_; }
    std::shared_ptr<MenuBarHelper> menuBarHelper();
    MenuBarPopoverViewController* menuBarViewController();

    void appStateChange(const core::AppStateManagerConstants::AppState& state,
                        const std::optional<core::Server>& server) override;

    /// A button of the popover's main actions, pressed at `rect` of the popover.
    void handle(MainActionsView::Interaction interaction, QRect rect);
    void showAutoConnectAdjustMenu(bool isEthernet, std::function<void(AutoConnectAdjustAction)> itemSelected,
                                   QRect rect);
    void showSnoozeMenu(std::function<void(SnoozeDuration)> itemSelected, QRect rect);
    /// Refreshes the preset rows of both sidebars on the main queue.
    void reloadPresetRows();

    const std::shared_ptr<AutoConnectAdjuster> autoConnectAdjuster;
    const core::DBHelper::Ptr dbHelper;
    const core::AppStateManager::Ptr appStateManager;
    const std::shared_ptr<ZelkAuthService> zelkAuthService;
    const PresetEventsTracker::Ptr presetEventsTracker;
    const std::shared_ptr<RecentsProvider> sidebarRecentsProvider =
        std::make_shared<RecentsProvider>(ComponentContainmentType::mainWindow);
    const std::shared_ptr<RecentsProvider> menubarRecentsProvider =
        std::make_shared<RecentsProvider>(ComponentContainmentType::menuBar);
    const std::shared_ptr<PresetsProvider> sidebarPresetsProvider;
    const std::shared_ptr<PresetsProvider> menubarPresetsProvider;

private:
    SplitViewStackConfigurator(std::shared_ptr<AutoConnectAdjuster> autoConnectAdjuster, core::DBHelper::Ptr dbHelper,
                               core::AppStateManager::Ptr appStateManager,
                               std::shared_ptr<ZelkAuthService> zelkAuthService,
                               std::shared_ptr<ShortcutOpening> shortcutOpener,
                               PresetEventsTracker::Ptr presetEventsTracker, Services services,
                               std::function<MainViewController*()> mainControllerMaker);
    std::shared_ptr<SidebarDataProvider> makeSidebarDataProvider(ComponentContainmentType containment,
                                                                 std::shared_ptr<RecentsProvider> recents,
                                                                 std::shared_ptr<PresetsProvider> presets) const;
    void startAuth(bool isRegistration);
    void showAuthError(const core::ResponseError& error);
    void adjustAutoConnect(QRect rect);
    void turnAutoConnectOff();
    void handleWifiAdjustChoice(AutoConnectAdjustAction action);
    void handleEthernetAdjustChoice(AutoConnectAdjustAction action);
    void snoozeSelected(SnoozeDuration duration);
    void popUp(QMenu* menu, QRect rect);

    Services services_;
    std::function<MainViewController*()> mainControllerMaker_;
    QPointer<SidebarController> sideBarController_;
    QPointer<QWidget> mainController_;
    QPointer<MainViewController> mainViewController_;
    std::shared_ptr<MenuBarHelper> menuBarHelper_;
    /// A top-level popup: owned here.
    QPointer<MenuBarPopoverViewController> menuBarViewController_;
};

}  // namespace zelk::app
