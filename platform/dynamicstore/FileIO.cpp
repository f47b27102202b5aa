#include "platform/dynamicstore/FileIO.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/process/Process.h"

namespace zelk::platform::fileio {

namespace {

// A resolver tool that hangs must not hold up the DNS tool, which OpenVPN and the daemon wait for.
constexpr std::chrono::seconds kProgramDeadline{5};

bool writeAll(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

Bytes toBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::optional<Bytes> readFile(const std::filesystem::path& path, bool followLink) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW));
    if (fd < 0) return std::nullopt;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    Bytes bytes;
    std::uint8_t buffer[8192];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    ::close(fd);
    return bytes;
}

bool exists(const std::filesystem::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

bool writeFileInPlace(const std::filesystem::path& path, std::span<const std::uint8_t> bytes, Durability durability) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    // Cut to the new length before writing rather than emptied: ext4 writes a file that
    // was emptied and written again out at its close, which took longer than all the rest
    // of a connect's DNS change. Where a reader could find the file empty, it now finds
    // the start of the old contents.
    struct stat info {};
    const auto size = static_cast<off_t>(bytes.size());
    bool ok = ::fstat(fd, &info) == 0 && (!S_ISREG(info.st_mode) || info.st_size <= size || ::ftruncate(fd, size) == 0);
    ok = ok && writeAll(fd, bytes) && (durability == Durability::cached || ::fsync(fd) == 0);
    return (::close(fd) == 0) && ok;
}

bool removeFile(const std::filesystem::path& path) { return ::unlink(path.c_str()) == 0 || errno == ENOENT; }

int runProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
    SpawnOptions options{.arguments = {program.string()}, .environment = {"LC_ALL=C"}};
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    try {
        return run(options, kProgramDeadline).exitCode();
    } catch (const std::exception&) {
        return -1;
    }
}

}  // namespace zelk::platform::fileio
