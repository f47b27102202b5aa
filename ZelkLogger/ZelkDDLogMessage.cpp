/*
 * Extends the platform's log message with the bundle of the logger that made it. The constructor
 * derives the level from the flag and hands the remaining fields to the base class, and equality
 * reads them back through the base accessors.
 */
#include "ZelkLogger/ZelkDDLogMessage.h"

namespace zelk::logger {

using platform::LogFlag;
using platform::LogLevel;

// The empty string handed to the base is the file, so a formatter that shows file and line prints
// a bare "[7]" for such a message.
ZelkDDLogMessage::ZelkDDLogMessage(std::string message, LogFlag flag, std::int64_t context, std::string function,
                                   std::size_t line, std::optional<platform::LogTag> tag,
                                   std::optional<std::chrono::system_clock::time_point> timestamp,
                                   platform::Bundle::Ptr bundle)
    : LogMessage(std::move(message), levelFor(flag), flag, context, std::string(), std::move(function), line,
                 std::move(tag), timestamp),
      bundle_(std::move(bundle)) {}

LogLevel ZelkDDLogMessage::levelFor(LogFlag flag) {
    switch (flag) {
        case LogFlag::error: return LogLevel::error;
        case LogFlag::warning: return LogLevel::warning;
        case LogFlag::info: return LogLevel::info;
        case LogFlag::debug: return LogLevel::debug;
        case LogFlag::verbose: return LogLevel::verbose;
    }
    // A flag that matches none of the cases still yields a level, so construction never fails over
    // it.
    return LogLevel::all;
}

bool ZelkDDLogMessage::operator==(const ZelkDDLogMessage& other) const {
    if (this == &other) return true;
    // Thread id, thread name and queue label count too, so otherwise equal messages from two
    // threads differ.
    return tag() == other.tag() && message() == other.message() && flag() == other.flag() && level() == other.level() &&
           context() == other.context() && file() == other.file() && function() == other.function() &&
           line() == other.line() && timestamp() == other.timestamp() &&
           platform::BundleEqual{}(bundle_, other.bundle_) && threadID() == other.threadID() &&
           threadName() == other.threadName() && queueLabel() == other.queueLabel();
}

}  // namespace zelk::logger
