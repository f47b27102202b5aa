#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ZelkVPN/analytics/Analytics.h"

namespace zelk::app::testing {

/// Writes each hit as "category/action", with "/label" and "=value" when given, and each
/// screen view as "screen <raw value>"; events reach it as the hit sender maps them.
class RecordingHits final : public AnalyticsTrackable {
public:
    /// One event hit as it was sent.
    struct Event {
        std::string category;
        std::string action;
        std::optional<std::string> label;
        std::optional<std::int64_t> value;
        Dimensions dimensions;
    };

    void track(const TrackingEvent& event) override { sendMapped(*this, event); }
    void sendEvent(const std::string& category, const std::string& action, const std::optional<std::string>& label,
                   std::optional<std::int64_t> value, const Dimensions& dimensions) override {
        hits.push_back(category + "/" + action + (label ? "/" + *label : "") +
                       (value ? "=" + std::to_string(*value) : ""));
        events.push_back({category, action, label, value, dimensions});
    }
    void trackScreen(AnalyticsScreen screen) override { hits.push_back("screen " + rawValue(screen)); }

    std::vector<std::string> hits;
    /// The event hits alone, in order.
    std::vector<Event> events;
};

}  // namespace zelk::app::testing
