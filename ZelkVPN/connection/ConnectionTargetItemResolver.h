#pragma once

#include <optional>

#include "ZelkAppCore/api/LoggerDescriber.h"
#include "ZelkAppCore/connection/ConnectionTarget.h"
#include "ZelkAppCore/database/DBHelper.h"

namespace zelk::app {

/// The auto-connect target the user picked for the protocol in use
/// ("autoConnectOnLaunchConnectionTarget": protocol raw value to target primary key),
/// and the one-time conversion of the older per-protocol description ("connectOnLaunch").
class ConnectionTargetItemResolver {
public:
    explicit ConnectionTargetItemResolver(core::DBHelper::Ptr dbHelper_, core::LoggerDescriber::Ptr logger = nullptr)
        : dbHelper(std::move(dbHelper_)), logger_(std::move(logger)) {}

    /// The stored target of the current protocol; `quick` when there is none.
    std::optional<core::ConnectionTarget> resolveConnectionTarget() const;
    /// Converts "connectOnLaunch" into primary keys, once: nothing happens when the new
    /// dictionary is missing or already holds an entry.
    void migrateConnectOnLaunchTargets() const;

    const core::DBHelper::Ptr dbHelper;

private:
    core::ConnectionTarget migratedTarget(const std::optional<std::string>& type,
                                          const std::optional<std::string>& firstItem,
                                          const std::optional<std::string>& secondItem) const;
    std::optional<core::Country> country(const std::string& named) const;

    core::LoggerDescriber::Ptr logger_;
};

}  // namespace zelk::app
