/*
 * Builds the application's set of trackers and sends the container's own few events. `make` wires
 * each tracker to a handler list of its own, while the container's `track` methods use only
 * `eventHandlers`, so an event sent here does not pass through the trackers.
 */
#include "ZelkVPN/analytics/AnalyticsTrackersContainer.h"

namespace zelk::app {

void AnalyticsTrackersContainer::track(const TrackingEvent& event) const { app::track(eventHandlers, event); }

// The old state is taken to be the opposite of `isOn`, so call this only after a real change.
// Turning on "Autostart" gives "Autostart setting changed from 0 to 1".
void AnalyticsTrackersContainer::trackSettingChanged(const std::string& setting, bool isOn) const {
    const AppUsageEventInfoContainer info(
        Constants::Analytics::Event::Action::changedState, std::nullopt,
        setting + " setting changed from " + (isOn ? "0" : "1") + " to " + (isOn ? "1" : "0"), std::nullopt);
    for (const auto& handler : eventHandlers)
        handler->sendEvent("appUsage", rawValue(info.action), info.label, std::nullopt, {});
}

void AnalyticsTrackersContainer::trackWindowResized() const {
    track(TrackingEvent::appUsage(AppUsageEventInfoContainer(Constants::Analytics::Event::Action::windowResized,
                                                             std::nullopt, std::nullopt, std::nullopt)));
}

// Only the handlers are filled in; the tracker pointers stay null, which the returned interface
// hides because it offers only `track`.
AnalyticsTrackersContaining::Ptr AnalyticsTrackersContainer::over(std::vector<AnalyticsTrackable::Ptr> eventHandlers) {
    auto container = std::make_shared<AnalyticsTrackersContainer>();
    container->eventHandlers = std::move(eventHandlers);
    return container;
}

// Calls `makeHandlers` eight times, so the factory must be repeatable.
AnalyticsTrackersContainer AnalyticsTrackersContainer::make(
    const std::function<std::vector<AnalyticsTrackable::Ptr>()>& makeHandlers,
    const vpnmanager::VPNInteractable::Ptr& vpnManager, const core::LoggerDescriber::Ptr& logger,
    const core::DBHelper::Ptr& dbHelper) {
    AnalyticsTrackersContainer container;
    container.connectionEventTracker = ConnectionEventTracker::make(makeHandlers(), vpnManager, logger, dbHelper);
    // Needs the connection tracker assigned above; built earlier, it would receive a null pointer.
    container.ratingsEventTracker =
        std::make_shared<RatingsEventTracker>(makeHandlers(), container.connectionEventTracker, logger);
    container.accountAlertsEventsTracker = std::make_shared<AccountAlertsEventsTracker>(makeHandlers());
    container.presetEventsTracker = std::make_shared<PresetEventsTracker>(makeHandlers());
    container.referralsEventsTracker = std::make_shared<ReferralsEventsTracker>(makeHandlers());
    container.mfaEventsTracking = std::make_shared<MFAEventsTracker>(makeHandlers());
    container.authenticationTracker = std::make_shared<AuthenticationEventsTracker>(makeHandlers());
    container.eventHandlers = makeHandlers();
    return container;
}

}  // namespace zelk::app
