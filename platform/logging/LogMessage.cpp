/*
 * Builds a message from its arguments and from the thread that makes it. Thread id, thread name
 * and queue label are read in the constructor, because the loggers run later on the background
 * writer, where the same calls would describe the writer instead.
 */
#include "platform/logging/LogMessage.h"

#include <sys/prctl.h>
#include <unistd.h>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"

namespace zelk::platform {

namespace {

std::uint64_t currentThreadID() {
    thread_local const std::uint64_t tid = static_cast<std::uint64_t>(::gettid());
    return tid;
}

std::string currentThreadName() {
    // Asked every time: threads may name themselves after they started.
    char name[17] = {};
    // The kernel writes at most 16 bytes, terminator included, so the zeroed 17-byte array ends in
    // a null. A failed call gives an empty name.
    if (::prctl(PR_GET_NAME, name) != 0) return {};
    return name;
}

}  // namespace

LogMessage::LogMessage(std::string message, LogLevel level, LogFlag flag, std::int64_t context, std::string file,
                       std::optional<std::string> function, std::size_t line, std::optional<LogTag> tag,
                       std::optional<Clock::time_point> timestamp)
    : message_(std::move(message)),
      level_(level),
      flag_(flag),
      context_(context),
      file_(std::move(file)),
      function_(std::move(function)),
      line_(line),
      tag_(std::move(tag)),
      timestamp_(timestamp ? *timestamp : DispatchClock::current()->date()),
      threadID_(currentThreadID()),
      threadName_(currentThreadName()),
      queueLabel_(DispatchQueue::currentLabel()) {}

}  // namespace zelk::platform
