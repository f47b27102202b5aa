#include "ZelkVPN/analytics/Analytics.h"

namespace zelk::app {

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
