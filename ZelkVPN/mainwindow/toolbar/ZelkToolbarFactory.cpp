/*
 * Assembles the toolbar with its collaborators and adapts the status view's coordinator to the
 * interface the toolbar expects. The host created in makeToolbar() passes to the toolbar, which
 * reaches the coordinator only through it.
 */
#include "ZelkVPN/mainwindow/toolbar/ZelkToolbarFactory.h"

#include <QMainWindow>

#include "ZelkVPN/base/SharedServices.h"
#include "ZelkVPN/connection/NetworkMonitorWrapper.h"
#include "ZelkVPN/connection/WiFiSSIDObserver.h"
#include "ZelkVPN/mainwindow/toolbar/ToolbarStatusViewCoordinator.h"
#include "ZelkVPN/mainwindow/toolbar/ZelkToolbar.h"

namespace zelk::app {

CoordinatorStatusItemHost::CoordinatorStatusItemHost(std::unique_ptr<ToolbarStatusViewCoordinator> coordinator)
    : coordinator_(std::move(coordinator)) {}
// Defined here because destroying the unique_ptr needs the complete coordinator class, which the
// header only declares.
CoordinatorStatusItemHost::~CoordinatorStatusItemHost() = default;
QWidgetAction* CoordinatorStatusItemHost::statusToolbarItem() { return coordinator_->statusToolbarItem(); }
void CoordinatorStatusItemHost::apply(const ToolbarStatusViewConfiguration& configuration) {
    coordinator_->apply(configuration);
}

ZelkToolbarFactory::ZelkToolbarFactory() : shared_(SharedServices::shared()) {}

// The Wi-Fi observer and reachability notifier are obtained per toolbar, while the state manager
// and auth service are shared. The toolbar becomes a child of `parentWindow`, which deletes it;
// placing it in the window is left to the caller.
QToolBar* ZelkToolbarFactory::makeToolbar(QMainWindow* parentWindow) {
    auto& shared = shared_;
    auto coordinator = std::make_unique<CoordinatorStatusItemHost>(std::make_unique<ToolbarStatusViewCoordinator>(
        parentWindow, ToolbarStatusViewCoordinator::applicationServices(shared)));
    auto wifiNameProvider = std::make_shared<WiFiSSIDObserver>();
    auto itemConfiguration =
        std::make_shared<ZelkToolbarItemConfiguration>(shared.userSessionHelper(), shared.snoozeManager());
    return new ZelkToolbar(parentWindow, std::move(coordinator), std::move(wifiNameProvider),
                           std::move(itemConfiguration), makeReachabilityNotifier(), shared.appStateManager(),
                           ZelkAuthService::shared(), ZelkToolbar::applicationServices(shared));
}

}  // namespace zelk::app
