/*
 * Makes the core's logger on the first call, and forwards each LoggerDescriber level to the
 * wrapped Logger with the matching flag.
 */
#include "ZelkAppCore/api/CoreLogger.h"

#include "ZelkAppCore/api/CoreBundle.h"

namespace zelk::core {

// The default levels are read during the first call, so defaults meant for this logger have to be
// set before anything uses it.
const logger::Logger::Ptr& coreLogger() {
    // Kept past static destruction: services may log while the process ends.
    static const auto* instance = new logger::Logger::Ptr(std::make_shared<logger::Logger>(
        bundle(), "", logger::Logger::defaultFileZelkLogLevel(), logger::Logger::defaultConsoleZelkLogLevel()));
    return *instance;
}

// In all five methods the line number is the adapter's own, so the message itself must say which
// service is speaking.
void LoggerDescriberAdapter::verbose(const std::string& message) {
    logger_->log(platform::LogFlag::verbose, message, "verbose(message:)", __LINE__);
}

void LoggerDescriberAdapter::debug(const std::string& message) {
    logger_->log(platform::LogFlag::debug, message, "debug(message:)", __LINE__);
}

void LoggerDescriberAdapter::info(const std::string& message) {
    logger_->log(platform::LogFlag::info, message, "info(message:)", __LINE__);
}

void LoggerDescriberAdapter::warning(const std::string& message) {
    logger_->log(platform::LogFlag::warning, message, "warning(message:)", __LINE__);
}

void LoggerDescriberAdapter::error(const std::string& message) {
    logger_->log(platform::LogFlag::error, message, "error(message:)", __LINE__);
}

}  // namespace zelk::core
