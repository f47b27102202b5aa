#pragma once

#include <QWidget>

#include <memory>

#include "ZelkAppCore/connection/AppStateManager.h"
#include "ZelkAppCore/database/DBHelper.h"
#include "ZelkVPN/account/ZelkAuthService.h"
#include "ZelkVPN/analytics/Analytics.h"
#include "ZelkVPN/connection/AutoConnectAdjuster.h"

namespace zelk::app {

/// Builds the main window's sidebar and main area and keeps what they are made from.
class SplitViewStackConfigurator {
public:
    SplitViewStackConfigurator(std::shared_ptr<AutoConnectAdjuster> autoConnectAdjuster, core::DBHelper::Ptr dbHelper,
                               core::AppStateManager::Ptr appStateManager,
                               std::shared_ptr<ZelkAuthService> zelkAuthService,
                               EventsTracker::Ptr presetEventsTracker);

    /// The sidebar: empty until the sidebar's screens are built.
    QWidget* makeSidebarViewController() const;
    /// The main area: empty until the main window's screens are built.
    QWidget* makeMainViewController() const;

    const std::shared_ptr<AutoConnectAdjuster> autoConnectAdjuster;
    const core::DBHelper::Ptr dbHelper;
    const core::AppStateManager::Ptr appStateManager;
    const std::shared_ptr<ZelkAuthService> zelkAuthService;
    const EventsTracker::Ptr presetEventsTracker;
};

}  // namespace zelk::app
