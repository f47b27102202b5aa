#pragma once

#include <memory>
#include <vector>

#include "ZelkVPN/analytics/Analytics.h"

namespace zelk::app {

/// Where the account-alerts updater and the account pane report the alerts' events.
class AccountAlertsEventsTracking {
public:
    using Ptr = std::shared_ptr<AccountAlertsEventsTracking>;
    virtual ~AccountAlertsEventsTracking() noexcept = default;
    virtual void track(const TrackingEvent& event) = 0;
};

/// Hands each event to every handler, in order.
class AccountAlertsEventsTracker final : public AccountAlertsEventsTracking {
public:
    explicit AccountAlertsEventsTracker(std::vector<AnalyticsTrackable::Ptr> eventHandlers_)
        : eventHandlers(std::move(eventHandlers_)) {}
    void track(const TrackingEvent& event) override { app::track(eventHandlers, event); }
    const std::vector<AnalyticsTrackable::Ptr> eventHandlers;
};

}  // namespace zelk::app
