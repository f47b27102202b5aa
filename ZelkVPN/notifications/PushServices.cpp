#include "ZelkVPN/notifications/PushServices.h"

namespace zelk::app {

AccountAlertsUpdater::Ptr AccountAlertsUpdater::make(const core::AppStateManager::Ptr& appStateManager,
                                                     core::UserSession::Ptr userSession,
                                                     core::LoggerDescriber::Ptr logger) {
    auto updater = std::make_shared<AccountAlertsUpdater>(std::move(userSession), std::move(logger));
    appStateManager->registerAppStateDelegate(updater);
    return updater;
}

AccountAlertsUpdater::AccountAlertsUpdater(core::UserSession::Ptr userSession, core::LoggerDescriber::Ptr logger)
    : userSession_(std::move(userSession)), logger_(std::move(logger)) {}

void AccountAlertsUpdater::updateAccountAlerts() {
    if (requesting_ || !userSession_->isUserLoggedIn()) return;
    requesting_ = true;
    std::weak_ptr<AccountAlertsUpdater> weakSelf = weak_from_this();
    userSession_->requestAccountAlerts([weakSelf](core::APIResult<core::AccountAlerts> result) {
        auto self = weakSelf.lock();
        if (!self) return;
        self->requesting_ = false;
        if (!result.isSuccess())
            self->logger_->error(std::string("Account alerts request failed: ") + result.error().what());
    });
}

}  // namespace zelk::app
