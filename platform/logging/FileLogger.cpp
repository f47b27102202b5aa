/*
 * Collects formatted log lines in memory and appends them in batches to a log file that only the
 * current user can read or write. logMessage fills buffer_; a full buffer, flush or the destructor
 * hands it to writeBufferLocked, which checks the open file and, when that is gone or full, has
 * openCurrentFileLocked continue a recent file or create one. DefaultLogFileManager supplies the
 * names, the order and the limits, and deletes surplus files after a new one is made. Methods
 * ending in Locked expect the caller to hold mutex_. Without a usable file the lines go to
 * standard error.
 */
#include "platform/logging/FileLogger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string_view>
#include <system_error>

#include "platform/dispatch/Clock.h"
#include "platform/files/PrivateFiles.h"

namespace zelk::platform {

namespace fs = std::filesystem;

namespace {

// The buffer size, 65536 bytes, from which logMessage writes by itself; fewer bytes wait in memory
// for flush or the destructor.
constexpr std::size_t kWriteChunk = 64 * 1024;

/// The logs folder, held open: made (0700, and its missing parents) when absent and
/// tightened to 0700 when it is the user's own. -1, with `why`, when there is none:
/// no folder given, or a link, something else than a folder, another user's folder.
int openLogsDirectory(const fs::path& directory, std::string& why) {
    if (directory.empty()) {
        why = "no folder for it (the user has no home folder)";
        return -1;
    }
    std::error_code error;
    if (!ensurePrivateDirectory(directory, &error)) {
        why = directory.string() + ": " + error.message();
        return -1;
    }
    // Held open as checked: a folder swapped in since is not the one written to.
    const int fd = openPrivateDirectory(directory, &error);
    // The caller owns the returned descriptor and closes it.
    if (fd < 0) why = directory.string() + ": not a folder of this user's own";
    return fd;
}

// The mask 077 covers all group and other permissions: 0600 passes, while 0640 leaves 040 and is
// refused.
bool isPrivateFile(const struct stat& info) {
    return S_ISREG(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

/// Opens the entry `name` of the held folder for appending when it is a regular file
/// of the effective user that nobody else may read or write; -1 otherwise.
int openPrivateFile(int directory, const std::string& name, struct stat& info) {
    struct stat seen {};
    // Looked at before opening, without following a link, so that a pipe or device is not opened
    // at all.
    if (::fstatat(directory, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0 || !isPrivateFile(seen)) return -1;
    // O_NONBLOCK keeps the open from hanging should the entry have become a pipe since the check;
    // O_APPEND puts each write at the current end, even when two loggers share the file.
    const int fd = ::openat(directory, name.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    // Device and inode must match the first look, which shows that the opened file is the one that
    // was checked.
    if (::fstat(fd, &info) != 0 || !isPrivateFile(info) || info.st_dev != seen.st_dev || info.st_ino != seen.st_ino) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A write may take only part of the text: if 4 of 10 bytes go out, the next round sends the other
// 6. An interrupted write is repeated; another error ends the loop.
void writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

std::string processName() {
    std::string name = program_invocation_short_name ? program_invocation_short_name : "";
    return name.empty() ? "process" : name;
}

}  // namespace

// ---- DefaultLogFileManager ----

DefaultLogFileManager::DefaultLogFileManager(fs::path logsDirectory, Limits limits)
    : logsDirectory_(std::move(logsDirectory)), limits_(limits) {}

// Two calls in the same millisecond give the same name, a case openCurrentFileLocked handles. The
// fields have fixed widths, 42 ms becoming "-042", so names can be compared as text.
std::string DefaultLogFileManager::newLogFileName() const {
    const auto now = DispatchClock::current()->date();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    ::localtime_r(&seconds, &local);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%d--%H-%M-%S", &local);
    char millisText[8];
    // The remainder is negative for a clock before 1970: -500 becomes 500, which keeps the field
    // at three digits.
    std::snprintf(millisText, sizeof millisText, "-%03d", static_cast<int>(millis < 0 ? millis + 1000 : millis));
    return processName() + " " + date + millisText + ".log";
}

bool DefaultLogFileManager::isLogFile(const std::string& fileName) const {
    const std::string prefix = processName() + " ";
    // The 4 is the length of ".log". For a process "app", "app .log" has 8 characters, no more
    // than 4 + 4, and is refused because nothing stands between prefix and ending.
    return fileName.size() > prefix.size() + 4 && fileName.starts_with(prefix) && fileName.ends_with(".log");
}

// Compares the shape of the name by dropping the digits on both sides. For "app" this leaves "app
// -------.log", so "app notes.log" passes isLogFile but is not continued as a log.
bool DefaultLogFileManager::isOwnLogFile(const std::string& fileName) const {
    auto withoutDigits = [](std::string name) {
        std::erase_if(name, [](char c) { return c >= '0' && c <= '9'; });
        return name;
    };
    return withoutDigits(fileName) == withoutDigits(newLogFileName());
}

std::vector<fs::path> DefaultLogFileManager::sortedLogFilePaths() const {
    struct Found {
        fs::path path;
        fs::file_time_type written;
    };
    std::vector<Found> found;
    std::error_code ec;
    // The error_code forms do not throw: a folder that cannot be read gives an empty list, and an
    // error midway ends the list with what was found.
    for (fs::directory_iterator it(logsDirectory_, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code statError;
        // symlink_status looks at the entry itself, so a link to a regular file is left out.
        if (it->symlink_status(statError).type() != fs::file_type::regular) continue;
        const std::string name = it->path().filename().string();
        if (!isLogFile(name)) continue;
        const auto written = fs::last_write_time(it->path(), statError);
        if (statError) continue;
        found.push_back({it->path(), written});
    }
    // Newest first, which both deleteOldLogFiles and openCurrentFileLocked depend on; equal times
    // are settled by the later name.
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
        if (a.written != b.written) return a.written > b.written;
        return a.path.filename() > b.path.filename();
    });
    std::vector<fs::path> paths;
    paths.reserve(found.size());
    for (auto& file : found) paths.push_back(std::move(file.path));
    return paths;
}

void DefaultLogFileManager::deleteOldLogFiles() {
    const auto files = sortedLogFilePaths();
    // With a limit of 5 and 7 files, the entries at 5 and 6, the two oldest, are removed.
    for (std::size_t i = limits_.maximumNumberOfLogFiles; i < files.size(); ++i) {
        std::error_code ignored;
        fs::remove(files[i], ignored);
    }
}

// ---- FileLogger ----

FileLogger::FileLogger(LogFileManager::Ptr manager) : manager_(std::move(manager)) {}

FileLogger::~FileLogger() noexcept {
    std::lock_guard lock(mutex_);
    writeBufferLocked();
    closeLocked();
}

// May create a file although nothing has been written yet. Buffered lines are not written out
// first, and the path is empty when no file can be opened.
LogFileInfo FileLogger::currentLogFileInfo() {
    std::lock_guard lock(mutex_);
    if (!currentFileUsableLocked()) {
        closeLocked();
        openCurrentFileLocked();
    }
    return {path_};
}

void FileLogger::logMessage(const LogMessage& message) {
    std::optional<std::string> text;
    // Formatting happens before the lock is taken, so a slow formatter does not hold up other
    // threads. A formatter that returns no text drops the message.
    if (auto formatter = logFormatter()) {
        text = formatter->formatLogMessage(message);
    } else {
        text = message.message();
    }
    if (!text) return;
    std::lock_guard lock(mutex_);
    buffer_ += *text;
    buffer_ += '\n';
    if (buffer_.size() >= kWriteChunk) writeBufferLocked();
}

void FileLogger::flush() {
    std::lock_guard lock(mutex_);
    writeBufferLocked();
}

bool FileLogger::currentFileUsableLocked() const {
    if (fd_ < 0) return false;
    struct stat info {};
    if (::fstat(fd_, &info) != 0) return false;
    // Deleted under us, or full: the next line goes to the file chosen anew.
    return info.st_nlink > 0 && static_cast<std::uintmax_t>(info.st_size) < manager_->maximumFileSize();
}

// Callers run closeLocked first, since fd_ is overwritten here. On failure fd_ stays -1 and
// noFileReason_ says why.
bool FileLogger::openCurrentFileLocked() {
    const fs::path& directory = manager_->logsDirectory();
    const int folder = openLogsDirectory(directory, noFileReason_);
    if (folder < 0) return false;

    int fd = -1;
    std::string chosen;
    for (const auto& file : manager_->sortedLogFilePaths()) {
        const std::string name = file.filename().string();
        if (!manager_->isOwnLogFile(name)) continue;
        struct stat info {};
        fd = openPrivateFile(folder, name, info);
        if (fd < 0) continue;  // another user's, or open to others: never continued
        if (static_cast<std::uintmax_t>(info.st_size) < manager_->maximumFileSize()) {
            chosen = name;
        } else {
            ::close(fd);
            fd = -1;
        }
        // Only the newest own file that opens is considered: if it is full, a new one is made, and
        // older files with room left are not reopened.
        break;
    }
    bool created = false;
    if (fd < 0) {
        chosen = manager_->newLogFileName();
        // O_EXCL makes the call fail if the name exists, so `created` is true only for a file made
        // here.
        fd = ::openat(folder, chosen.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            created = true;
        } else if (errno == EEXIST) {
            // Made a moment ago by another file logger of this process.
            struct stat info {};
            fd = openPrivateFile(folder, chosen, info);
        }
        if (fd < 0) noFileReason_ = (directory / chosen).string() + ": cannot be made or is not this user's own";
    }
    ::close(folder);
    if (fd < 0) return false;
    fd_ = fd;
    path_ = directory / chosen;
    // Continuing a file does not raise their number, so clean-up is needed only after a creation;
    // the new file already counts towards the limit.
    if (created) manager_->deleteOldLogFiles();
    return true;
}

void FileLogger::closeLocked() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    path_.clear();
}

void FileLogger::writeBufferLocked() {
    // Without this a flush with nothing to write could create an empty file.
    if (buffer_.empty()) return;
    if (!currentFileUsableLocked()) {
        closeLocked();
        if (!openCurrentFileLocked()) {
            // fd_ is still -1 afterwards, so the next batch tries to open a file again.
            writeBufferToStandardErrorLocked(noFileReason_);
            return;
        }
    }
    writeAll(fd_, buffer_);
    buffer_.clear();
}

void FileLogger::writeBufferToStandardErrorLocked(const std::string& why) {
    // Shared by all loggers of the process, whose mutexes are separate, hence atomic. exchange
    // returns the old value, so just one caller sees false and prints the notice.
    static std::atomic<bool> told{false};
    if (!told.exchange(true)) writeAll(STDERR_FILENO, "No log file: " + why + "; the log goes to standard error\n");
    writeAll(STDERR_FILENO, buffer_);
    buffer_.clear();
}

}  // namespace zelk::platform
