/*
 * Creates, checks and tightens folders and files that must belong to the effective user alone.
 * Where a mode is changed, the entry is first held by an O_PATH descriptor, and its kind, owner
 * and mode are then handled through that descriptor, so a name swapped in between cannot redirect
 * the change. Opening a private folder follows the same idea with a readable descriptor, but only
 * checks.
 */
#include "platform/files/PrivateFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace zelk::platform {

namespace {

bool failed(std::error_code* error, int code) {
    if (error) *error = std::error_code(code, std::generic_category());
    return false;
}

/// The path without a trailing separator, which would make the system follow a final link.
std::filesystem::path entryPath(const std::filesystem::path& path) {
    // For "/a/b/" has_filename() is false and parent_path() gives "/a/b".
    return path.has_filename() || !path.has_parent_path() ? path : path.parent_path();
}

/// The entry itself, never what a final link points to.
int openEntry(const std::filesystem::path& path) {
    // O_PATH with O_NOFOLLOW opens a link itself instead of failing, so a link gets through here
    // and is refused by the S_ISLNK check.
    return ::open(entryPath(path).c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
}

/// Checks the held entry's kind and owner, then sets its mode to `mode` when it differs.
bool secureEntry(int fd, bool directory, mode_t mode, std::error_code* error) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return failed(error, errno);
    if (S_ISLNK(info.st_mode)) return failed(error, ELOOP);
    if (directory && !S_ISDIR(info.st_mode)) return failed(error, ENOTDIR);
    if (!directory && !S_ISREG(info.st_mode)) return failed(error, S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
    if (info.st_uid != ::geteuid()) return failed(error, EPERM);
    // The mask takes in the set-ID and sticky bits, so 02700 is also brought back to 0700.
    if ((info.st_mode & 07777) != mode) {
        // A descriptor opened with O_PATH cannot be changed through itself; its
        // entry in /proc names the very file that was checked.
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        if (::chmod(self.c_str(), mode) != 0) return failed(error, errno);
    }
    if (error) error->clear();
    return true;
}

bool secure(const std::filesystem::path& path, bool directory, mode_t mode, std::error_code* error) {
    const int fd = openEntry(path);
    if (fd < 0) return failed(error, errno);
    const bool ok = secureEntry(fd, directory, mode, error);
    ::close(fd);
    return ok;
}

bool makeParents(const std::filesystem::path& directory, mode_t mode, std::error_code* error) {
    struct stat info {};
    // stat follows links, so a parent may be a link to a folder; only the final entry must not be
    // one.
    if (::stat(directory.c_str(), &info) == 0) return S_ISDIR(info.st_mode) || failed(error, ENOTDIR);
    if (errno != ENOENT) return failed(error, errno);
    const auto parent = directory.parent_path();
    if (!parent.empty() && parent != directory && !makeParents(parent, mode, error)) return false;
    // EEXIST passes because another process may have made the folder since the stat.
    if (::mkdir(directory.c_str(), mode) != 0 && errno != EEXIST) return failed(error, errno);
    return true;
}

}  // namespace

bool ensurePrivateDirectory(const std::filesystem::path& given, std::error_code* error, mode_t parentsMode) {
    const auto path = entryPath(given);
    struct stat info {};
    // lstat makes a dangling link count as present, so that secure() refuses it with ELOOP.
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno != ENOENT) return failed(error, errno);
        const auto parent = path.parent_path();
        if (!parent.empty() && parent != path && !makeParents(parent, parentsMode, error)) return false;
        if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return failed(error, errno);
    }
    // Run for a new folder too: it judges one that somebody else made first, and restores owner
    // bits that the umask took from 0700.
    return secure(path, true, 0700, error);
}

int openPrivateDirectory(const std::filesystem::path& path, std::error_code* error) {
    const int fd = ::open(entryPath(path).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        failed(error, errno);
        return -1;
    }
    struct stat info {};
    // Collected first, so that close() cannot overwrite the errno to report. Only group and other
    // bits matter: 0500 passes, 0750 gives EACCES.
    int problem = 0;
    if (::fstat(fd, &info) != 0) problem = errno;
    else if (info.st_uid != ::geteuid()) problem = EPERM;
    else if ((info.st_mode & 077) != 0) problem = EACCES;
    if (problem != 0) {
        ::close(fd);
        failed(error, problem);
        return -1;
    }
    if (error) error->clear();
    return fd;
}

bool isPrivateDirectory(const std::filesystem::path& path) {
    const int fd = openPrivateDirectory(path);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
}

bool securePrivateFile(const std::filesystem::path& path, std::error_code* error) {
    const int fd = openEntry(path);
    if (fd < 0) {
        // Only a missing entry counts as success; other failures to open it are reported.
        if (errno != ENOENT) return failed(error, errno);
        if (error) error->clear();
        return true;
    }
    const bool ok = secureEntry(fd, false, 0600, error);
    ::close(fd);
    return ok;
}

}  // namespace zelk::platform
