#include "platform/logging/FileLogger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <system_error>

#include "platform/dispatch/Clock.h"

namespace zelk::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kWriteChunk = 64 * 1024;

/// Creates the directory and its missing parents with mode 0700.
void makeDirectories(const fs::path& directory) {
    fs::path partial;
    for (const auto& component : directory) {
        partial /= component;
        if (partial == partial.root_path() || partial.empty()) continue;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return;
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

std::string DefaultLogFileManager::newLogFileName() const {
    const auto now = DispatchClock::current()->date();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    ::localtime_r(&seconds, &local);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%d--%H-%M-%S", &local);
    char millisText[8];
    std::snprintf(millisText, sizeof millisText, "-%03d", static_cast<int>(millis < 0 ? millis + 1000 : millis));
    return processName() + " " + date + millisText + ".log";
}

bool DefaultLogFileManager::isLogFile(const std::string& fileName) const {
    const std::string prefix = processName() + " ";
    return fileName.size() > prefix.size() + 4 && fileName.starts_with(prefix) && fileName.ends_with(".log");
}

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
    for (fs::directory_iterator it(logsDirectory_, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code statError;
        if (it->symlink_status(statError).type() != fs::file_type::regular) continue;
        const std::string name = it->path().filename().string();
        if (!isLogFile(name)) continue;
        const auto written = fs::last_write_time(it->path(), statError);
        if (statError) continue;
        found.push_back({it->path(), written});
    }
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

bool FileLogger::openCurrentFileLocked() {
    const fs::path& directory = manager_->logsDirectory();
    makeDirectories(directory);

    fs::path chosen;
    bool created = false;
    const auto files = manager_->sortedLogFilePaths();
    const auto own = std::find_if(files.begin(), files.end(), [&](const fs::path& file) {
        return manager_->isOwnLogFile(file.filename().string());
    });
    if (own != files.end()) {
        std::error_code ec;
        const auto size = fs::file_size(*own, ec);
        if (!ec && size < manager_->maximumFileSize()) chosen = *own;
    }
    if (chosen.empty()) {
        chosen = directory / manager_->newLogFileName();
        created = true;
    }
    const int fd = ::open(chosen.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    fd_ = fd;
    path_ = std::move(chosen);
    if (created) manager_->deleteOldLogFiles();
    return true;
}

void FileLogger::closeLocked() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    path_.clear();
}

void FileLogger::writeBufferLocked() {
    if (buffer_.empty()) return;
    if (!currentFileUsableLocked()) {
        closeLocked();
        if (!openCurrentFileLocked()) {
            buffer_.clear();  // nowhere to write: the lines are dropped
            return;
        }
    }
    const char* data = buffer_.data();
    std::size_t left = buffer_.size();
    while (left > 0) {
        const ssize_t written = ::write(fd_, data, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            break;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    buffer_.clear();
}

}  // namespace zelk::platform
