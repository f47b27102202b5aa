/*
 * Implements an events service whose `start` always ends in a `BootError` and whose UI events are
 * dropped.
 */
#include "ZelkVPN/analytics/Analytics.h"

#include "ZelkAppCore/connection/LastConnectionIntent.h"
#include "platform/dispatch/Clock.h"

namespace zelk::app {

void TalpaEventsService::start() { throw BootError("events library not available"); }

void TalpaEventsService::sendUIEvent(const std::string& /*itemName*/) {}

}  // namespace zelk::app
