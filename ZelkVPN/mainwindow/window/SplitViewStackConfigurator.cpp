#include "ZelkVPN/mainwindow/window/SplitViewStackConfigurator.h"

namespace zelk::app {

SplitViewStackConfigurator::SplitViewStackConfigurator(std::shared_ptr<AutoConnectAdjuster> autoConnectAdjuster_,
                                                       core::DBHelper::Ptr dbHelper_,
                                                       core::AppStateManager::Ptr appStateManager_,
                                                       std::shared_ptr<ZelkAuthService> zelkAuthService_,
                                                       EventsTracker::Ptr presetEventsTracker_,
                                                       std::function<MainViewController*()> mainControllerMaker)
    : autoConnectAdjuster(std::move(autoConnectAdjuster_)),
      dbHelper(std::move(dbHelper_)),
      appStateManager(std::move(appStateManager_)),
      zelkAuthService(std::move(zelkAuthService_)),
      presetEventsTracker(std::move(presetEventsTracker_)),
      mainControllerMaker_(std::move(mainControllerMaker)) {}

QWidget* SplitViewStackConfigurator::makeSidebarViewController() const {
    auto* sidebar = new QWidget;
    sidebar->setObjectName("sidebar");
    return sidebar;
}

QWidget* SplitViewStackConfigurator::makeMainViewController() {
    if (mainControllerMaker_) {
        mainController_ = mainControllerMaker_();
        return mainController_;
    }
    auto* main = new QWidget;
    main->setObjectName("mainContent");
    return main;
}

void SplitViewStackConfigurator::appStateChange(const core::AppStateManagerConstants::AppState& state,
                                                const std::optional<core::Server>& server) {
    if (mainController_) mainController_->updateUserStateView(state, server);
}

}  // namespace zelk::app
