#include "ZelkAppCore/database/DatabaseDefaultLogger.h"

#include <mutex>

#include "ZelkAppCore/api/CoreLogger.h"

namespace zelk::core {

namespace {

std::mutex gMutex;
LoggerDescriber::Ptr& slot() {
    // Kept past static destruction, like the core's logger behind it.
    static auto* logger = new LoggerDescriber::Ptr;
    return *logger;
}

}  // namespace

LoggerDescriber::Ptr databaseDefaultLogger() {
    std::lock_guard lock(gMutex);
    auto& logger = slot();
    if (!logger) logger = asLoggerDescriber(coreLogger());
    return logger;
}

void setDatabaseDefaultLogger(LoggerDescriber::Ptr logger) {
    std::lock_guard lock(gMutex);
    slot() = std::move(logger);
}

}  // namespace zelk::core
