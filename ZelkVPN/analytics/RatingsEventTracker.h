#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "ZelkAppCore/api/LoggerDescriber.h"
#include "ZelkVPN/analytics/Analytics.h"
#include "ZelkVPN/analytics/ConnectionEventTracker.h"

namespace zelk::app {

/// A star rating of the last successful connection, with that connection's dimensions.
struct RatedEvent : ConnectionDimensionsEvent {
    std::optional<std::int64_t> value;
    std::string category = "rate_speed";
    std::string action = "rated";
    AnalyticsTrackable::Dimensions dimensions;
};

/// Reports the connection-rating prompt: shown, and the stars given.
class RatingsEventTracker {
public:
    using Ptr = std::shared_ptr<RatingsEventTracker>;
    RatingsEventTracker(std::vector<AnalyticsTrackable::Ptr> eventHandlers_,
                        ConnectionEventTracker::Ptr connectionEventTracker_,
                        core::LoggerDescriber::Ptr logger = nullptr)
        : eventHandlers(std::move(eventHandlers_)),
          connectionEventTracker(std::move(connectionEventTracker_)),
          logger_(std::move(logger)) {}
    virtual ~RatingsEventTracker() noexcept = default;

    const std::vector<AnalyticsTrackable::Ptr> eventHandlers;
    const ConnectionEventTracker::Ptr connectionEventTracker;

    /// Sends "rate_speed"/"shown".
    virtual void trackShown();
    /// Sends "rate_speed"/"rated" with the rating as value and the dimensions of the last
    /// success hit; nothing (one error line) before any successful connection.
    virtual void trackRated(std::int64_t rating);

private:
    core::LoggerDescriber::Ptr logger_;
};

}  // namespace zelk::app
