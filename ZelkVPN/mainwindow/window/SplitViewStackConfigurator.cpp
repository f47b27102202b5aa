/*
 * Makes the sidebar, the main pane, the tray helper and the popover on demand and connects them to
 * the application's services. State changes come in through appStateChange and go on to the tray,
 * the popover and the main pane. Popover buttons come in through handle, which calls a service,
 * starts an auth flow or pops up a menu whose choice returns through a callback. Callbacks hold
 * the object weakly, so a shared_ptr must own it; make() sees to that and does the registrations.
 */
#include "ZelkVPN/mainwindow/window/SplitViewStackConfigurator.h"

#include <QMenu>

#include "ZelkVPN/analytics/PresetEventsTracker.h"
#include "ZelkVPN/base/DefaultsKeys.h"
#include "ZelkVPN/base/SharedServices.h"
#include "ZelkVPN/connection/ConnectHelper.h"
#include "ZelkVPN/connection/ConnectionAlerts.h"
#include "ZelkVPN/connection/NetworkMonitorWrapper.h"
#include "ZelkVPN/mainwindow/menubar/MenuBarHelper.h"
#include "ZelkVPN/mainwindow/menubar/MenuBarPopoverViewController.h"
#include "ZelkVPN/mainwindow/menus/AdjustMenus.h"
#include "ZelkVPN/support/HelpMenu.h"
#include "ZelkVPN/uikit/ViewHelpers.h"

