#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "ZelkVPN/analytics/Analytics.h"

namespace zelk::app {

/// Where the browser sign-in and the sign-in and sign-up buttons report.
class AuthenticationEventsTracking {
public:
    using Ptr = std::shared_ptr<AuthenticationEventsTracking>;
    using Date = std::chrono::system_clock::time_point;
    virtual ~AuthenticationEventsTracking() noexcept = default;
    virtual void track(const TrackingEvent& event) = 0;
    /// Once per successful sign-in: a sign-up when the account was created after the
    /// attempt started, a log-in when it existed before (equal moments included), and
    /// by the flow when either moment is unknown; each as a "user" event, then the
    /// flow's success event with the label "zelkaccount".
    virtual void trackAuthenticationSuccess(bool isSignUp, const std::optional<Date>& startedAt,
                                            const std::optional<Date>& createdAt) = 0;
};

/// Hands each event to every handler, in order.
class AuthenticationEventsTracker final : public AuthenticationEventsTracking {
public:
    explicit AuthenticationEventsTracker(std::vector<AnalyticsTrackable::Ptr> eventHandlers_)
        : eventHandlers(std::move(eventHandlers_)) {}
    void track(const TrackingEvent& event) override { app::track(eventHandlers, event); }
    void trackAuthenticationSuccess(bool isSignUp, const std::optional<Date>& startedAt,
                                    const std::optional<Date>& createdAt) override;
    const std::vector<AnalyticsTrackable::Ptr> eventHandlers;
};

}  // namespace zelk::app
