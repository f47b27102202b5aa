/*
 * Carries out signing out, the follow-up to a credential sign-in, the expiry text and the refresh
 * of the stored user. Signing out is a chain of callbacks in which each step starts once the
 * previous one has reported back. The refresh is guarded by a running flag and the time of the
 * last success, and ends with a look at the password's expiry. Both classes reach the windows
 * through one shared table of callbacks, so this code needs no window types.
 */
#include "ZelkVPN/account/AccountServices.h"

#include <chrono>

#include <QDateTime>
#include <QGuiApplication>
#include <QLocale>

#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/connection/AutoConnectOperations.h"

namespace zelk::app {

namespace {

/// `form` with its first "%@" replaced by `text`.
std::string fill(const std::string& form, const std::string& text) {
    // A form without the placeholder gets the text appended after a space, so the value is still
    // shown.
    const auto at = form.find("%@");
    if (at == std::string::npos) return form + " " + text;
    return form.substr(0, at) + text + form.substr(at + 2);
}

}  // namespace

AccountWindowActions& AccountWindowActions::application() {
    // Built on first use, so a static initialiser in another source file can fill it in whatever
    // the initialisation order.
    static AccountWindowActions actions;
    return actions;
}

UserSessionHelper::UserSessionHelper(core::UserSession::Ptr userSession,
                                     core::AutoConnectRulesManager::Ptr autoConnectRulesManager,
                                     ConnectionControlling::Ptr connectionControl, SignOutServices signOut)
    : userSession_(std::move(userSession)),
      autoConnectRulesManager_(std::move(autoConnectRulesManager)),
      connectionControl_(std::move(connectionControl)),
      signOut_(std::move(signOut)) {
    // The default looks up the shared action when it is called, not now, so an action installed
    // later is still found. From here on the member is never empty, which is why logOut() calls it
    // without a check.
    if (!signOut_.closeAccountWindows) {
        signOut_.closeAccountWindows = [] {
            if (const auto& close = AccountWindowActions::application().closeAccountWindows) close();
        };
    }
}

std::string UserSessionHelper::expiryDescription(std::int64_t secondsLeft) {
    // With -86400 seconds left the text is "expired"; with -86399 the division below gives 0 days
    // and the dated form is still used.
    if (secondsLeft < -86399) return strings::settingsSubscriptionExpired();
    const auto days = secondsLeft / 86400;  // cut toward zero
    // Counted from the local clock, so the date can move on while the days stay at 0: one hour
    // left at 23:30 gives 0 days and tomorrow's date.
    const QDate date = QDateTime::currentDateTime().addSecs(secondsLeft).date();
    const std::string dateText = QLocale().toString(date, QLocale::ShortFormat).toStdString();
    // The inner call uses up the first placeholder for the days, which leaves the next one for the
    // date. A translated form must keep that order.
    return fill(fill(strings::settingsSubscriptionExpiresIn(), std::to_string(days)), dateText);
}

std::string UserSessionHelper::expiryDescription() const {
    const auto user = userSession_->user();
    if (!user || user->services.empty()) return {};
    return expiryDescription(user->services.front().expiresIn());
}

void UserSessionHelper::logOut(std::function<void()> completion) {
    // The windows close at once; the rest waits for the tunnel to be down.
    const bool signedIn = userSession_->isUserLoggedIn();
    // Captures the session and services by value instead of this, so the chain can finish after
    // the helper is gone.
    auto afterDisconnect = [session = userSession_, signOut = signOut_, completion = std::move(completion)] {
        // The results of both token requests are ignored: a refusal by the service does not keep
        // the user signed in locally. The user is removed only after both have answered.
        session->deleteToken([session, signOut, completion](auto) {
            session->deleteZelkAuthToken([session, signOut, completion](auto) {
                session->removeUser();
                if (signOut.appStateManager) {
                    signOut.appStateManager->setState(core::AppStateManagerConstants::AppState::Case::requireSession,
                                                      std::nullopt);
                }
                // Shared by both branches below, so the topics are dropped and the completion is
                // queued with or without a VPN manager.
                auto finish = [signOut, completion] {
                    if (signOut.mqttHandler) signOut.mqttHandler->stopListening(MQTTHandler::ListeningType::afterLogin);
                    platform::DispatchQueue::main()->async([completion] {
                        if (completion) completion();
                    });
                };
                if (signOut.vpnManager) {
                    signOut.vpnManager->clearVPNConfigurations([finish](bool) { finish(); });
                } else {
                    finish();
                }
            });
        });
    };
    // Without a signed-in user the chain is not started and completion is not called.
    if (signedIn) {
        if (connectionControl_) {
            connectionControl_->disconnect(true, {}, std::move(afterDisconnect));
        } else {
            afterDisconnect();
        }
    }
    signOut_.closeAccountWindows();
}

void UserSessionHelper::handleCredentialLogin(const core::APIResult<bool>& result,
                                              const std::function<void(const core::APIResult<bool>&)>& completion) {
    if (!result.isSuccess()) {
        userSession_->removeUser();
    } else if (userSession_->isUserLoggedIn() && autoConnectRulesManager_) {
        // Nothing happens while the rule is off.
        evaluateCurrentConnectionWithTarget(autoConnectRulesManager_);
    }
    if (completion) completion(result);
}

UserUpdater::UserUpdater(double updateUserTimerInterval_, double minWaitBetweenUpdates_,
                         core::UserSession::Ptr userSession_)
    : updateUserTimerInterval(updateUserTimerInterval_),
      minWaitBetweenUpdates(minWaitBetweenUpdates_),
      userSession(std::move(userSession_)) {}

// Refreshes regardless of a running or recent refresh; those limits are applied in
// updateDataIfNeeded().
void UserUpdater::updateUser(std::function<void()> completion) {
    if (!userSession->isUserLoggedIn()) {
        // Nobody to refresh: asking the service without a token would only be refused.
        if (completion) completion();
        return;
    }
    isUpdating = true;
    // The request may outlive the updater. Its completion still runs then, but no state is touched
    // and no window opens.
    std::weak_ptr<UserUpdater> weakSelf = weak_from_this();
    userSession->requestAndCacheUser([weakSelf, completion = std::move(completion)](bool success) {
        auto self = weakSelf.lock();
        if (self) {
            // Cleared after a failure too, or updateDataIfNeeded() would stay blocked. The time is
            // stamped only on success, so a failed refresh can be repeated at once.
            self->isUpdating = false;
            if (success) self->lastUpdate = platform::DispatchClock::current()->now();
        }
        if (completion) completion();
        if (!success || !self) return;
        self->checkPasswordExpiry();
    });
}

void UserUpdater::checkPasswordExpiry() {
    const auto& actions = AccountWindowActions::application();
    // A callback set on this object takes precedence over the application's.
    const auto& sheetCheck = mainWindowShowsSheet ? mainWindowShowsSheet : actions.mainWindowShowsSheet;
    const auto showsSheet = sheetCheck ? sheetCheck() : std::nullopt;
    // Goes on only when a main window is known to show no sheet; an unknown answer stops here just
    // as a visible sheet does.
    if (!showsSheet || *showsSheet) return;
    const auto user = userSession->user();
    if (!user || !user->passwordExpiresAt || *user->passwordExpiresAt >= std::chrono::system_clock::now()) return;
    const auto& open = openPasswordExpired ? openPasswordExpired : actions.openPasswordExpired;
    if (open) open();
}

void UserUpdater::updateDataIfNeeded() {
    if (isUpdating) return;
    // A success at second 100 blocks a refresh at 104 but not at 105.
    if (lastUpdate && platform::DispatchClock::current()->now() - *lastUpdate < std::chrono::seconds(5)) return;
    if (!userSession->isUserLoggedIn()) return;
    updateUser({});
}

void UserUpdater::startObservingAppActivation() {
    // Gives null without a GUI application, for example under a plain QCoreApplication, and then
    // nothing is observed.
    auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (!application) return;
    // Drops the earlier connection, so calling this again does not double the refreshes.
    if (didBecomeActiveObservation_) QObject::disconnect(didBecomeActiveObservation_);
    std::weak_ptr<UserUpdater> weakSelf = weak_from_this();
    didBecomeActiveObservation_ = QObject::connect(application, &QGuiApplication::applicationStateChanged,
                                                   [weakSelf](Qt::ApplicationState state) {
                                                       if (state != Qt::ApplicationActive) return;
                                                       // The connection is tied to the application, not to
                                                       // this object, so a signal may arrive after the
                                                       // updater is gone.
                                                       if (auto self = weakSelf.lock()) self->updateDataIfNeeded();
                                                   });
}

}  // namespace zelk::app
