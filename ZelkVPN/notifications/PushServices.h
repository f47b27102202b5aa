#pragma once

#include <memory>
#include <optional>
#include <string>

#include "ZelkAppCore/account/UserSession.h"
#include "ZelkAppCore/api/LoggerDescriber.h"
#include "ZelkAppCore/connection/AppStateManager.h"
#include "ZelkVPN/notifications/MQTTHandler.h"
#include "ZelkVPN/notifications/NotificationsProcessor.h"
#include "ZelkVPN/notifications/UserNotificationCenter.h"
#include "platform/notifications/NotificationCenter.h"
#include "platform/workspace/Workspace.h"

namespace zelk::platform {
class DesktopServices;
}  // namespace zelk::platform

namespace zelk::app {

/// Asks the service for the signed-in user's account alerts. Main thread only.
class AccountAlertsUpdater final : public core::AppStateChangeDelegate,
                                   public std::enable_shared_from_this<AccountAlertsUpdater> {
public:
    using Ptr = std::shared_ptr<AccountAlertsUpdater>;

    /// Registers the updater with the state manager.
    static Ptr make(const core::AppStateManager::Ptr& appStateManager, core::UserSession::Ptr userSession,
                    core::LoggerDescriber::Ptr logger);

    /// Requests the alerts when a user is signed in and no request runs.
    void updateAccountAlerts();
    bool isRequesting() const { return requesting_; }
    void appStateChange(const core::AppStateManagerConstants::AppState&, const std::optional<core::Server>&) override {}

    AccountAlertsUpdater(core::UserSession::Ptr userSession, core::LoggerDescriber::Ptr logger);

private:
    core::UserSession::Ptr userSession_;
    core::LoggerDescriber::Ptr logger_;
    bool requesting_ = false;
};

}  // namespace zelk::app
