/*
 * Sends log messages to loggers made for the main bundle, giving each a level, a fixed label
 * naming the method, and a line number from this file. Debug messages go through the core's logger
 * instead.
 */
#include "ZelkVPN/base/AppLogger.h"

#include "ZelkAppCore/api/CoreLogger.h"

namespace zelk::app {

namespace {

logger::Logger::Ptr makeApplicationLogger() { return std::make_shared<logger::Logger>(platform::Bundle::main()); }

}  // namespace

const logger::Logger::Ptr& applicationLogger() {
    // Initialised by the first call alone, even when several threads arrive together, so later
    // callers share the same pointer.
    static const logger::Logger::Ptr logger = makeApplicationLogger();
    return logger;
}

AppLogger::AppLogger() : logger_(makeApplicationLogger()) {}

// No crash reporter takes breadcrumbs in this application.
void AppLogger::verbose(const std::string& message) {
    logger_->log(platform::LogFlag::verbose, message, "verbose(message:)", __LINE__);
}
void AppLogger::debug(const std::string& message) { core::coreLogger()->debug(message); }
void AppLogger::info(const std::string& message) {
    logger_->log(platform::LogFlag::info, message, "info(message:)", __LINE__);
}
void AppLogger::warning(const std::string& message) {
    logger_->log(platform::LogFlag::warning, message, "warning(message:)", __LINE__);
}
void AppLogger::error(const std::string& message) {
    logger_->log(platform::LogFlag::error, message, "error(message:)", __LINE__);
}

}  // namespace zelk::app
