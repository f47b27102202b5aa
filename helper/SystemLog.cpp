/*
 * Sends each message to one process-wide sink, or to syslog while none is set; a mutex guards the
 * sink.
 */
#include "helper/SystemLog.h"

#include <syslog.h>
#include <unistd.h>

#include <mutex>

namespace zelk::helper {

namespace {

std::mutex gSinkMutex;
SystemLog::Sink gSink;

}  // namespace

void SystemLog::write(const std::string& message) {
    Sink sink;
    {
        std::lock_guard lock(gSinkMutex);
        // Copied so that the sink runs unlocked: one that itself calls setSink or write does not
        // deadlock.
        sink = gSink;
    }
    if (sink) {
        sink(message);
        return;
    }
    ::syslog(LOG_DAEMON | LOG_NOTICE, "%s", message.c_str());
}

void SystemLog::setSink(Sink sink) {
    std::lock_guard lock(gSinkMutex);
    gSink = std::move(sink);
}

SystemLog::Sink SystemLog::standardErrorSink() {
    return [](const std::string& message) {
        // Joined first, so text and newline go out in one write call.
        const std::string line = message + "\n";
        [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
    };
}

}  // namespace zelk::helper
