#pragma once

#include <string>

namespace zelk::helper {

/// Where the helper daemon keeps its tools and generated configurations. The
/// defaults are the installed locations; tests point them at their own directories.
struct HelperPaths {
    /// OpenVPN ("ovpn") and the DNS tool.
    std::string privilegedHelperToolsDirectory = "/usr/local/lib/zelkvpn/PrivilegedHelperTools";
    /// Root of the generated configurations; each helper has a directory below it.
    std::string vpnConfigsDirectory = "/var/lib/zelkvpn/VPNConfigs";
    /// The program that applies templates in a child process: the daemon's
    /// own (its transform mode). Empty: templates are refused.
    std::string templateTransformProgram;
    /// logind's state of the seat whose active session's user counts as the
    /// user at the computer ("ACTIVE_UID=").
    std::string seatStatePath = "/run/systemd/seats/seat0";

    /// The configuration directory of the helper with the given bundle identifier.
    std::string configDirectory(const std::string& helperIdentifier) const {
        return vpnConfigsDirectory + "/" + helperIdentifier;
    }
    /// The record of that helper's running OpenVPN session, beside its
    /// configuration directory (which every connect request makes anew).
    std::string sessionRecord(const std::string& helperIdentifier) const {
        return configDirectory(helperIdentifier) + ".session";
    }
};

}  // namespace zelk::helper
