#pragma once

#include <memory>
#include <optional>

#include "ZelkAppCore/account/UserSession.h"
#include "ZelkAppCore/api/LoggerDescriber.h"
#include "ZelkAppCore/connection/AppStateManager.h"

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

/// Takes the clicks on the application's notifications. Their actions come
/// with the notification centre; until then a click only brings the
/// application forward, which the desktop does itself.
class UserNotificationCenter final {
public:
    static const std::shared_ptr<UserNotificationCenter>& shared();
};

/// Handles what the push listener receives. The listener has no channel yet,
/// so nothing reaches it.
class NotificationsProcessor final {
public:
    static const std::shared_ptr<NotificationsProcessor>& shared();
};

}  // namespace zelk::app
