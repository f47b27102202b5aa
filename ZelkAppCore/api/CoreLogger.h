#pragma once

#include <string>

#include "ZelkAppCore/api/LoggerDescriber.h"
#include "ZelkLogger/Logger.h"

namespace zelk::core {

/// The core framework's own logger: made on first use for the core's bundle
/// with the current default levels, never replaced.
const logger::Logger::Ptr& coreLogger();

/// A Logger seen as a LoggerDescriber, so the application can hand its own
/// logger to the core's services. Each message goes to the Logger operation of
/// the same level, written asynchronously, with this adapter's method name
/// ("verbose(message:)", ...) and line as its function text.
class LoggerDescriberAdapter final : public LoggerDescriber {
public:
    explicit LoggerDescriberAdapter(logger::Logger::Ptr logger) : logger_(std::move(logger)) {}

    void verbose(const std::string& message) override;
    void debug(const std::string& message) override;
    void info(const std::string& message) override;
    void warning(const std::string& message) override;
    void error(const std::string& message) override;

    const logger::Logger::Ptr& logger() const { return logger_; }

private:
    logger::Logger::Ptr logger_;
};

/// The adapter of a Logger.
inline LoggerDescriber::Ptr asLoggerDescriber(logger::Logger::Ptr logger) {
    return std::make_shared<LoggerDescriberAdapter>(std::move(logger));
}

}  // namespace zelk::core
