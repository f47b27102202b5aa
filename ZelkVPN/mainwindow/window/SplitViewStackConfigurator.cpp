#include "ZelkVPN/mainwindow/window/SplitViewStackConfigurator.h"

namespace zelk::app {

SplitViewStackConfigurator::SplitViewStackConfigurator(std::shared_ptr<AutoConnectAdjuster> autoConnectAdjuster_,
                                                       core::DBHelper::Ptr dbHelper_,
                                                       core::AppStateManager::Ptr appStateManager_,
                                                       std::shared_ptr<ZelkAuthService> zelkAuthService_,
                                                       EventsTracker::Ptr presetEventsTracker_)
    : autoConnectAdjuster(std::move(autoConnectAdjuster_)),
      dbHelper(std::move(dbHelper_)),
      appStateManager(std::move(appStateManager_)),
      zelkAuthService(std::move(zelkAuthService_)),
      presetEventsTracker(std::move(presetEventsTracker_)) {}

QWidget* SplitViewStackConfigurator::makeSidebarViewController() const {
    auto* sidebar = new QWidget;
    sidebar->setObjectName("sidebar");
    return sidebar;
}

QWidget* SplitViewStackConfigurator::makeMainViewController() const {
    auto* main = new QWidget;
    main->setObjectName("mainContent");
    return main;
}

}  // namespace zelk::app
