/*
 * Makes a random password and stores it in a file that it creates itself. The bytes come from
 * getrandom and become hexadecimal text, which is written with a line end but returned without
 * one. Failures are thrown as std::system_error, so a returned password has been written in full.
 */
#include "helper/ManagementPassword.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace zelk::helper {

std::string ManagementPassword::generate() {
    std::uint8_t bytes[16];
    std::size_t filled = 0;
    while (filled < sizeof bytes) {
        // getrandom may deliver fewer bytes than asked or be interrupted, so the loop goes on
        // behind what is already filled.
        const ssize_t n = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        filled += static_cast<std::size_t>(n);
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string password;
    for (std::uint8_t byte : bytes) {
        // The high half comes first: 0xA7 gives "a7", and leading zeros stay, so the length is
        // fixed at 32.
        password += digits[byte >> 4];
        password += digits[byte & 0x0F];
    }
    return password;
}

std::string ManagementPassword::writeFile(const std::string& path) {
    std::string password = generate();
    // The old file is removed rather than truncated, because the mode given to open applies only
    // to a file it creates. O_EXCL then fails if something appears at the path in between.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        throw std::system_error(errno, std::generic_category(), "cannot replace " + path);
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create " + path);
    const std::string content = password + "\n";
    std::size_t written = 0;
    while (written < content.size()) {
        const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first, because close may overwrite errno.
            const int error = errno;
            ::close(fd);
            throw std::system_error(error, std::generic_category(), "cannot write " + path);
        }
        written += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), "cannot write " + path);
    return password;
}

}  // namespace zelk::helper
