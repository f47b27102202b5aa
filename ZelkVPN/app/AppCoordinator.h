#pragma once

#include <QMenuBar>
#include <QPointer>

#include <functional>
#include <memory>

#include "ZelkAppCore/account/UserSession.h"
#include "ZelkAppCore/api/ReachabilityNotifying.h"
#include "ZelkAppCore/connection/AutoConnectRulesManager.h"
#include "ZelkAppCore/connection/WiFiNameProvider.h"
#include "ZelkVPN/analytics/Analytics.h"
#include "ZelkVPN/analytics/PresetEventsTracker.h"
#include "ZelkVPN/connection/AutoConnectAdjuster.h"
#include "ZelkVPN/mainwindow/window/AppWindow.h"
#include "ZelkVPN/mainwindow/window/AppWindowController.h"
#include "ZelkVPN/mainwindow/window/SplitViewController.h"
#include "ZelkVPN/mainwindow/window/SplitViewStackConfigurator.h"

namespace zelk::app {

/// A coordinator of screens; this one has no parent.
class Coordinating {
public:
    virtual ~Coordinating() noexcept = default;
};

/// Owns the main window and, once per launch, shows it followed by the first-run
/// screens its flags ask for. Main thread only.
class AppCoordinator final : public Coordinating {
public:
    struct Dependencies {
        core::AutoConnectRulesManager::Ptr autoConnectRulesManager;
        std::shared_ptr<core::WiFiNameProvider> wifiNameProvider;
        core::ReachabilityNotifying::Ptr reachabilityNotifier;
        PresetEventsTracker::Ptr presetEventsTracker;
        core::UserSession::Ptr userSession;
        /// The last step of start(): offers the move to the install folder when the
        /// application runs from elsewhere; empty: skipped.
        std::function<void()> checkAppLocation;
        /// The main window's map pane; empty: an empty main area.
        std::function<MainViewController*()> makeMainViewController;
        /// The main window's menu bar; empty: none.
        std::function<QMenuBar*(QWidget* parent)> makeMenuBar;
        /// The main window's toolbar; empty: a toolbar without items.
        ZelkToolbarProviding::Ptr toolbarFactory;
        /// What the tray and the popover's buttons reach of the application.
        SplitViewStackConfigurator::Services stackServices;
    };

    explicit AppCoordinator(Dependencies dependencies);
    ~AppCoordinator() override;
    AppCoordinator(const AppCoordinator&) = delete;
    AppCoordinator& operator=(const AppCoordinator&) = delete;

    /// Shows the main window, then the presets introduction, the multi-factor
    /// onboarding and the data-collection consent while their flags ask for them,
    /// then checks where the application runs from.
    void start();

    AppWindow& window() { return *window_; }
    const std::shared_ptr<AutoConnectAdjuster>& autoConnectAdjuster() const { return autoConnectAdjuster_; }
    const std::shared_ptr<SplitViewStackConfigurator>& splitViewConfigurator() const { return splitViewConfigurator_; }
    SplitViewController* splitViewController() const { return splitViewController_; }

private:
    std::unique_ptr<AppWindow> window_;
    std::unique_ptr<AppWindowController> windowController_;
    std::shared_ptr<AutoConnectAdjuster> autoConnectAdjuster_;
    std::shared_ptr<SplitViewStackConfigurator> splitViewConfigurator_;
    /// Owned by the window.
    QPointer<SplitViewController> splitViewController_;
    std::weak_ptr<Coordinating> parentCoordinator_;
    core::UserSession::Ptr userSession_;
    core::AutoConnectRulesManager::Ptr autoConnectRulesManager_;
    std::function<void()> checkAppLocation_;
};

}  // namespace zelk::app
