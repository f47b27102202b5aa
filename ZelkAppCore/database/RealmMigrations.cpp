#include "ZelkAppCore/database/RealmMigrations.h"

namespace zelk::core {

void RealmMigrations::migrate(platform::Migration&, std::uint64_t, std::uint64_t, const LoggerDescriber::Ptr&) {}

}  // namespace zelk::core
