/*
 * Builds the socket path of a named service and keeps the process-wide default directory, which
 * threads read and replace under one mutex.
 */
#include "platform/ipc/Service.h"

#include <sys/un.h>
#include <mutex>
#include <stdexcept>
#include <string>

namespace zelk::platform {

namespace {
std::mutex gDirectoryMutex;
std::filesystem::path gDirectory = kDefaultServiceDirectory;
}  // namespace

std::filesystem::path defaultServiceDirectory() {
    std::lock_guard lock(gDirectoryMutex);
    return gDirectory;
}

void setDefaultServiceDirectory(const std::filesystem::path& directory) {
    std::lock_guard lock(gDirectoryMutex);
    gDirectory = directory.empty() ? std::filesystem::path(kDefaultServiceDirectory) : directory;
}

std::filesystem::path serviceSocketPath(std::string_view serviceName, const std::filesystem::path& directory) {
    // Keeps the name a single path component: a slash would make it lead to another directory.
    if (serviceName.empty() || serviceName.front() == '.' || serviceName.find('/') != std::string_view::npos ||
        serviceName.find('\0') != std::string_view::npos) {
        throw std::invalid_argument("invalid service name \"" + std::string(serviceName) + "\"");
    }
    std::filesystem::path path = directory / (std::string(serviceName) + ".sock");
    // An equal size is refused too, because the terminating NUL needs a byte: Linux's 108-byte
    // sun_path holds at most 107 characters.
    if (path.native().size() >= sizeof(sockaddr_un{}.sun_path)) {
        throw std::invalid_argument("service socket path too long: " + path.native());
    }
    return path;
}

}  // namespace zelk::platform
