/*
 * Decides which messages of a bundle get logged and hands those that pass to a proxy writing the
 * main bundle's log files. Levels live in one process-wide table with two defaults, not in the
 * loggers, so loggers of the same bundle share them and a change applies from the next message.
 * Changes of level and the start of new loggers are themselves logged through a shared logger,
 * created on demand. The table's lock and the shared logger's lock are both non-recursive, which
 * dictates where those reports may be made.
 */
#include "ZelkLogger/Logger.h"

#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "ZelkLogger/ZelkLogFormatter.h"
#include "platform/dispatch/DispatchQueue.h"

#ifndef ZELK_LOGGER_VERSION
// Fallback for builds that define no version; it becomes the short version of the library's own
// bundle.
#define ZELK_LOGGER_VERSION "0"
#endif

namespace zelk::logger {

using platform::Bundle;
using platform::DispatchQueue;
using platform::LogFlag;
using platform::LogLevel;

namespace {

/// The levels table and the two defaults, under one lock. Never destroyed, so
/// that logging during the process's exit still finds them.
struct LevelState {
    // Mutable so that readers holding a const reference can still take it shared.
    mutable std::shared_mutex mutex;
    LogLevel defaultFile = LogLevel::verbose;
    LogLevel defaultConsole = LogLevel::off;
    std::unordered_map<Bundle::Ptr, LoggerConfiguration, platform::BundleHash, platform::BundleEqual> entries;

