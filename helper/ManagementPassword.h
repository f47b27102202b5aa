#pragma once

#include <string>

namespace zelk::helper {

/// The password that guards OpenVPN's management interface.
///
/// OpenVPN is started with the path of a password file after the management
/// address and port (OvpnParamsBuilder); the management client answers the
/// interface's password prompt with the same text before anything else.
class ManagementPassword {
public:
    /// A fresh random password (32 hexadecimal digits from the kernel's random source).
    static std::string generate();

    /// Replaces the file at `path` by a new one, readable and writable by the
    /// owner only, holding a fresh password on its first line; returns the
    /// password. Throws std::system_error.
    static std::string writeFile(const std::string& path);
};

}  // namespace zelk::helper
