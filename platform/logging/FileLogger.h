#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/logging/Log.h"

namespace zelk::platform {

/// Names and recognises the log files in one logs directory and keeps their number bounded.
class LogFileManager {
public:
    using Ptr = std::shared_ptr<LogFileManager>;
    virtual ~LogFileManager() noexcept = default;

    virtual const std::filesystem::path& logsDirectory() const = 0;
    /// The file name for a new log file.
    virtual std::string newLogFileName() const = 0;
    /// Whether a file of the logs directory is one of this manager's log files.
    virtual bool isLogFile(const std::string& fileName) const = 0;
    /// Whether a log file is named the way this manager names new ones, its date
    /// aside: only such a file is written on. One that isLogFile recognises but
    /// another manager named (another suffix in the same directory) is not.
    virtual bool isOwnLogFile(const std::string& fileName) const = 0;
    /// A file at least this large is not written any more; a new one is started.
    virtual std::uintmax_t maximumFileSize() const = 0;
    /// The regular files of the logs directory that isLogFile recognises, most
    /// recently written first.
    virtual std::vector<std::filesystem::path> sortedLogFilePaths() const = 0;
    /// Deletes the oldest recognised files beyond the number the manager keeps.
    virtual void deleteOldLogFiles() = 0;
};

/// When a log file is full and how many log files are kept.
struct LogFileLimits {
    std::uintmax_t maximumFileSize = 1024 * 1024;
    std::size_t maximumNumberOfLogFiles = 5;
};

/// Log files named "<process name> <date>.log" in a given directory; files roll
/// at 1 MiB and the five most recent are kept unless other limits are given.
class DefaultLogFileManager : public LogFileManager {
public:
    using Limits = LogFileLimits;

    explicit DefaultLogFileManager(std::filesystem::path logsDirectory, Limits limits = {});

    const std::filesystem::path& logsDirectory() const override { return logsDirectory_; }
    std::string newLogFileName() const override;
    bool isLogFile(const std::string& fileName) const override;
    /// The name equals a new file's name once the digits of both are removed.
    bool isOwnLogFile(const std::string& fileName) const override;
    std::uintmax_t maximumFileSize() const override { return limits_.maximumFileSize; }
    std::vector<std::filesystem::path> sortedLogFilePaths() const override;
    void deleteOldLogFiles() override;

private:
    std::filesystem::path logsDirectory_;
    Limits limits_;
};

/// Information on the file a file logger writes.
struct LogFileInfo {
    std::filesystem::path filePath;
    std::string fileName() const { return filePath.filename().string(); }
};

/// Appends each message as one line (the formatter's text and a line feed) to
/// the current log file of its manager's directory. The current file is the most
/// recently written recognised file that the manager names its own (isOwnLogFile)
/// while it is below the size limit, otherwise a new file
/// named by the manager. Files are created with mode 0600 (directories 0700)
/// and opened for appending, so several file loggers can share one file.
///
/// Only the user's own files are written: the directory must be a folder of the
/// effective user (made 0700, or tightened to it), and a file is continued only
/// when it is a regular file of that user that nobody else may read or write;
/// another is passed over (never written, never named as the current file) and a
/// new file is made beside it. Without a usable directory (none given, a link, a
/// folder of another user) no file is written: the lines go to standard error.
class FileLogger final : public AbstractLogger {
public:
    explicit FileLogger(LogFileManager::Ptr manager);
    ~FileLogger() noexcept override;

    const LogFileManager::Ptr& logFileManager() const { return manager_; }

    /// The file being written; when none is open, it is picked or created now.
    /// The path is empty when no file can be opened.
    LogFileInfo currentLogFileInfo();

    void logMessage(const LogMessage& message) override;
    void flush() override;

private:
    bool openCurrentFileLocked();
    void closeLocked();
    /// Writes the buffered lines to standard error, saying once per process why.
    void writeBufferToStandardErrorLocked(const std::string& why);
    bool currentFileUsableLocked() const;
    void writeBufferLocked();

    LogFileManager::Ptr manager_;
    std::mutex mutex_;
    int fd_ = -1;
    std::filesystem::path path_;
    std::string buffer_;
    std::string noFileReason_;
};

}  // namespace zelk::platform