    // The caller must hold the mutex, shared or exclusive. The result is a copy, so it stays valid
    // after the lock is released.
    LoggerConfiguration entryLocked(const Bundle::Ptr& bundle) const {
        auto it = entries.find(bundle);
        if (it != entries.end()) return it->second;
        return {defaultFile, defaultConsole};
    }
};

LevelState& levelState() {
    static auto* state = new LevelState;
    return *state;
}

// The logger is null until the first Logger::logger() call, and again after setLogger is given
// null.
struct SharedLogger {
    std::mutex mutex;
    Logger::Ptr logger;
};

SharedLogger& sharedLogger() {
    static auto* shared = new SharedLogger;
    return *shared;
}

constexpr const char* kReportFunction = "subscript(_:)";

}  // namespace

const Bundle::Ptr& bundle() {
    static const auto* own = new Bundle::Ptr(Bundle::make({
        .identifier = "com.zelkvpn.ZelkLogger",
        .name = "ZelkLogger",
        .shortVersion = ZELK_LOGGER_VERSION,
    }));
    return *own;
}

std::string description(LogLevel level) {
    switch (level) {
        case LogLevel::off: return "Off";
        case LogLevel::error: return "Error";
        case LogLevel::warning: return "Warning";
        case LogLevel::info: return "Info";
        case LogLevel::debug: return "Debug";
        case LogLevel::verbose: return "Verbose";
        case LogLevel::all: return "All";
    }
    return std::to_string(static_cast<std::size_t>(level));
}

// ---- BundleLogConfigurations ----

BundleLogConfigurations& bundleLogConfigurations() {
    static auto* table = new BundleLogConfigurations;
    return *table;
}

LoggerConfiguration BundleLogConfigurations::operator[](const Bundle::Ptr& bundle) const {
    const auto& state = levelState();
    std::shared_lock lock(state.mutex);
    return state.entryLocked(bundle);
}

bool BundleLogConfigurations::contains(const Bundle::Ptr& bundle) const {
    const auto& state = levelState();
    std::shared_lock lock(state.mutex);
    return state.entries.contains(bundle);
}

// An entry is stored even when it equals the defaults. From then on the bundle no longer follows
// changes of the defaults, though nothing is reported.
void BundleLogConfigurations::set(const Bundle::Ptr& bundle, const LoggerConfiguration& configuration) {
    auto& state = levelState();
    LoggerConfiguration old;
    {
        std::unique_lock lock(state.mutex);
        // Read under the same exclusive lock as the write, so no other change can slip in between
        // the old value and the new one.
        old = state.entryLocked(bundle);
        state.entries.insert_or_assign(bundle, configuration);
    }
    if (configuration == old) return;

    const std::string name = displayName(bundle).value_or("Unknown");
    auto queue = DispatchQueue::current();
    if (!queue) return;
    // Everything is captured by value because the job may run after this call has returned. The
    // lock is already released here, as logging reads the table again.
    queue->async([old, configuration, name] {
        constexpr const char* text = "{} log level for bundle \"{}\" was changed from \"{}\" to \"{}\"";
        const auto logger = Logger::logger();
        // Each level gets its own line, so changing both at once yields two messages.
        if (configuration.fileLogLevel != old.fileLogLevel) {
            logger->log(
                LogFlag::info,
                fmt::format(text, "File", name, description(old.fileLogLevel), description(configuration.fileLogLevel)),
                kReportFunction, std::source_location::current().line());
        }
        if (configuration.consoleLogLevel != old.consoleLogLevel) {
            logger->log(LogFlag::info,
                        fmt::format(text, "Console", name, description(old.consoleLogLevel),
                                    description(configuration.consoleLogLevel)),
                        kReportFunction, std::source_location::current().line());
        }
    });
}

// ---- Logger ----

Logger::Logger(Bundle::Ptr bundle, std::string fileNameSuffix, LogLevel fileLogLevel, LogLevel consoleLogLevel)
    : bundle_(std::move(bundle)) {
    // Checks the member, since the parameter has already been moved from.
    if (!bundle_) throw std::invalid_argument("Logger needs a bundle");
    // The files of every logger lie in the main bundle's directory and bear its name.
    auto fileManager = std::make_shared<ZelkLogFileManager>(Bundle::main(), std::move(fileNameSuffix));
    proxy_ = std::make_shared<ZelkDDLogProxy>(std::move(fileManager));

    // With both levels at their defaults the table is left alone, so an entry the bundle already
    // has stays in force.
    if (fileLogLevel != defaultFileZelkLogLevel() || consoleLogLevel != defaultConsoleZelkLogLevel()) {
        auto& table = bundleLogConfigurations();
        // Stores one level at a time, each step keeping the other level as the table has it. With
        // no entry and defaults verbose/off, asking for info/error stores info/off and then
        // info/error.
        table.set(bundle_, {fileLogLevel, table[bundle_].consoleLogLevel});
        table.set(bundle_, {table[bundle_].fileLogLevel, consoleLogLevel});
    }
    // Comes last because the header reads the file level from the table and the log file from the
    // proxy.
    logStartHeader();
}

// Builds the text now but logs it later through the shared logger, so the level of that logger's
// bundle decides whether it appears. The parts are joined by a newline and a tab, as in "New
// logger instance:", then "File log level: Verbose".
void Logger::logStartHeader() const {
    std::vector<std::string> lines{"New logger instance:"};
    if (bundle_->infoDictionary()) {
        std::string line;
        if (auto name = displayName(bundle_)) line += "Bundle: " + *name + ". ";
        if (auto version = bundle_->object("CFBundleShortVersionString")) line += "Version: " + *version + " ";
        if (auto build = bundle_->object("CFBundleVersion")) line += "Build: " + *build + " ";
        if (!line.empty()) lines.push_back(std::move(line));
    }
    lines.push_back("File log level: " + description(bundleLogConfigurations()[bundle_].fileLogLevel));
    if (bundle_->isMain()) {
        auto file = proxy_->currentLogFileInfo();
        lines.push_back("Log file: " + (file ? file->filePath.string() : std::string()));
    }

    auto queue = DispatchQueue::current();
    if (!queue) return;
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) text += "\n\t";
        text += lines[i];
    }
    // Logger::logger() may be constructing this very object with its mutex held, so calling it
    // directly here would lock that mutex twice. The job captures only the text, not this, and so
    // does not depend on the object's lifetime.
    queue->async([text = std::move(text)] { Logger::logger()->log(LogFlag::info, text, std::string(), 0); });
}

// Only the file level counts here; the console level has no say in whether a message is passed on.
bool Logger::isLogging(LogFlag flag) const {
    return platform::passes(bundleLogConfigurations()[bundle_].fileLogLevel, flag);
}

