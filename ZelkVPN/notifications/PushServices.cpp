#include "ZelkVPN/notifications/PushServices.h"

namespace zelk::app {

namespace {

using Action = Constants::Analytics::Event::Action;

std::optional<Action> billingAction(core::AccountAlerts::AlertIdentifier identifier) {
    using Identifier = core::AccountAlerts::AlertIdentifier;
    switch (identifier) {
        case Identifier::billingInformationExpiringSoon: return Action::ccExpiringSoon;
        case Identifier::billingInformationExpired: return Action::ccExpired;
        case Identifier::recurringDisabled: return Action::autoRenewalDisabled;
    }
    return std::nullopt;
}

std::optional<core::AccountAlerts::AlertIdentifier> billingIdentifier(
    const std::optional<core::AccountAlerts>& alerts) {
    if (!alerts) return std::nullopt;
    const auto alert = (*alerts)[core::AccountAlerts::Group::billing];
    return alert ? alert->alertIdentifier() : std::nullopt;
}

}  // namespace

AccountAlertsUpdater::Ptr AccountAlertsUpdater::make(
    const std::shared_ptr<core::AppStateManagerPresentable>& appStateManager, core::UserSession::Ptr userSession,
    AccountAlertsEventsTracking::Ptr eventsTracker, core::LoggerDescriber::Ptr logger) {
    auto updater =
        std::make_shared<AccountAlertsUpdater>(std::move(userSession), std::move(eventsTracker), std::move(logger));
    if (appStateManager) appStateManager->registerAppStateDelegate(updater);
    return updater;
}

AccountAlertsUpdater::AccountAlertsUpdater(core::UserSession::Ptr userSession,
                                           AccountAlertsEventsTracking::Ptr eventsTracker,
                                           core::LoggerDescriber::Ptr logger)
    : userSession_(std::move(userSession)), eventsTracker_(std::move(eventsTracker)), logger_(std::move(logger)) {}

void AccountAlertsUpdater::updateAccountAlerts() {
    if (!userSession_->isUserLoggedIn() || isLoading_) return;
    isLoading_ = true;
    std::weak_ptr<AccountAlertsUpdater> weakSelf = weak_from_this();
    userSession_->requestAccountAlerts([weakSelf](core::APIResult<core::AccountAlerts> result) {
        auto self = weakSelf.lock();
        if (!self) return;
        self->loadedOnce_ = true;
        self->isLoading_ = false;
        if (!result.isSuccess()) {
            // A failed request counts as loaded: it is not retried until asked.
            if (self->logger_)
                self->logger_->error(std::string("requestAccountAlerts failed with error: ") + result.error().what());
            return;
        }
        self->setAccountAlerts(result.value());
    });
}

void AccountAlertsUpdater::appStateChange(const core::AppStateManagerConstants::AppState&,
                                          const std::optional<core::Server>&) {
    if (userSession_->isUserLoggedIn()) {
        if (!loadedOnce_) updateAccountAlerts();
        return;
    }
    setAccountAlerts(std::nullopt);
    loadedOnce_ = false;
}

void AccountAlertsUpdater::setAccountAlerts(std::optional<core::AccountAlerts> alerts) {
    const auto previous = billingIdentifier(accountAlerts_);
    accountAlerts_ = std::move(alerts);
    if (updateCallback) updateCallback();
    const auto current = billingIdentifier(accountAlerts_);
    if (!current || current == previous || !eventsTracker_) return;
    if (const auto action = billingAction(*current)) {
        eventsTracker_->track(
            TrackingEvent::event(Constants::Analytics::Event::Category::ccUserStatus, *action, std::nullopt));
    }
}

}  // namespace zelk::app
