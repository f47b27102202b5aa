#pragma once

#include <memory>
#include <string>

namespace zelk::core {

/// The core's logging interface: the services of the core take one from their
/// creator and write their messages through it at the level named.
class LoggerDescriber {
public:
    using Ptr = std::shared_ptr<LoggerDescriber>;
    virtual ~LoggerDescriber() noexcept = default;

    virtual void verbose(const std::string& message) = 0;
    virtual void debug(const std::string& message) = 0;
    virtual void info(const std::string& message) = 0;
    virtual void warning(const std::string& message) = 0;
    virtual void error(const std::string& message) = 0;
};

}  // namespace zelk::core
