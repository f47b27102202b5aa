#include "platform/files/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace zelk::platform {

namespace {

bool writeAll(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void syncDirectory(const std::filesystem::path& directory) {
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

bool writeFileAtomically(const std::filesystem::path& path, std::span<const std::uint8_t> bytes, mode_t mode,
                         std::error_code* error, Durability durability) {
    const std::filesystem::path directory = path.has_parent_path() ? path.parent_path() : ".";
    std::string temporary = (directory / ("." + path.filename().string() + ".XXXXXX")).string();
    auto failed = [&](int code) {
        if (error) *error = std::error_code(code, std::generic_category());
        return false;
    };
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return failed(errno);
    const bool synced = durability == Durability::synced;
    bool ok = ::fchmod(fd, mode) == 0 && writeAll(fd, bytes) && (!synced || ::fsync(fd) == 0);
    int code = ok ? 0 : errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        code = errno;
    }
    if (ok && ::rename(temporary.c_str(), path.c_str()) != 0) {
        ok = false;
        code = errno;
    }
    if (!ok) {
        ::unlink(temporary.c_str());
        return failed(code != 0 ? code : EIO);
    }
    if (synced) syncDirectory(directory);
    if (error) error->clear();
    return true;
}

bool replaceFileAtomically(const std::filesystem::path& from, const std::filesystem::path& path, std::error_code* error,
                           Durability durability) {
    auto failed = [&](int code) {
        if (error) *error = std::error_code(code, std::generic_category());
        return false;
    };
    if (durability == Durability::synced) {
        const int fd = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return failed(errno);
        const bool ok = ::fsync(fd) == 0;
        const int code = errno;
        ::close(fd);
        if (!ok) return failed(code);
    }
    if (::rename(from.c_str(), path.c_str()) != 0) return failed(errno);
    if (durability == Durability::synced) syncDirectory(path.has_parent_path() ? path.parent_path() : ".");
    if (error) error->clear();
    return true;
}

bool writeFileAtomically(const std::filesystem::path& path, std::string_view text, mode_t mode, std::error_code* error,
                         Durability durability) {
    return writeFileAtomically(
        path, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), mode,
        error, durability);
}

}  // namespace zelk::platform
