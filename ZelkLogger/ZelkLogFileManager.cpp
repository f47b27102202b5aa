/*
 * Decides where a bundle's log files live, what a new one is called and which existing names count
 * as log files. Naming and recognition both start from the bundle's display name, with "Unknown"
 * as fallback, and share one date format, so a change to either side must be matched in the other.
 */
#include "ZelkLogger/ZelkLogFileManager.h"

#include <cctype>

#include "ZelkLogger/ZelkLogFormatter.h"
#include "platform/bundle/UserDirectories.h"
#include "platform/dispatch/Clock.h"

namespace zelk::logger {

namespace fs = std::filesystem;

namespace {

bool isAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

/// Whether `name` holds, anywhere, the date format with every letter standing for one digit.
bool containsDateOfFormat(const std::string& name, const std::string& format) {
    if (format.size() > name.size()) return false;
    // The date may start at any offset: in "LoggerTests 2024-03-05 14-07-09-123.log" (39
    // characters) the 23-character format is tried from 0 and fits at 12.
    for (std::size_t start = 0; start + format.size() <= name.size(); ++start) {
        bool matches = true;
        for (std::size_t k = 0; k < format.size() && matches; ++k) {
            // The cast matters because std::isdigit is undefined for negative char values, which
            // non-ASCII bytes can give.
            const char c = name[start + k];
            matches = isAsciiLetter(format[k]) ? std::isdigit(static_cast<unsigned char>(c)) != 0 : c == format[k];
        }
        if (matches) return true;
    }
    return false;
}

}  // namespace

fs::path ZelkLogFileManager::appLogsDirectory() {
    // Without a home there is no folder of the user's own: no log files, rather
    // than files in a folder that other users share.
    const auto caches = platform::userCacheDirectory();
    if (!caches) return {};
    const std::string identifier = platform::Bundle::main()->bundleIdentifier();
    fs::path directory = *caches;
    // This is a plain substring search over the whole caches path, so the identifier may sit in
    // any folder of it.
    if (identifier.empty() || caches->string().find(identifier) == std::string::npos) directory /= identifier;
    return directory / "Logs";
}

ZelkLogFileManager::ZelkLogFileManager(platform::Bundle::Ptr bundle, std::string logFileNameSuffix)
    : DefaultLogFileManager(appLogsDirectory()),
      bundle_(std::move(bundle)),
      logFileNameSuffix_(std::move(logFileNameSuffix)) {}

std::string ZelkLogFileManager::newLogFileName() const {
    std::string name = displayName(bundle_).value_or("Unknown");
    name += ' ';
    name += logFileNameSuffix_;
    // No space separates suffix and date: "OVPN" gives "LoggerTests OVPN2024-03-05
    // 14-07-09-123.log".
    name += cachedDateFormatter(dateFormat_).string(platform::DispatchClock::current()->date());
    name += ".log";
    return name;
}

bool ZelkLogFileManager::isLogFile(const std::string& fileName) const {
    const std::string prefix = displayName(bundle_).value_or("Unknown");
    if (!fileName.starts_with(prefix)) return false;
    // With an empty suffix this check is skipped, so such a manager also accepts the bundle's
    // suffixed files.
    if (!logFileNameSuffix_.empty() && fileName.find(logFileNameSuffix_) == std::string::npos) return false;
    return containsDateOfFormat(fileName, dateFormat_);
}

}  // namespace zelk::logger
