#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>

namespace zelk::platform {

/// The kind of one message; a message carries exactly one flag.
enum class LogFlag : std::size_t {
    error = 1,
    warning = 2,
    info = 4,
    debug = 8,
    verbose = 16,
};

/// A bit mask of flags: a message passes a level when (level AND flag) is not zero.
enum class LogLevel : std::size_t {
    off = 0,
    error = 1,
    warning = 3,
    info = 7,
    debug = 15,
    verbose = 31,
    all = std::numeric_limits<std::size_t>::max(),
};

constexpr bool passes(LogLevel level, LogFlag flag) {
    return (static_cast<std::size_t>(level) & static_cast<std::size_t>(flag)) != 0;
}

/// Any value attached to a message as its tag. Copies share the one object.
/// Two tags are equal when they hold the very same object, or values of the
/// same equality-comparable type that compare equal.
class LogTag {
public:
    template <class T>
    explicit LogTag(T value)
        : object_(std::make_shared<const T>(std::move(value))), type_(&typeid(T)), equal_(equalFunction<T>()) {}

    const std::type_info& type() const { return *type_; }
    /// The value when it is of type T, otherwise nullptr.
    template <class T>
    const T* get() const {
        return *type_ == typeid(T) ? static_cast<const T*>(object_.get()) : nullptr;
    }

    bool operator==(const LogTag& other) const {
        if (object_ == other.object_) return true;
        return equal_ && other.equal_ && *type_ == *other.type_ && equal_(object_.get(), other.object_.get());
    }

private:
    using Equal = bool (*)(const void*, const void*);
    template <class T>
    static Equal equalFunction() {
        if constexpr (std::equality_comparable<T>) {
            return [](const void* a, const void* b) { return *static_cast<const T*>(a) == *static_cast<const T*>(b); };
        } else {
            return nullptr;
        }
    }

    std::shared_ptr<const void> object_;
    const std::type_info* type_;
    Equal equal_;
};

/// One message on its way to the loggers. The thread id, thread name and
/// dispatch-queue label are those of the thread that makes the message.
class LogMessage {
public:
    using Clock = std::chrono::system_clock;

    /// A message without a timestamp is stamped with the dispatch clock's current date.
    LogMessage(std::string message, LogLevel level, LogFlag flag, std::int64_t context, std::string file,
               std::optional<std::string> function, std::size_t line, std::optional<LogTag> tag = std::nullopt,
               std::optional<Clock::time_point> timestamp = std::nullopt);
    virtual ~LogMessage() noexcept = default;
    LogMessage(const LogMessage&) = default;
    LogMessage& operator=(const LogMessage&) = delete;

    const std::string& message() const { return message_; }
    LogLevel level() const { return level_; }
    LogFlag flag() const { return flag_; }
    std::int64_t context() const { return context_; }
    const std::string& file() const { return file_; }
    const std::optional<std::string>& function() const { return function_; }
    std::size_t line() const { return line_; }
    const std::optional<LogTag>& tag() const { return tag_; }
    Clock::time_point timestamp() const { return timestamp_; }
    /// Kernel thread id of the making thread.
    std::uint64_t threadID() const { return threadID_; }
    const std::string& threadName() const { return threadName_; }
    /// Label of the dispatch queue whose work made the message (the main label on
    /// the main thread, empty on a thread that runs no queue).
    const std::string& queueLabel() const { return queueLabel_; }

private:
    std::string message_;
    LogLevel level_;
    LogFlag flag_;
    std::int64_t context_;
    std::string file_;
    std::optional<std::string> function_;
    std::size_t line_;
    std::optional<LogTag> tag_;
    Clock::time_point timestamp_;
    std::uint64_t threadID_;
    std::string threadName_;
    std::string queueLabel_;
};

}  // namespace zelk::platform
