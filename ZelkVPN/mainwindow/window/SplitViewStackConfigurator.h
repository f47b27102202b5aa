#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>

#include <memory>

#include "ZelkAppCore/connection/AppStateManager.h"
#include "ZelkAppCore/connection/ConnectionHistoryAppStateObserver.h"
#include "ZelkAppCore/database/DBHelper.h"
#include "ZelkVPN/account/ZelkAuthService.h"
#include "ZelkVPN/analytics/Analytics.h"
#include "ZelkVPN/connection/AutoConnectAdjuster.h"
#include "ZelkVPN/mainwindow/main/MainViewController.h"

namespace zelk::app {

/// Builds the main window's sidebar and main area, keeps what they are made from,
/// and hands each application state on to the main area.
class SplitViewStackConfigurator : public core::AppStateChangeDelegate {
public:
    SplitViewStackConfigurator(std::shared_ptr<AutoConnectAdjuster> autoConnectAdjuster, core::DBHelper::Ptr dbHelper,
                               core::AppStateManager::Ptr appStateManager,
                               std::shared_ptr<ZelkAuthService> zelkAuthService, EventsTracker::Ptr presetEventsTracker,
                               std::function<MainViewController*()> mainControllerMaker = {});

    /// The sidebar: empty until the sidebar's screens are built.
    QWidget* makeSidebarViewController() const;
    /// The main area: the map pane of the maker given at creation, else an empty area.
    QWidget* makeMainViewController();
    /// The main pane made, while it exists.
    MainViewController* mainController() const { return mainController_; }

    void appStateChange(const core::AppStateManagerConstants::AppState& state,
                        const std::optional<core::Server>& server) override;

    const std::shared_ptr<AutoConnectAdjuster> autoConnectAdjuster;
    const core::DBHelper::Ptr dbHelper;
    const core::AppStateManager::Ptr appStateManager;
    const std::shared_ptr<ZelkAuthService> zelkAuthService;
    const EventsTracker::Ptr presetEventsTracker;

private:
    std::function<MainViewController*()> mainControllerMaker_;
    QPointer<MainViewController> mainController_;
};

}  // namespace zelk::app
