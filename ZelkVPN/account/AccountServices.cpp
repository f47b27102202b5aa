#include "ZelkVPN/account/AccountServices.h"

#include <chrono>

#include <QGuiApplication>

namespace zelk::app {

UserSessionHelper::UserSessionHelper(core::UserSession::Ptr userSession,
                                     core::AutoConnectRulesManager::Ptr autoConnectRulesManager,
                                     ConnectionControlling::Ptr connectionControl)
    : userSession_(std::move(userSession)),
      autoConnectRulesManager_(std::move(autoConnectRulesManager)),
      connectionControl_(std::move(connectionControl)) {}

void UserSessionHelper::logOut(std::function<void()> completion) {
    auto finish = [session = userSession_, completion = std::move(completion)] {
        session->deleteToken();
        session->removeUser();
        if (completion) completion();
    };
    if (connectionControl_ && userSession_->isUserLoggedIn()) {
        connectionControl_->disconnect(true, {}, std::move(finish));
    } else {
        finish();
    }
}

void UserSessionHelper::handleCredentialLogin(const core::APIResult<bool>& result,
                                              const std::function<void(const core::APIResult<bool>&)>& completion) {
    if (result.isSuccess()) {
        if (autoConnectRulesManager_) autoConnectRulesManager_->updateConnectionRulesForCurrentConfig();
    } else {
        userSession_->removeUser();
    }
    if (completion) completion(result);
}

UserUpdater::UserUpdater(double updateUserTimerInterval_, double minWaitBetweenUpdates_,
                         core::UserSession::Ptr userSession_)
    : updateUserTimerInterval(updateUserTimerInterval_),
      minWaitBetweenUpdates(minWaitBetweenUpdates_),
      userSession(std::move(userSession_)) {}

void UserUpdater::updateUser(std::function<void()> completion) {
    if (!userSession->isUserLoggedIn()) {
        if (completion) completion();
        return;
    }
    isUpdating = true;
    lastUpdate = platform::DispatchClock::current()->now();
    std::weak_ptr<UserUpdater> weakSelf = weak_from_this();
    userSession->requestAndCacheUser([weakSelf, completion = std::move(completion)](bool) {
        if (auto self = weakSelf.lock()) self->isUpdating = false;
        if (completion) completion();
    });
}

void UserUpdater::updateDataIfNeeded() {
    if (isUpdating || !userSession->isUserLoggedIn()) return;
    const auto wait = std::chrono::duration_cast<platform::DispatchClock::Duration>(
        std::chrono::duration<double>(minWaitBetweenUpdates));
    if (lastUpdate && platform::DispatchClock::current()->now() - *lastUpdate < wait) return;
    updateUser({});
}

void UserUpdater::startObservingAppActivation() {
    auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (!application || didBecomeActiveObservation_) return;
    std::weak_ptr<UserUpdater> weakSelf = weak_from_this();
    didBecomeActiveObservation_ = QObject::connect(application, &QGuiApplication::applicationStateChanged,
                                                   [weakSelf](Qt::ApplicationState state) {
                                                       if (state != Qt::ApplicationActive) return;
                                                       if (auto self = weakSelf.lock()) self->updateDataIfNeeded();
                                                   });
}

}  // namespace zelk::app
