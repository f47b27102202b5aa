#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zelk::helper {

/// Where the helper finds OpenVPN and the DNS tool, and the one fixed command
/// line it runs OpenVPN with.
///
/// The management interface is a Unix socket in the configuration's directory,
/// which only root may enter: no other user can bind it first, connect to it
/// first or hold it. It asks for a password first as well: OpenVPN reads it
/// from `managementPasswordPath`, a root-only file beside the socket that the
/// driver writes before launching (see ManagementPassword.h).
class OvpnParamsBuilder {
public:
    using Ptr = std::shared_ptr<OvpnParamsBuilder>;

    static constexpr const char* managementPasswordFileName = "management-password";
    static constexpr const char* managementSocketFileName = "mgmt.sock";

    OvpnParamsBuilder(const std::string& directory, std::string configPath, std::vector<std::string> dns);

    /// The OpenVPN argument list. Pure: reads only the fields.
    std::vector<std::string> buildParams() const;

    /// "dns=" and the servers joined by ","; empty when there are none.
    std::string dnsParam() const;

    const std::vector<std::string> dns;
    const std::string ovpnPath;
    const std::string configPath;
    const std::string dnsManagerPath;
    /// The management password file and socket: beside the configuration file.
    const std::string managementPasswordPath;
    const std::string managementSocketPath;
    const std::vector<std::string> managementParams;
};

}  // namespace zelk::helper
