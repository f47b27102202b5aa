#pragma once

#include "ZelkAppCore/api/LoggerDescriber.h"

namespace zelk::core {

/// The core's default logger: the logger the database, account and server layers
/// write to where they were handed none, and for the messages that always go to
/// the core's own logger. It is the core's logger (coreLogger(), made on first use
/// for the core's bundle, writing into the main bundle's log files) in every
/// process, from the first message on.
LoggerDescriber::Ptr databaseDefaultLogger();
/// Tests only: replaces it; none puts the core's logger back.
void setDatabaseDefaultLogger(LoggerDescriber::Ptr logger);

}  // namespace zelk::core
