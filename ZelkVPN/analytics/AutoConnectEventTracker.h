#pragma once

#include <optional>
#include <string>
#include <utility>

#include "ZelkAppCore/connection/ConnectionTarget.h"

namespace zelk::app {

/// The analytics action and label of the auto-connect target. Stateless.
struct AutoConnectEventTracker {
    using Parameters = std::pair<std::string, std::optional<std::string>>;

    /// Servers, cities and countries give "country" with the kind chosen; category
    /// targets give the category's name; the quick target gives "recommended" alone.
    static Parameters eventParameters(const core::ConnectionTarget& for_);
};

}  // namespace zelk::app
