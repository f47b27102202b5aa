#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

namespace zelk::platform {

/// Why installing the privileged helper failed.
class ServiceManagementError : public std::runtime_error {
public:
    enum class Code : int {
        authorizationFailed = 1,  ///< the user cancelled, or the password was refused
        installFailed = 2,        ///< the installer ran and failed
        launchFailed = 3,         ///< the installer could not be run at all
    };
    ServiceManagementError(Code code, const std::string& detail);
    Code code() const { return code_; }

private:
    Code code_;
};

/// Installs the privileged helper daemon with administrator rights: the
/// installer (zelkvpn-install-helper) runs through pkexec, whose polkit
/// action asks for an administrator's password, copies the daemon, the DNS
/// tool and the signed OpenVPN copy from its own package's folder into the
/// privileged tools directory and starts the daemon (systemd service, or run
/// directly without systemd). The caller names no files: the installer takes
/// only what its package holds and what is signed like itself.
class ServiceManagement {
public:
    static constexpr const char* helperLabel = "com.zelkvpn.osx.helper";
    static constexpr const char* defaultInstallerPath = "/usr/local/lib/zelkvpn/libexec/zelkvpn-install-helper";
    static constexpr const char* defaultPkexecPath = "/usr/bin/pkexec";

    struct Options {
        std::filesystem::path pkexec = defaultPkexecPath;
        std::filesystem::path installer = defaultInstallerPath;
    };

    /// Installs (or replaces) and starts the helper `label`. Synchronous:
    /// blocks while the password dialog is open. Throws ServiceManagementError.
    static void blessHelper(const std::string& label, const Options& options);
    static void blessHelper(const std::string& label) { blessHelper(label, Options{}); }
};

}  // namespace zelk::platform
