#pragma once

#include "ZelkAppCore/api/LoggerDescriber.h"

namespace zelk::core {

/// The logger the database layer writes to where it was handed none, and for the
/// messages that always go to the core's own logger. Until one is set, messages are dropped.
LoggerDescriber::Ptr databaseDefaultLogger();
void setDatabaseDefaultLogger(LoggerDescriber::Ptr logger);

}  // namespace zelk::core
