#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QMetaObject>

#include "ZelkAppCore/account/UserSession.h"
#include "ZelkAppCore/connection/AutoConnectRulesManager.h"
#include "ZelkVPN/connection/ConnectionControlling.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"

namespace zelk::app {

/// Sign-in and sign-out steps that several screens share.
class UserSessionHelper final {
public:
    UserSessionHelper(core::UserSession::Ptr userSession, core::AutoConnectRulesManager::Ptr autoConnectRulesManager,
                      ConnectionControlling::Ptr connectionControl);

    /// Whether the shared session has a user. Without one, `routeToLogin` opens the router's
    /// sign-in prompt (route `zelkAuth`). Defined in the application library, beside the router.
    static bool checkLoggedIn(bool routeToLogin);

    /// Takes the tunnel down, drops the tokens at the service and signs out locally; then `completion`.
    void logOut(std::function<void()> completion);
    /// After a failed sign-in with credentials the stored user is removed; after a successful
    /// one the auto-connect rules are applied again. Then `completion` with the result.
    void handleCredentialLogin(const core::APIResult<bool>& result,
                               const std::function<void(const core::APIResult<bool>&)>& completion);

    const core::UserSession::Ptr& userSession() const { return userSession_; }

private:
    core::UserSession::Ptr userSession_;
    core::AutoConnectRulesManager::Ptr autoConnectRulesManager_;
    ConnectionControlling::Ptr connectionControl_;
};

/// Refreshes the signed-in user's record: at start-up, every hour and when the
/// application becomes active, at most once per `minWaitBetweenUpdates`. Main thread only.
class UserUpdater final : public std::enable_shared_from_this<UserUpdater> {
public:
    using Ptr = std::shared_ptr<UserUpdater>;

    UserUpdater(double updateUserTimerInterval, double minWaitBetweenUpdates, core::UserSession::Ptr userSession);

    /// Fetches and stores the user (when one is signed in), then `completion`.
    void updateUser(std::function<void()> completion);
    /// The timer's work: refreshes unless a refresh runs, no user is stored or the last one is too recent.
    void updateDataIfNeeded();
    /// Refreshes as updateDataIfNeeded() does whenever the application becomes active.
    void startObservingAppActivation();

    const double updateUserTimerInterval;
    const double minWaitBetweenUpdates;
    const core::UserSession::Ptr userSession;
    platform::DispatchTimer::Ptr updateUserDataTimer;
    bool isUpdating = false;
    /// When the last refresh started; none: never (the distant past).
    std::optional<platform::DispatchClock::TimePoint> lastUpdate;

private:
    QMetaObject::Connection didBecomeActiveObservation_;
};

}  // namespace zelk::app
