#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ZelkXPCDataStructures/OnDemandRule.h"
#include "ZelkXPCDataStructures/VPNProtocol.h"
#include "platform/ipc/Archive.h"

namespace zelk::xpc {

/// The description of one connection to be made, as it crosses to a VPN back
/// end: to the privileged helper as the first argument of its connect call,
/// and to a tunnel extension as a stored keyed archive. Its class name and
/// coder keys are a wire format. Immutable once made.
class VPNConfig {
public:
    static constexpr std::string_view className = "VPNConfig";
    static constexpr bool supportsSecureCoding = true;

    VPNConfig(std::string serverDomain, std::string serverIp, std::vector<std::string> dns, std::string userId,
              std::string username, std::optional<std::vector<std::uint8_t>> passwordRef, bool shouldUseSentrel,
              std::vector<OnDemandRule> onDemandRules, VPNProtocol vpnProtocol, bool includeAllNetworksIfSupported,
              std::optional<std::vector<std::uint8_t>> configTemplateData,
              std::optional<std::string> generatedConfigDestinationURL);

    /// Host name of the chosen server.
    const std::string& serverDomain() const { return serverDomain_; }
    /// IP address of the chosen server, as text.
    const std::string& serverIp() const { return serverIp_; }
    /// DNS server addresses for the tunnel.
    const std::vector<std::string>& dns() const { return dns_; }
    /// The account's numeric identifier in decimal.
    const std::string& userId() const { return userId_; }
    /// User name of the VPN service credentials.
    const std::string& username() const { return username_; }
    /// Keychain persistent reference of the VPN service password item.
    const std::optional<std::vector<std::uint8_t>>& passwordRef() const { return passwordRef_; }
    bool shouldUseSentrel() const { return shouldUseSentrel_; }
    const std::vector<OnDemandRule>& onDemandRules() const { return onDemandRules_; }
    const VPNProtocol& vpnProtocol() const { return vpnProtocol_; }
    /// The system-wide kill switch.
    bool includeAllNetworksIfSupported() const { return includeAllNetworksIfSupported_; }
    /// Protocol-specific configuration bytes (OpenVPN template, Tessel configuration).
    const std::optional<std::vector<std::uint8_t>>& configTemplateData() const { return configTemplateData_; }
    /// Destination of a generated configuration file, as URL text.
    const std::optional<std::string>& generatedConfigDestinationURL() const { return generatedConfigDestinationURL_; }

    /// encode(with:): the twelve keys in their fixed order; absent optional values write nothing.
    void encode(platform::KeyedEncoder& coder) const;
    /// init(coder:): no object when a required key is missing or holds the
    /// wrong shape; values of classes outside a key's allowed list are refused
    /// by the coder (ArchiveError). A container without password reference
    /// therefore encodes but does not decode.
    static std::optional<VPNConfig> init(const platform::KeyedDecoder& coder);

    /// The keyed archive of this container (root object form), as stored for
    /// tunnel extensions.
    std::vector<std::uint8_t> archivedData() const;
    /// Reads such an archive; throws platform::ArchiveError on any refusal,
    /// objectNotDecoded when the container's decoding answered no object.
    static VPNConfig unarchived(std::span<const std::uint8_t> data);

    bool operator==(const VPNConfig&) const = default;

private:
    std::string serverDomain_;
    std::string serverIp_;
    std::vector<std::string> dns_;
    std::string userId_;
    std::string username_;
    std::optional<std::vector<std::uint8_t>> passwordRef_;
    bool shouldUseSentrel_;
    std::vector<OnDemandRule> onDemandRules_;
    VPNProtocol vpnProtocol_;
    bool includeAllNetworksIfSupported_;
    std::optional<std::vector<std::uint8_t>> configTemplateData_;
    std::optional<std::string> generatedConfigDestinationURL_;
};

}  // namespace zelk::xpc
