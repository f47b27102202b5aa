#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QMetaObject>

#include "ZelkAppCore/account/UserSession.h"
#include "ZelkAppCore/connection/AppStateManager.h"
#include "ZelkAppCore/connection/AutoConnectRulesManager.h"
#include "ZelkVPN/connection/ConnectionControlling.h"
#include "ZelkVPN/notifications/MQTTHandler.h"
#include "ZelkVPNManager/VPNInteractable.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"

namespace zelk::app {

/// What signing out and the user refresh ask of the application's windows. The
/// application library fills it in when it is loaded; unset ones do nothing.
struct AccountWindowActions {
    /// Closes the contact form's and the password-expired windows.
    std::function<void()> closeAccountWindows;
    /// Whether the main window shows a sheet; none without a main window.
    std::function<std::optional<bool>()> mainWindowShowsSheet;
    /// Opens the password-expired window.
    std::function<void()> openPasswordExpired;

    static AccountWindowActions& application();
};

/// Sign-in and sign-out steps that several screens share.
class UserSessionHelper final {
public:
    /// What signing out reaches besides the session; unset ones are skipped.
    struct SignOutServices {
        core::AppStateManager::Ptr appStateManager;
        vpnmanager::VPNInteractable::Ptr vpnManager;
        MQTTHandler::Ptr mqttHandler;
        /// Closes the contact form's and the password-expired windows; none: the application's.
        std::function<void()> closeAccountWindows;
    };

    UserSessionHelper(core::UserSession::Ptr userSession, core::AutoConnectRulesManager::Ptr autoConnectRulesManager,
                      ConnectionControlling::Ptr connectionControl, SignOutServices signOut = {});

    /// Whether the shared session has a user. Without one, `routeToLogin` opens the router's
    /// sign-in prompt (route `zelkAuth`). Defined in the application library, beside the router.
    static bool checkLoggedIn(bool routeToLogin);

    /// The account's expiry line for the stored user's first service ("" without one).
    std::string expiryDescription() const;
    /// "Expired" from a whole day past the expiry on; otherwise the days left (cut toward
    /// zero) and the expiry date.
    static std::string expiryDescription(std::int64_t secondsLeft);

    /// Signs out: the tunnel goes down (forced, no question), then the service forgets the
    /// tokens, the user is removed, the state becomes "requireSession", the VPN profiles are
    /// cleared and the after-login topics are dropped; then `completion` on the main queue.
    /// The contact form and password-expired windows close at once. Without a signed-in
    /// user only those windows close.
    void logOut(std::function<void()> completion);
    /// After a failed sign-in with credentials the stored user is removed; after a successful
    /// one the auto-connect rules are evaluated again unless they are off. Then `completion`.
    void handleCredentialLogin(const core::APIResult<bool>& result,
                               const std::function<void(const core::APIResult<bool>&)>& completion);

    const core::UserSession::Ptr& userSession() const { return userSession_; }

private:
    core::UserSession::Ptr userSession_;
    core::AutoConnectRulesManager::Ptr autoConnectRulesManager_;
    ConnectionControlling::Ptr connectionControl_;
    SignOutServices signOut_;
};

/// Refreshes the signed-in user's record: at start-up, every hour and when the
/// application becomes active, at most once per 5 seconds; opens the password-expired
/// window when the refreshed record says so. Main thread only.
class UserUpdater final : public std::enable_shared_from_this<UserUpdater> {
public:
    using Ptr = std::shared_ptr<UserUpdater>;

    UserUpdater(double updateUserTimerInterval, double minWaitBetweenUpdates, core::UserSession::Ptr userSession);

    /// Fetches and stores the user (when one is signed in), then `completion`, also after a failure.
    void updateUser(std::function<void()> completion);
    /// The timer's work: refreshes unless a refresh runs, no user is stored or the last
    /// successful one is less than 5 seconds old.
    void updateDataIfNeeded();
    /// Refreshes as updateDataIfNeeded() does whenever the application becomes active.
    void startObservingAppActivation();

    const double updateUserTimerInterval;
    const double minWaitBetweenUpdates;
    const core::UserSession::Ptr userSession;
    platform::DispatchTimer::Ptr updateUserDataTimer;
    bool isUpdating = false;
    /// When the last successful refresh ended; none: never (the distant past).
    std::optional<platform::DispatchClock::TimePoint> lastUpdate;

    /// Whether the main window shows a sheet, and the password-expired window; unset: the application's.
    std::function<std::optional<bool>()> mainWindowShowsSheet;
    std::function<void()> openPasswordExpired;

private:
    void checkPasswordExpiry();

    QMetaObject::Connection didBecomeActiveObservation_;
};

}  // namespace zelk::app
