/*
 * Reports the speed rating prompt to each handler; a rating is tied to the last successful
 * connection, whose dimensions it repeats.
 */
#include "ZelkVPN/analytics/RatingsEventTracker.h"

namespace zelk::app {

void RatingsEventTracker::trackShown() {
    for (const auto& handler : eventHandlers) handler->sendEvent("rate_speed", "shown", std::nullopt, std::nullopt, {});
}

void RatingsEventTracker::trackRated(std::int64_t rating) {
    const auto& success = connectionEventTracker ? connectionEventTracker->connectedSuccessEvent() : std::nullopt;
    if (!success) {
        if (logger_) logger_->error("Can't find connected success event when tracking user perception.");
        return;
    }
    // Copies only the connection part of the success event; category and action keep the defaults
    // of RatedEvent, "rate_speed" and "rated".
    RatedEvent event{static_cast<const ConnectionDimensionsEvent&>(*success)};
    event.value = rating;
    event.dimensions = success->dimensions();
    for (const auto& handler : eventHandlers)
        handler->sendEvent(event.category, event.action, std::nullopt, event.value, event.dimensions);
}

}  // namespace zelk::app
