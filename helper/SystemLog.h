#pragma once

#include <functional>
#include <string>

namespace zelk::helper {

/// The daemon's messages to the system log (syslog, facility daemon). A
/// daemon run directly can send them to standard error instead, and tests
/// can catch them; the text is the same everywhere.
class SystemLog {
public:
    using Sink = std::function<void(const std::string& message)>;

    /// Writes one message.
    static void write(const std::string& message);
    /// Replaces where messages go; an empty sink restores syslog.
    static void setSink(Sink sink);
    /// A sink that writes each message as one line to standard error.
    static Sink standardErrorSink();
};

}  // namespace zelk::helper
