#pragma once

#include <memory>
#include <string>

#include "ZelkAppCore/api/LoggerDescriber.h"
#include "ZelkLogger/Logger.h"

namespace zelk::app {

/// The application's logger: one for the process, for the application bundle,
/// with the logging service's default levels, made on first use.
const logger::Logger::Ptr& applicationLogger();

/// The application's logger in the form the core takes it.
class AppLogger final : public core::LoggerDescriber {
public:
    using Ptr = std::shared_ptr<AppLogger>;

    AppLogger();

    void verbose(const std::string& message) override;
    /// Through the core's own logger.
    void debug(const std::string& message) override;
    void info(const std::string& message) override;
    void warning(const std::string& message) override;
    void error(const std::string& message) override;

    const logger::Logger::Ptr& logger() const { return logger_; }

private:
    logger::Logger::Ptr logger_;
};

}  // namespace zelk::app
