#pragma once

#include <memory>
#include <vector>

#include "ZelkVPN/analytics/Analytics.h"

namespace zelk::app {

/// Where the account pane reports its multi-factor setting shown and clicked.
class MFAEventsTracking {
public:
    using Ptr = std::shared_ptr<MFAEventsTracking>;
    virtual ~MFAEventsTracking() noexcept = default;
    virtual void track(const TrackingEvent& event) = 0;
};

/// Hands each event to every handler, in order.
class MFAEventsTracker final : public MFAEventsTracking {
public:
    explicit MFAEventsTracker(std::vector<AnalyticsTrackable::Ptr> eventHandlers_)
        : eventHandlers(std::move(eventHandlers_)) {}
    void track(const TrackingEvent& event) override { app::track(eventHandlers, event); }
    const std::vector<AnalyticsTrackable::Ptr> eventHandlers;
};

}  // namespace zelk::app
