#include "ZelkLogger/ZelkLogFileManager.h"

#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <vector>

#include "ZelkLogger/ZelkLogFormatter.h"
#include "platform/dispatch/Clock.h"

namespace zelk::logger {

namespace fs = std::filesystem;

namespace {

fs::path homeDirectory() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* result = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result && result->pw_dir) {
        return result->pw_dir;
    }
    return "/tmp";
}

fs::path userCachesDirectory() {
    // Relative values are ignored, as the XDG base-directory rules say.
    if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache == '/') return cache;
    return homeDirectory() / ".cache";
}

bool isAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

/// Whether `name` holds, anywhere, the date format with every letter standing for one digit.
bool containsDateOfFormat(const std::string& name, const std::string& format) {
    if (format.size() > name.size()) return false;
    for (std::size_t start = 0; start + format.size() <= name.size(); ++start) {
        bool matches = true;
        for (std::size_t k = 0; k < format.size() && matches; ++k) {
            const char c = name[start + k];
            matches = isAsciiLetter(format[k]) ? std::isdigit(static_cast<unsigned char>(c)) != 0 : c == format[k];
        }
        if (matches) return true;
    }
    return false;
}

}  // namespace

fs::path ZelkLogFileManager::appLogsDirectory() {
    const fs::path caches = userCachesDirectory();
    const std::string identifier = platform::Bundle::main()->bundleIdentifier();
    fs::path directory = caches;
    if (identifier.empty() || caches.string().find(identifier) == std::string::npos) directory /= identifier;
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
    name += cachedDateFormatter(dateFormat_).string(platform::DispatchClock::current()->date());
    name += ".log";
    return name;
}

bool ZelkLogFileManager::isLogFile(const std::string& fileName) const {
    const std::string prefix = displayName(bundle_).value_or("Unknown");
    if (!fileName.starts_with(prefix)) return false;
    if (!logFileNameSuffix_.empty() && fileName.find(logFileNameSuffix_) == std::string::npos) return false;
    return containsDateOfFormat(fileName, dateFormat_);
}

}  // namespace zelk::logger
