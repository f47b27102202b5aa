#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/logging/LogMessage.h"

namespace zelk::platform {

/// Turns a message into the text of one line.
class LogFormatter {
public:
    using Ptr = std::shared_ptr<LogFormatter>;
    virtual ~LogFormatter() noexcept = default;
    /// The line's text (without the line feed), or none to drop the message.
    /// Called on the background writer.
    virtual std::optional<std::string> formatLogMessage(const LogMessage& message) = 0;
};

/// Something that writes messages somewhere. Its operations are called on the
/// background writer, one message at a time, in the order the messages were logged.
class AbstractLogger {
public:
    using Ptr = std::shared_ptr<AbstractLogger>;
    virtual ~AbstractLogger() noexcept = default;

    /// Takes one message (it may keep the text buffered until flush()).
    virtual void logMessage(const LogMessage& message) = 0;
    /// Writes out whatever logMessage kept buffered.
    virtual void flush() {}

    void setLogFormatter(LogFormatter::Ptr formatter);
    LogFormatter::Ptr logFormatter() const;

private:
    mutable std::mutex formatterMutex_;
    LogFormatter::Ptr formatter_;
};

/// A log object: loggers are added to it with a level; every message it is
/// handed goes to each logger whose level it passes. Messages of every log
/// object of the process are written in order by one background writer.
/// Destroying a log object, and ending the process, waits until every message
/// handed over before is written.
class Log {
public:
    using Ptr = std::shared_ptr<Log>;
    Log();
    ~Log() noexcept;
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;

    void addLogger(AbstractLogger::Ptr logger, LogLevel level);

    /// Hands the message to the loggers. Asynchronous: returns at once and the
    /// writer writes it later. Synchronous: returns once the loggers have written it.
    void log(bool asynchronous, std::shared_ptr<const LogMessage> message);

    /// Waits until every message handed to this log object so far is written.
    void flush();

private:
    struct Entry {
        AbstractLogger::Ptr logger;
        LogLevel level;
    };
    std::mutex mutex_;
    std::vector<Entry> loggers_;
    std::atomic<std::uint64_t> lastSequence_{0};
};

}  // namespace zelk::platform
