#pragma once

#include <memory>
#include <optional>
#include <string>

#include "ZelkAppCore/account/UserSession.h"
#include "ZelkAppCore/api/LoggerDescriber.h"
#include "ZelkAppCore/connection/AppStateManager.h"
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

/// The application's listener of pushed notifications. It keeps which topics
/// it listens to; the notification channel it runs on is not there yet.
class MQTTHandler final {
public:
    using Ptr = std::shared_ptr<MQTTHandler>;
    /// The topic categories: those of a signed-in user, or the general ones.
    enum class ListeningType { afterLogin, general };

    explicit MQTTHandler(core::LoggerDescriber::Ptr logger) : logger_(std::move(logger)) {}

    /// Remembers the type; its topics are subscribed once connected.
    void startListening(ListeningType type);
    std::optional<ListeningType> listeningType() const { return listeningType_; }

private:
    core::LoggerDescriber::Ptr logger_;
    std::optional<ListeningType> listeningType_;
};

}  // namespace zelk::app

namespace zelk::app {

/// Posts the application's system notifications through the desktop's
/// notification server, and holds them back while the computer sleeps. A click
/// on one only brings the application forward, which the desktop does itself.
/// Main thread.
class UserNotificationCenter final : public std::enable_shared_from_this<UserNotificationCenter> {
public:
    static const std::shared_ptr<UserNotificationCenter>& shared();

    /// Posts through `desktop`; without one through the session bus's
    /// notification server, reached on the first post.
    explicit UserNotificationCenter(std::shared_ptr<platform::DesktopServices> desktop = nullptr);

    /// Follows the workspace's sleep and wake from now on (replacing an earlier workspace).
    void observeSleep(const platform::Workspace::Ptr& workspace);
    /// Whether the workspace last said the computer is going to sleep and has not woken since.
    bool isAsleep() const { return asleep_; }

    /// A plain notification with the default sound; nothing while asleep.
    void notify(const std::string& title, const std::string& informativeText);

private:
    std::shared_ptr<platform::DesktopServices> desktop_;
    platform::NotificationObservation sleepObservation_;
    platform::NotificationObservation wakeObservation_;
    bool asleep_ = false;
};

/// Handles what the push listener receives. The listener has no channel yet,
/// so nothing reaches it.
class NotificationsProcessor final {
public:
    static const std::shared_ptr<NotificationsProcessor>& shared();
};

}  // namespace zelk::app
