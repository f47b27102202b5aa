#pragma once

#include <filesystem>
#include <string>

#include "platform/bundle/Bundle.h"
#include "platform/logging/FileLogger.h"

namespace zelk::logger {

/// Names the log files after a bundle ("<name> <suffix><date>.log") in the Logs
/// directory of the process's main bundle under the user's caches directory, and
/// recognises them there.
class ZelkLogFileManager final : public platform::DefaultLogFileManager {
public:
    ZelkLogFileManager(platform::Bundle::Ptr bundle, std::string logFileNameSuffix);

    const platform::Bundle::Ptr& bundle() const { return bundle_; }
    const std::string& dateFormat() const { return dateFormat_; }
    const std::string& logFileNameSuffix() const { return logFileNameSuffix_; }

    std::string newLogFileName() const override;
    /// Begins with the bundle's name, holds the suffix (when there is one) and a
    /// date of `dateFormat` anywhere; the extension is not looked at.
    bool isLogFile(const std::string& fileName) const override;

    /// `$XDG_CACHE_HOME` (or `~/.cache`), then the main bundle's identifier unless the
    /// caches directory already names it, then "Logs". Empty when the user has no
    /// home: no file is written then.
    static std::filesystem::path appLogsDirectory();

private:
    platform::Bundle::Ptr bundle_;
    std::string dateFormat_ = "yyyy-MM-dd HH-mm-ss-SSS";
    std::string logFileNameSuffix_;
};

}  // namespace zelk::logger
