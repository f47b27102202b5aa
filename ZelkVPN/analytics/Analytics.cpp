#include "ZelkVPN/analytics/Analytics.h"

#include "ZelkAppCore/connection/LastConnectionIntent.h"
#include "platform/dispatch/Clock.h"

namespace zelk::app {

std::optional<ConnectingIntentEvent> ConnectionEventTracker::connectionIntentEvent() const {
    std::lock_guard lock(mutex_);
    return connectionIntentEvent_;
}

void ConnectionEventTracker::setConnectionIntentEvent(std::optional<ConnectingIntentEvent> event) {
    std::lock_guard lock(mutex_);
    connectionIntentEvent_ = std::move(event);
}

void ConnectionEventTracker::track(const ConnectingIntentEvent& event) {
    const auto label = event.retry ? std::optional<std::string>("retry") : std::nullopt;
    for (const auto& handler : eventHandlers) {
        handler->sendEvent("connecting_intent", event.connectionConfig.connectionTarget().rawValue(), label,
                           std::nullopt, {});
    }
}

void ConnectionEventTracker::trackDisconnectIntent(
    const std::optional<std::chrono::system_clock::time_point>& startDate) {
    const auto intent = connectionIntentEvent();
    if (!intent || !startDate) {
        if (logger_) logger_->info("DisconnectIntent failed.");
        return;
    }
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(platform::DispatchClock::current()->date() - *startDate)
            .count();
    for (const auto& handler : eventHandlers) {
        handler->sendEvent("disconnect_intent", intent->connectionConfig.connectionTarget().rawValue(), std::nullopt,
                           seconds, {});
    }
}

void ConnectionEventTracker::trackSnoozeShown(SnoozeSource source) {
    const auto intent = connectionIntentEvent();
    if (!intent) {
        if (logger_) logger_->info("Failed to track SnoozeShown event.");
        return;
    }
    for (const auto& handler : eventHandlers) {
        handler->sendEvent("snooze_shown", intent->connectionConfig.connectionTarget().rawValue(), rawValue(source),
                           std::nullopt, {});
    }
}

void ConnectionEventTracker::trackSnoozeIntent(const std::string& action, SnoozeSource source) {
    if (!connectionIntentEvent()) {
        if (logger_) logger_->info("Failed to track SnoozeIntent event.");
        return;
    }
    {
        std::lock_guard lock(mutex_);
        snoozeIntentDate_ = platform::DispatchClock::current()->date();
    }
    for (const auto& handler : eventHandlers)
        handler->sendEvent("snooze_intent", action, rawValue(source), std::nullopt, {});
}

void ConnectionEventTracker::trackSnoozeCancel(const std::string& action, SnoozeSource source) {
    std::optional<std::chrono::system_clock::time_point> start;
    {
        std::lock_guard lock(mutex_);
        start = snoozeIntentDate_;
    }
    if (!start) {
        if (logger_) logger_->info("Failed to track snoozeCancel event.");
        return;
    }
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(platform::DispatchClock::current()->date() - *start).count();
    for (const auto& handler : eventHandlers)
        handler->sendEvent("snooze_cancel", action, rawValue(source), seconds, {});
}

ConnectionEventTracker::Ptr ConnectionEventTracker::make(std::vector<AnalyticsTrackable::Ptr> handlers,
                                                         const vpnmanager::VPNInteractable::Ptr& vpnManager,
                                                         core::LoggerDescriber::Ptr logger) {
    auto tracker = std::make_shared<ConnectionEventTracker>(std::move(handlers), std::move(logger));
    vpnManager->stateNotifier()->register_(tracker);
    return tracker;
}

AnalyticsTrackersContainer AnalyticsTrackersContainer::make(
    const std::function<std::vector<AnalyticsTrackable::Ptr>()>& makeHandlers,
    const vpnmanager::VPNInteractable::Ptr& vpnManager, const core::LoggerDescriber::Ptr& logger) {
    AnalyticsTrackersContainer container;
    container.connectionEventTracker = ConnectionEventTracker::make(makeHandlers(), vpnManager, logger);
    container.ratingsEventTracker = std::make_shared<EventsTracker>(makeHandlers());
    container.autoConnectEventTracker = std::make_shared<EventsTracker>(std::vector<AnalyticsTrackable::Ptr>{});
    container.accountAlertsEventsTracker = std::make_shared<EventsTracker>(makeHandlers());
    container.presetEventsTracker = std::make_shared<EventsTracker>(makeHandlers());
    container.referralsEventsTracker = std::make_shared<EventsTracker>(makeHandlers());
    container.mfaEventsTracking = std::make_shared<EventsTracker>(makeHandlers());
    container.authenticationTracker = std::make_shared<EventsTracker>(makeHandlers());
    container.eventHandlers = makeHandlers();
    return container;
}

void TalpaEventsService::start() { throw BootError("events library not available"); }

void TalpaEventsService::sendUIEvent(const std::string& /*itemName*/) {}

}  // namespace zelk::app
