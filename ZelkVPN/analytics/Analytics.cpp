#include "ZelkVPN/analytics/Analytics.h"

#include <array>

#include "ZelkAppCore/connection/LastConnectionIntent.h"
#include "platform/dispatch/Clock.h"

namespace zelk::app {

std::string rawValue(ConnectSource source) {
    static const std::array<const char*, 33> values = {
        "widgetQuickConnect",
        "widgetFavorite",
        "autoConnect",
        "single click on map pin",
        "toolbar",
        "recents",
        "quickConnect",
        "tryAgain",
        "clicked on sidebar favorite item",
        "clicked on sidebar category item",
        "clicked on sidebar country item",
        "clicked on sidebar city item",
        "clicked on sidebar server item",
        "clicked on sidebar preset item",
        "serverList",
        "connect from search",
        "connect from search city",
        "statusBarRecents",
        "clicked connect on status bar quick connect button",
        "clicked connect on status bar favorite server",
        "clicked connect on status bar country",
        "clicked on status bar category item",
        "clicked on status bar city item",
        "clicked on status bar server item",
        "clicked on status bar preset item",
        "forceTouch",
        "clicked on a favorite server button using touch bar",
        "clicked on the connect button using touch bar",
        "connect on startup",
        "clicked on the quick connect button from the dock icon",
        "clicked on recent server from the dock icon",
        "clicked on preferences preset item",
        "reconnectKillSwitch",
    };
    return values.at(static_cast<std::size_t>(source));
}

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

std::string rawValue(SnoozeSource source) {
    switch (source) {
        case SnoozeSource::menubar: return "menubar";
        case SnoozeSource::toolbar: return "toolbar";
        case SnoozeSource::dockIcon: return "dockIcon";
        case SnoozeSource::touchBar: return "touchBar";
    }
    return {};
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

void sendEventToHandlers(const std::vector<AnalyticsTrackable::Ptr>& handlers, const std::string& category,
                         const std::string& action, const std::optional<std::string>& label) {
    for (const auto& handler : handlers) handler->sendEvent(category, action, label, std::nullopt, {});
}

void TalpaEventsService::start() { throw BootError("events library not available"); }

void TalpaEventsService::sendUIEvent(const std::string& /*itemName*/) {}

}  // namespace zelk::app
