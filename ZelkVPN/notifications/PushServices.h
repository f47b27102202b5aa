#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ZelkAppCore/account/UserSession.h"
#include "ZelkAppCore/api/LoggerDescriber.h"
#include "ZelkAppCore/connection/AppStateManager.h"
#include "ZelkVPN/analytics/AccountAlertsEventsTracker.h"
#include "ZelkVPN/notifications/MQTTHandler.h"
#include "ZelkVPN/notifications/NotificationsProcessor.h"
#include "ZelkVPN/notifications/UserNotificationCenter.h"
#include "platform/notifications/NotificationCenter.h"
#include "platform/workspace/Workspace.h"

namespace zelk::platform {
class DesktopServices;
}  // namespace zelk::platform

namespace zelk::app {

/// Keeps the signed-in user's account alerts: loads them once after start-up or sign-in
/// and again when asked, forgets them when the user is gone, tells `updateCallback` of
/// every change and reports a new billing alert. Main thread only.
class AccountAlertsUpdater final : public core::AppStateChangeDelegate,
                                   public std::enable_shared_from_this<AccountAlertsUpdater> {
public:
    using Ptr = std::shared_ptr<AccountAlertsUpdater>;

    /// Registers the updater with the state manager (held weakly there).
    static Ptr make(const std::shared_ptr<core::AppStateManagerPresentable>& appStateManager,
                    core::UserSession::Ptr userSession, AccountAlertsEventsTracking::Ptr eventsTracker,
                    core::LoggerDescriber::Ptr logger);

    /// Requests the alerts when a user is signed in and no request runs.
    void updateAccountAlerts();
    /// Loads the alerts once a user is there; forgets them when the user is gone.
    void appStateChange(const core::AppStateManagerConstants::AppState&, const std::optional<core::Server>&) override;

    const std::optional<core::AccountAlerts>& accountAlerts() const { return accountAlerts_; }
    /// Whether a request has completed (either way) since start-up or since the user was last gone.
    bool loadedOnce() const { return loadedOnce_; }
    bool isLoading() const { return isLoading_; }
    /// Called after every change of the alerts.
    std::function<void()> updateCallback;

    AccountAlertsUpdater(core::UserSession::Ptr userSession, AccountAlertsEventsTracking::Ptr eventsTracker,
                         core::LoggerDescriber::Ptr logger);

private:
    void setAccountAlerts(std::optional<core::AccountAlerts> alerts);

    std::optional<core::AccountAlerts> accountAlerts_;
    core::UserSession::Ptr userSession_;
    AccountAlertsEventsTracking::Ptr eventsTracker_;
    core::LoggerDescriber::Ptr logger_;
    bool loadedOnce_ = false;
    bool isLoading_ = false;
};

}  // namespace zelk::app
