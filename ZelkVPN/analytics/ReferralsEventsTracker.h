#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ZelkVPN/analytics/Analytics.h"

namespace zelk::app {

/// A refer-a-friend hit: the feature's own ("refer_friend") or the one of an account
/// that cannot refer ("refer_friend_na").
struct ReferralsTrackingEvent {
    enum class Kind { referralsEvent, referralsNAEvent };
    Kind kind;
    std::string action;
    std::optional<std::string> label;

    static ReferralsTrackingEvent referralsEvent(std::string action, std::optional<std::string> label = std::nullopt) {
        return {Kind::referralsEvent, std::move(action), std::move(label)};
    }
    static ReferralsTrackingEvent referralsNAEvent(std::string action,
                                                   std::optional<std::string> label = std::nullopt) {
        return {Kind::referralsNAEvent, std::move(action), std::move(label)};
    }
    /// The hit's category.
    std::string category() const { return kind == Kind::referralsEvent ? "refer_friend" : "refer_friend_na"; }
};

/// Where the refer-a-friend pane reports what the user does.
class ReferralsEventsTracking {
public:
    using Ptr = std::shared_ptr<ReferralsEventsTracking>;
    virtual ~ReferralsEventsTracking() noexcept = default;
    virtual void track(const ReferralsTrackingEvent& event) = 0;
};

/// Hands each refer-a-friend hit to every handler, in order.
class ReferralsEventsTracker final : public ReferralsEventsTracking {
public:
    explicit ReferralsEventsTracker(std::vector<AnalyticsTrackable::Ptr> eventHandlers_)
        : eventHandlers(std::move(eventHandlers_)) {}
    void track(const ReferralsTrackingEvent& event) override {
        for (const auto& handler : eventHandlers)
            handler->sendEvent(event.category(), event.action, event.label, {}, {});
    }
    const std::vector<AnalyticsTrackable::Ptr> eventHandlers;
};

}  // namespace zelk::app
