#pragma once

#include <fmt/format.h>

#include <chrono>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <source_location>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

#include "ZelkLogger/ZelkDDLogProxy.h"
#include "platform/bundle/Bundle.h"
#include "platform/logging/LogMessage.h"

namespace zelk::logger {

/// This library's own bundle ("com.zelkvpn.ZelkLogger").
const platform::Bundle::Ptr& bundle();

/// The name of a level: "Off", "Error", "Warning", "Info", "Debug", "Verbose", "All"
/// (any other value as its number).
std::string description(platform::LogLevel level);

/// The levels of one bundle.
struct LoggerConfiguration {
    platform::LogLevel fileLogLevel;
    platform::LogLevel consoleLogLevel;
    bool operator==(const LoggerConfiguration&) const = default;
};

/// The process-wide table of bundles' levels. Safe to use from any thread.
class BundleLogConfigurations {
public:
    /// The bundle's entry; without one, the defaults as they are now (nothing is stored).
    LoggerConfiguration operator[](const platform::Bundle::Ptr& bundle) const;
    /// Stores the bundle's entry. A change is reported through `Logger::logger()`
    /// on the dispatch queue the caller runs on (none when it runs on no queue).
    void set(const platform::Bundle::Ptr& bundle, const LoggerConfiguration& configuration);
    bool contains(const platform::Bundle::Ptr& bundle) const;
};

BundleLogConfigurations& bundleLogConfigurations();

/// The optional arguments of a log call.
struct LogOptions {
    std::int64_t context = 0;
    std::optional<platform::LogTag> tag;
    /// None: stamped with the current time.
    std::optional<std::chrono::system_clock::time_point> timestamp;
    /// True: returns at once and the line is written in the background.
    /// False: returns once the line is written.
    bool async = true;
};

/// A value that can be logged: text, anything fmt can format, anything with operator<<.
template <class T>
concept LogDescribable = std::is_convertible_v<const T&, std::string_view> || fmt::is_formattable<T>::value ||
    requires(std::ostream& out, const T& value) {
    out << value;
};

namespace detail {
template <class T>
std::string describe(const T& value) {
    if constexpr (std::is_pointer_v<T> && std::is_convertible_v<T, const char*>) {
        return value ? std::string(value) : std::string("(null)");
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        return std::string(std::string_view(value));
    } else if constexpr (fmt::is_formattable<T>::value) {
        return fmt::format("{}", value);
    } else {
        std::ostringstream out;
        out << value;
        return std::move(out).str();
    }
}
}  // namespace detail

/// Levelled logging for one bundle into the log files of the process's main bundle.
///
///     auto log = std::make_shared<zelk::logger::Logger>(myFrameworkBundle());
///     log->info("Started");
///     log->error(fmt::format("Request failed: {}", code));
///     log->debug(42, {.async = false});
///
/// The calling function's signature text and line go along with every message.
class Logger {
public:
    using Ptr = std::shared_ptr<Logger>;

    /// Log files bear the main bundle's name followed by `fileNameSuffix`. Levels
    /// other than the current defaults are stored as the bundle's entry.
    explicit Logger(platform::Bundle::Ptr bundle, std::string fileNameSuffix = {},
                    platform::LogLevel fileLogLevel = defaultFileZelkLogLevel(),
                    platform::LogLevel consoleLogLevel = defaultConsoleZelkLogLevel());
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    template <LogDescribable M>
    void error(const M& message, LogOptions options = {},
               std::source_location location = std::source_location::current()) const {
        logValue(platform::LogFlag::error, message, std::move(options), location);
    }
    template <LogDescribable M>
    void warning(const M& message, LogOptions options = {},
                 std::source_location location = std::source_location::current()) const {
        logValue(platform::LogFlag::warning, message, std::move(options), location);
    }
    template <LogDescribable M>
    void info(const M& message, LogOptions options = {},
              std::source_location location = std::source_location::current()) const {
        logValue(platform::LogFlag::info, message, std::move(options), location);
    }
    template <LogDescribable M>
    void debug(const M& message, LogOptions options = {},
               std::source_location location = std::source_location::current()) const {
        logValue(platform::LogFlag::debug, message, std::move(options), location);
    }
    template <LogDescribable M>
    void verbose(const M& message, LogOptions options = {},
                 std::source_location location = std::source_location::current()) const {
        logValue(platform::LogFlag::verbose, message, std::move(options), location);
    }

    /// Logs with an explicit function text and line; dropped unless the bundle's
    /// file level lets the flag through.
    void log(platform::LogFlag flag, std::string message, std::string function, std::size_t line,
             LogOptions options = {}) const;
    /// Whether the bundle's file level lets messages of this flag through now.
    bool isLogging(platform::LogFlag flag) const;

    const platform::Bundle::Ptr& bundle() const { return bundle_; }
    const ZelkDDLogProxyProtocol::Ptr& proxy() const { return proxy_; }

    /// The bundle's entry (the defaults when it has none).
    LoggerConfiguration configuration() const;
    /// Stores the bundle's entry and reports a change (see BundleLogConfigurations::set).
    void setConfiguration(const LoggerConfiguration& configuration);

    /// The library's shared logger, made on first use for this library's bundle.
    static Ptr logger();
    static void setLogger(Ptr logger);

    /// The current log file of the main bundle's Logs directory (picked or created
    /// on first use); empty when none can be opened.
    static std::filesystem::path currentLogFileURL();

    static platform::LogLevel defaultFileZelkLogLevel();
    static platform::LogLevel defaultConsoleZelkLogLevel();
    /// Stores the default; a change is logged through `logger()` at once.
    static void setDefaultFileZelkLogLevel(platform::LogLevel level);
    static void setDefaultConsoleZelkLogLevel(platform::LogLevel level);

private:
    template <class M>
    void logValue(platform::LogFlag flag, const M& message, LogOptions options,
                  const std::source_location& location) const {
        if (!isLogging(flag)) return;
        emit(flag, detail::describe(message), location.function_name(), location.line(), std::move(options));
    }
    void emit(platform::LogFlag flag, std::string message, std::string function, std::size_t line,
              LogOptions options) const;
    void logStartHeader() const;

    platform::Bundle::Ptr bundle_;
    ZelkDDLogProxyProtocol::Ptr proxy_;
};

}  // namespace zelk::logger