void Logger::log(LogFlag flag, std::string message, std::string function, std::size_t line, LogOptions options) const {
    if (!isLogging(flag)) return;
    emit(flag, std::move(message), std::move(function), line, std::move(options));
}

// Does no level check of its own, so callers must ask isLogging first. The header's templates do
// that before turning the value into text, which spares the formatting of dropped messages.
void Logger::emit(LogFlag flag, std::string message, std::string function, std::size_t line, LogOptions options) const {
    auto logMessage =
        std::make_shared<const ZelkDDLogMessage>(std::move(message), flag, options.context, std::move(function), line,
                                                 std::move(options.tag), options.timestamp, bundle_);
    proxy_->log(options.async, std::move(logMessage));
}

LoggerConfiguration Logger::configuration() const { return bundleLogConfigurations()[bundle_]; }

void Logger::setConfiguration(const LoggerConfiguration& configuration) {
    bundleLogConfigurations().set(bundle_, configuration);
}

Logger::Ptr Logger::logger() {
    auto& shared = sharedLogger();
    std::lock_guard lock(shared.mutex);
    // The namespace is spelled out because a bare bundle() would name the non-static member.
    // Construction happens under the lock, so concurrent first calls end up with the same logger.
    if (!shared.logger) shared.logger = std::make_shared<Logger>(logger::bundle());
    return shared.logger;
}

// Passing null empties the slot, and the next logger() call makes a new one. Callers still holding
// the earlier pointer keep that logger alive.
void Logger::setLogger(Ptr logger) {
    Ptr previous;
    auto& shared = sharedLogger();
    {
        std::lock_guard lock(shared.mutex);
        previous = std::move(shared.logger);
        shared.logger = std::move(logger);
    }
    // `previous` goes here, outside the lock: its destruction waits for its lines.
}

std::filesystem::path Logger::currentLogFileURL() {
    // Made once, for the main bundle with no suffix; it never logs anything itself.
    static auto* proxy = new std::shared_ptr<ZelkDDLogProxy>(
        std::make_shared<ZelkDDLogProxy>(std::make_shared<ZelkLogFileManager>(Bundle::main(), std::string())));
    // Asked anew on each call; only the proxy is kept between calls.
    auto file = (*proxy)->currentLogFileInfo();
    return file ? file->filePath : std::filesystem::path();
}

LogLevel Logger::defaultFileZelkLogLevel() {
    const auto& state = levelState();
    std::shared_lock lock(state.mutex);
    return state.defaultFile;
}

LogLevel Logger::defaultConsoleZelkLogLevel() {
    const auto& state = levelState();
    std::shared_lock lock(state.mutex);
    return state.defaultConsole;
}

namespace {

/// Stores one of the two defaults; a change is logged through `Logger::logger()` at once.
void setDefaultLevel(LogLevel LevelState::*field, LogLevel level, const char* what, const char* function,
                     std::uint_least32_t line) {
    auto& state = levelState();
    LogLevel old;
    {
        std::unique_lock lock(state.mutex);
        old = state.*field;
        state.*field = level;
    }
    // The lock must be released by now, because log() takes it again to read the level. The report
    // is judged by the levels after the change, so it may be filtered by the new default itself.
    if (old == level) return;
    Logger::logger()->log(LogFlag::info,
                          fmt::format("Default {} log level was changed from \"{}\" to \"{}\"", what, description(old),
                                      description(level)),
                          function, line);
}

}  // namespace

void Logger::setDefaultFileZelkLogLevel(LogLevel level) {
    // The location is taken here, not in the helper, so that the report carries this setter's
    // line.
    setDefaultLevel(&LevelState::defaultFile, level, "file", "defaultFileZelkLogLevel",
                    std::source_location::current().line());
}

void Logger::setDefaultConsoleZelkLogLevel(LogLevel level) {
    setDefaultLevel(&LevelState::defaultConsole, level, "console", "defaultConsoleZelkLogLevel",
                    std::source_location::current().line());
}

}  // namespace zelk::logger
