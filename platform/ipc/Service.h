#pragma once

#include <sys/types.h>
#include <filesystem>
#include <string_view>

namespace zelk::platform {

/// Where service sockets live unless a test moves them: "<directory>/<service name>.sock".
inline constexpr const char* kDefaultServiceDirectory = "/run/zelkvpn";

/// The directory in use by this process (kDefaultServiceDirectory unless replaced).
std::filesystem::path defaultServiceDirectory();
/// Replaces the process's service directory; an empty path restores the default.
void setDefaultServiceDirectory(const std::filesystem::path& directory);

/// The socket path of a service. Throws std::invalid_argument for a name that
/// is empty, starts with a dot or holds a slash or NUL, or for a path too long
/// for a Unix-domain socket address.
std::filesystem::path serviceSocketPath(std::string_view serviceName,
                                        const std::filesystem::path& directory = defaultServiceDirectory());

/// Identity of the process at the other end of a socket, as the kernel saw it
/// when the socket was connected (SO_PEERCRED).
struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
};

}  // namespace zelk::platform
