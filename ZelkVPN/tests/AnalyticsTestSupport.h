#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ZelkVPN/analytics/Analytics.h"

namespace zelk::app::testing {

/// Writes each hit as "category/action", with "/label" and "=value" when given,
/// and each screen view as "screen <name>".
class RecordingHits final : public AnalyticsTrackable {
public:
    void sendEvent(const std::string& category, const std::string& action, const std::optional<std::string>& label,
                   std::optional<std::int64_t> value, const Dimensions&) override {
        hits.push_back(category + "/" + action + (label ? "/" + *label : "") +
                       (value ? "=" + std::to_string(*value) : ""));
    }
    void trackScreen(const std::string& screen) override { hits.push_back("screen " + screen); }

    std::vector<std::string> hits;
};

}  // namespace zelk::app::testing
