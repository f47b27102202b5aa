#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zelk::helper {

/// Where the helper finds OpenVPN and the DNS tool, and the one fixed command
/// line it runs OpenVPN with.
///
/// The management interface listens on 127.0.0.1:54321 and asks for a password
/// first: OpenVPN reads it from `managementPasswordPath`, a root-only file in
/// the configuration's directory that the driver writes before launching (see
/// ManagementPassword.h). Without it any local user could drive the root
/// OpenVPN process through the port.
class OvpnParamsBuilder {
public:
    using Ptr = std::shared_ptr<OvpnParamsBuilder>;

    static constexpr const char* managementPasswordFileName = "management-password";

    OvpnParamsBuilder(const std::string& directory, std::string configPath, std::vector<std::string> dns);

    /// The OpenVPN argument list. Pure: reads only the fields.
    std::vector<std::string> buildParams() const;

    /// "dns=" and the servers joined by ","; empty when there are none.
    std::string dnsParam() const;

    const std::string managementAddr = "127.0.0.1";
    const std::int64_t managementPort = 54321;
    const std::vector<std::string> dns;
    const std::string ovpnPath;
    const std::string configPath;
    const std::string dnsManagerPath;
    /// The management password file: beside the configuration file.
    const std::string managementPasswordPath;
    const std::vector<std::string> managementParams;
};

}  // namespace zelk::helper