namespace zelk::app {

// Assigns the connection actions to the base part of Services, then adds the makers of this class.
// makeDockMenu, showMainWindow and quit stay empty for the caller to fill. The closures keep a
// reference to `shared`, which must outlive each copy of the result.
SplitViewStackConfigurator::Services SplitViewStackConfigurator::applicationServices(SharedServices& shared) {
    Services services;
    static_cast<ConnectionActions&>(services) = ConnectionActions::application(shared);
    services.makeMenuBarViewController = [&shared](std::shared_ptr<SidebarDataProvider> provider,
                                                   std::function<void(MainActionsView::Interaction, QRect)> handler,
                                                   std::shared_ptr<ZelkAuthService> authService) {
        auto observer = makeReachabilityNotifier();
        auto updater = MainActionsViewUpdater::applicationServices(shared, observer);
        return new MenuBarPopoverViewController(std::move(provider), std::move(handler), std::move(authService),
                                                std::move(observer), std::move(updater));
    };
    services.makeHelpMenu = []() -> QMenu* { return new HelpMenu; };
    services.observeServerList = [&shared](core::ServersUpdatable::Ptr observer) {
        shared.serverManager()->register_(std::move(observer));
    };
    return services;
}

// Registering needs a shared_ptr to the finished object, which a constructor cannot give, so it
// happens here. std::make_shared cannot reach the private constructor, hence the plain new.
std::shared_ptr<SplitViewStackConfigurator> SplitViewStackConfigurator::make(
    std::shared_ptr<AutoConnectAdjuster> autoConnectAdjuster, core::DBHelper::Ptr dbHelper,
    core::AppStateManager::Ptr appStateManager, std::shared_ptr<ZelkAuthService> zelkAuthService,
    std::shared_ptr<ShortcutOpening> shortcutOpener, PresetEventsTracker::Ptr presetEventsTracker, Services services,
    std::function<MainViewController*()> mainControllerMaker) {
    std::shared_ptr<SplitViewStackConfigurator> configurator(new SplitViewStackConfigurator(
        std::move(autoConnectAdjuster), std::move(dbHelper), std::move(appStateManager), std::move(zelkAuthService),
        std::move(shortcutOpener), std::move(presetEventsTracker), std::move(services),
        std::move(mainControllerMaker)));
    if (configurator->appStateManager) {
        configurator->appStateManager->registerAppStateDelegate(configurator->sidebarRecentsProvider);
        configurator->appStateManager->registerAppStateDelegate(configurator->menubarRecentsProvider);
        configurator->appStateManager->registerAppStateDelegate(configurator);
    }
    // Each sidebar follows its recents provider itself. The popover's is made with the
    // status item, once the main window shows (both before the first event is handled).
    configurator->sideBarController();
    if (configurator->dbHelper) {
        configurator->dbHelper->observePresetsChanges([weak = std::weak_ptr<SplitViewStackConfigurator>(configurator)] {
            if (auto self = weak.lock()) self->reloadPresetRows();
        });
    }
    return configurator;
}

// The preset providers are built from the member dbHelper, since the parameter dbHelper_ has been
// moved from by then. This relies on dbHelper being declared before them in the header, as members
// are initialised in that order.
SplitViewStackConfigurator::SplitViewStackConfigurator(std::shared_ptr<AutoConnectAdjuster> autoConnectAdjuster_,
                                                       core::DBHelper::Ptr dbHelper_,
                                                       core::AppStateManager::Ptr appStateManager_,
                                                       std::shared_ptr<ZelkAuthService> zelkAuthService_,
                                                       std::shared_ptr<ShortcutOpening> shortcutOpener,
                                                       PresetEventsTracker::Ptr presetEventsTracker_, Services services,
                                                       std::function<MainViewController*()> mainControllerMaker)
    : autoConnectAdjuster(std::move(autoConnectAdjuster_)),
      dbHelper(std::move(dbHelper_)),
      appStateManager(std::move(appStateManager_)),
      zelkAuthService(std::move(zelkAuthService_)),
      presetEventsTracker(std::move(presetEventsTracker_)),
      sidebarPresetsProvider(std::make_shared<PresetsProvider>(
          PresetsProvider{ComponentContainmentType::mainWindow, dbHelper, shortcutOpener})),
      menubarPresetsProvider(std::make_shared<PresetsProvider>(
          PresetsProvider{ComponentContainmentType::menuBar, dbHelper, shortcutOpener})),
      services_(std::move(services)),
      mainControllerMaker_(std::move(mainControllerMaker)) {}

SplitViewStackConfigurator::~SplitViewStackConfigurator() {
    // The helper was built with a pointer to the popover, so this object's hold on it goes first.
    // If the popover is already gone its QPointer is null, and deleting null does nothing.
    menuBarHelper_.reset();
    delete menuBarViewController_.data();
    // The sidebar and the main pane belong to the split view once it took them.
    if (sideBarController_ && !sideBarController_->parent()) delete sideBarController_.data();
    // A split view lets go of the configurator before its base class deletes the child widgets, so
    // a pane with a parent can still be alive here and is left to that parent.
    if (mainController_ && !mainController_->parent()) delete mainController_.data();
}

std::shared_ptr<SidebarDataProvider> SplitViewStackConfigurator::makeSidebarDataProvider(
    ComponentContainmentType containment, std::shared_ptr<RecentsProvider> recents,
    std::shared_ptr<PresetsProvider> presets) const {
    // The sidebars read this configurator's store and state, and hear of the server list as it says.
    auto services = SidebarServices::applicationServices();
    // Without a store here the application's own dbHelper service stays in place, while the state
    // manager is replaced in either case, even by null.
    if (dbHelper) services.dbHelper = [db = dbHelper] { return db; };
    services.appStateManager = [manager = appStateManager] { return manager; };
    services.observeServerList = services_.observeServerList;
    return std::make_shared<SidebarDataProvider>(
        std::make_shared<FavoriteServersHelper>(containment, services), std::move(recents), std::move(presets),
        std::make_shared<SidebarConnectionInteractionResolver>(containment), services);
}

// The QPointer turns null when the widget is deleted, for instance by the split view, so a later
// call makes a new sidebar instead of returning a dangling pointer. The other widget getters work
// the same way.
SidebarController* SplitViewStackConfigurator::sideBarController() {
    if (!sideBarController_) {
        sideBarController_ =
            new SidebarController(makeSidebarDataProvider(ComponentContainmentType::mainWindow, sidebarRecentsProvider,
                                                          sidebarPresetsProvider),
                                  true);
    }
    return sideBarController_;
}

// A maker that is empty or returns null leads to the plain placeholder. mainViewController_ is
// then null, which is how appStateChange knows that there is no pane to update.
QWidget* SplitViewStackConfigurator::mainController() {
    if (!mainController_) {
        if (mainControllerMaker_) {
            mainViewController_ = mainControllerMaker_();
            mainController_ = mainViewController_.data();
        }
        if (!mainController_) {
            mainController_ = new QWidget;
            mainController_->setObjectName("mainContent");
        }
    }
    return mainController_;
}

MenuBarPopoverViewController* SplitViewStackConfigurator::menuBarViewController() {
    if (!menuBarViewController_) {
        auto provider =
            makeSidebarDataProvider(ComponentContainmentType::menuBar, menubarRecentsProvider, menubarPresetsProvider);
        // A strong pointer stored in the popover would keep alive the very object that has to
        // delete the popover, so the handler holds a weak one.
        auto handler = [weak = weak_from_this()](MainActionsView::Interaction interaction, QRect rect) {
            if (auto self = weak.lock()) self->handle(interaction, rect);
        };
        menuBarViewController_ =
            services_.makeMenuBarViewController
                ? services_.makeMenuBarViewController(std::move(provider), std::move(handler), zelkAuthService)
                : new MenuBarPopoverViewController(std::move(provider), std::move(handler), zelkAuthService);
    }
    return menuBarViewController_;
}

std::shared_ptr<MenuBarHelper> SplitViewStackConfigurator::menuBarHelper() {
    if (!menuBarHelper_) {
        MenuBarHelper::Options options;
        options.makeDockMenu = services_.makeDockMenu;
        options.makeHelpMenu = services_.makeHelpMenu;
        options.showMainWindow = services_.showMainWindow;
        options.quit = services_.quit;
        menuBarHelper_ =
            std::make_shared<MenuBarHelper>(menuBarViewController(), appStateManager, zelkAuthService, options);
    }
    return menuBarHelper_;
}

void SplitViewStackConfigurator::appStateChange(const core::AppStateManagerConstants::AppState& state,
                                                const std::optional<core::Server>& server) {
    menuBarHelper()->updateStatusIcon(state);
    menuBarViewController()->refreshMainActions(state, server);
    // Called for its effect: it makes the main pane, and so sets mainViewController_, before the
    // check below. Otherwise the first state could arrive with no pane to show it.
    mainController();
    if (mainViewController_) mainViewController_->updateUserStateView(state, server);
}

void SplitViewStackConfigurator::handle(MainActionsView::Interaction interaction, QRect rect) {
    using Interaction = MainActionsView::Interaction;
    switch (interaction) {
        case Interaction::signUp: startAuth(true); break;
        case Interaction::signIn: startAuth(false); break;
        case Interaction::cancel:
        case Interaction::disconnect:
            // Cancelling an attempt and ending a connection make the same call with false;
            // turnAutoConnectOff passes true.
            if (services_.disconnect) services_.disconnect(false);
            break;
        case Interaction::adjustAutoConnect: adjustAutoConnect(rect); break;
        case Interaction::quickConnect:
            if (services_.connect)
                services_.connect(core::ConnectionTarget::quick(), ConnectSource::statusBarQuickConnect);
            break;
        case Interaction::snooze:
            showSnoozeMenu(
                [weak = weak_from_this()](SnoozeDuration duration) {
                    if (auto self = weak.lock()) self->snoozeSelected(duration);
                },
                rect);
            break;
        case Interaction::resume: {
            if (services_.resume) services_.resume();
            if (auto tracker = services_.connectionEventTracker ? services_.connectionEventTracker() : nullptr)
                tracker->trackSnoozeCancel(storedSnoozeName(), SnoozeSource::menubar);
            break;
        }
    }
}

void SplitViewStackConfigurator::startAuth(bool isRegistration) {
    if (!zelkAuthService) return;
    // The flow can report a failure after the configurator is gone. It therefore carries its own
    // copy of showLoginError, which could not be reached through an expired weak pointer.
    auto flow = zelkAuthService->makeAuthFlow(
        isRegistration,
        [weak = weak_from_this(), show = services_.showLoginError](const core::ZelkAuthFlow::AuthError& failure) {
            if (auto self = weak.lock()) {
                self->showAuthError(failure.error);
            } else if (show) {
                // The main pane went with the configurator: the alert stands alone.
                show(failure.error, nullptr);
            }
        });
    if (flow) flow->start();
    // Runs even when makeAuthFlow gave nothing, so the press is still tracked.
    zelkAuthService->trackIntent(isRegistration);
}

void SplitViewStackConfigurator::showAuthError(const core::ResponseError& error) {
    if (services_.showLoginError) services_.showLoginError(error, mainController());
}

void SplitViewStackConfigurator::adjustAutoConnect(QRect rect) {
    // A missing adjuster or notifier counts as no connection. That takes the last branch below,
    // which turns auto-connect off at once, while Ethernet and Wi-Fi first ask through a menu.
    const auto type = autoConnectAdjuster && autoConnectAdjuster->reachabilityNotifying
                          ? autoConnectAdjuster->reachabilityNotifying->connectionType()
                          : core::ConnectionType::none;
    auto weak = weak_from_this();
    if (type == core::ConnectionType::ethernet) {
        showAutoConnectAdjustMenu(
            true,
            [weak](AutoConnectAdjustAction action) {
                if (auto self = weak.lock()) self->handleEthernetAdjustChoice(action);
            },
            rect);
    } else if (type == core::ConnectionType::wifi) {
        showAutoConnectAdjustMenu(
            false,
            [weak](AutoConnectAdjustAction action) {
                if (auto self = weak.lock()) self->handleWifiAdjustChoice(action);
            },
            rect);
    } else {
        turnAutoConnectOff();
    }
}

// The stored configuration is read, altered and written back, so the fields other than the rule
// are kept. The write comes first, so the rule already says off when the disconnect is requested.
// Without a store the disconnect is still requested.
void SplitViewStackConfigurator::turnAutoConnectOff() {
    if (dbHelper) {
        auto config = dbHelper->autoConnectConfig();
        config.connectRule = core::AutoConnectRule::off;
        dbHelper->updateAutoConnectConfig(config);
    }
    if (services_.disconnect) services_.disconnect(true);
}

void SplitViewStackConfigurator::handleWifiAdjustChoice(AutoConnectAdjustAction action) {
    if (action == AutoConnectAdjustAction::disableAutoConnect) return turnAutoConnectOff();
    if (!autoConnectAdjuster || !autoConnectAdjuster->wifiNameProvider()) return;
    // The network is looked up when the choice is made, not when the menu opened. With no name to
    // read, nothing is trusted.
    if (const auto name = autoConnectAdjuster->wifiNameProvider()->currentWiFiName()) {
        autoConnectAdjuster->addTrustedWifiNetwork(*name);
    }
}

void SplitViewStackConfigurator::handleEthernetAdjustChoice(AutoConnectAdjustAction action) {
    if (action == AutoConnectAdjustAction::disableAutoConnect) return turnAutoConnectOff();
    // Ethernet is trusted as a whole by one flag, whereas Wi-Fi trust goes by network name.
    if (autoConnectAdjuster) autoConnectAdjuster->setEthernetTrusted(true);
}

void SplitViewStackConfigurator::showAutoConnectAdjustMenu(bool isEthernet,
                                                           std::function<void(AutoConnectAdjustAction)> itemSelected,
                                                           QRect rect) {
    popUp(new AutoConnectAdjustMenu(isEthernet ? AutoConnect::editOnEthernetRule : AutoConnect::editOnWifiRule,
                                    std::move(itemSelected)),
          rect);
}

void SplitViewStackConfigurator::showSnoozeMenu(std::function<void(SnoozeDuration)> itemSelected, QRect rect) {
    auto* menu = new SnoozeAdjustMenu(std::move(itemSelected));
    // Sent before the menu pops up, so it comes ahead of the intent event that snoozeSelected
    // sends for the choice.
    if (auto tracker = services_.connectionEventTracker ? services_.connectionEventTracker() : nullptr)
        tracker->trackSnoozeShown(SnoozeSource::menubar);
    popUp(menu, rect);
}

// Takes over the menu and places its corner at that of the button. With the panel's window at
// (1000, 40) on the screen and a rectangle at (12, 200) that is 180 wide, the menu is asked for at
// (1012, 240) with a minimum width of 180.
void SplitViewStackConfigurator::popUp(QMenu* menu, QRect rect) {
    menu->setMinimumWidth(rect.width());
    // The rectangle is in the coordinates of the panel's window.
    const QPoint position = menuBarViewController()->window()->mapToGlobal(rect.topLeft());
    if (services_.popUpMenu) {
        services_.popUpMenu(menu, position);
    } else {
        // With no service to show it, nobody else would own the menu, so it is freed here.
        delete menu;
    }
}

void SplitViewStackConfigurator::snoozeSelected(SnoozeDuration duration) {
    if (services_.snooze) services_.snooze(duration);
    if (auto tracker = services_.connectionEventTracker ? services_.connectionEventTracker() : nullptr)
        tracker->trackSnoozeIntent(snoozeName(duration), SnoozeSource::menubar);
}

// The queued closures hold QPointers, so a sidebar deleted before they run is skipped. The members
// are read directly and not through the getters, so a preset change does not create a sidebar or a
// popover.
void SplitViewStackConfigurator::reloadPresetRows() {
    dispatchOnMain([sidebar = QPointer<SidebarController>(sideBarController_)] {
        if (sidebar) sidebar->reloadPresets();
    });
    QPointer<SidebarController> popoverSidebar =
        menuBarViewController_ ? menuBarViewController_->sideBarController() : nullptr;
    dispatchOnMain([popoverSidebar] {
        if (popoverSidebar) popoverSidebar->reloadPresets();
    });
}

}  // namespace zelk::app
