#pragma once

#include <cstdint>

#include "ZelkAppCore/api/LoggerDescriber.h"
#include "platform/objectstore/ObjectStore.h"

namespace zelk::core {

/// The steps that bring a store file of an older schema version to the current one.
class RealmMigrations {
public:
    RealmMigrations() = delete;

    /// Runs inside the opening of a file whose schema version is below the current one.
    static void migrate(platform::Migration& migration, std::uint64_t oldSchemaVersion, std::uint64_t newSchemaVersion,
                        const LoggerDescriber::Ptr& logger);
};

}  // namespace zelk::core
