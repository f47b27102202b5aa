#pragma once

#include <cstdint>

#include "ZelkAppCore/api/LoggerDescriber.h"
#include "platform/objectstore/ObjectStore.h"

namespace zelk::core {

/// The steps that bring a store file of an older schema version to the current one.
///
/// Twelve steps, each run for every old version below its threshold, in ascending
/// order. A step that meets a record it cannot read as expected (a property missing
/// or of another kind, a link that holds no record, an id that is not an integer)
/// skips or deletes that record and raises nothing of its own. Only a failing store
/// write, or two records of a type left with one primary key when the steps end,
/// makes the opening fail.
class RealmMigrations {
public:
    RealmMigrations() = delete;

    /// Runs inside the opening of a file whose schema version is below the current one.
    static void migrate(platform::Migration& migration, std::uint64_t oldSchemaVersion, std::uint64_t newSchemaVersion,
                        const LoggerDescriber::Ptr& logger);

    /// Runs step `number` (1 to 12) alone, whatever the file's version; nothing for another number.
    static void performStep(unsigned number, platform::Migration& migration);
};

}  // namespace zelk::core
