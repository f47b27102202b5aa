/*
 * Turns a connection description into a keyed archive and back. Encoding writes the fields under
 * fixed keys, and decoding reads the same keys with the same value shapes, so a key or shape
 * changed on one side must change on the other. Decoding gathers its values in locals and builds
 * the object only after the last check, so a refusal never leaves a half-filled one.
 */
#include "ZelkXPCDataStructures/VPNConfig.h"

namespace zelk::xpc {

using platform::AllowedClasses;
using platform::ArchiveArray;
using platform::ArchiveValue;
using platform::KeyedDecoder;
using platform::ValueKind;

// Several neighbouring parameters share the type std::string, so swapping two of them, such as
// serverDomain and serverIp, still compiles. The call at the end of init depends on this order.
VPNConfig::VPNConfig(std::string serverDomain, std::string serverIp, std::vector<std::string> dns, std::string userId,
                     std::string username, std::optional<std::vector<std::uint8_t>> passwordRef, bool shouldUseSentrel,
                     std::vector<OnDemandRule> onDemandRules, VPNProtocol vpnProtocol,
                     bool includeAllNetworksIfSupported, std::optional<std::vector<std::uint8_t>> configTemplateData,
                     std::optional<std::string> generatedConfigDestinationURL)
    : serverDomain_(std::move(serverDomain)),
      serverIp_(std::move(serverIp)),
      dns_(std::move(dns)),
      userId_(std::move(userId)),
      username_(std::move(username)),
      passwordRef_(std::move(passwordRef)),
      shouldUseSentrel_(shouldUseSentrel),
      onDemandRules_(std::move(onDemandRules)),
      vpnProtocol_(vpnProtocol),
      includeAllNetworksIfSupported_(includeAllNetworksIfSupported),
      configTemplateData_(std::move(configTemplateData)),
      generatedConfigDestinationURL_(std::move(generatedConfigDestinationURL)) {}

void VPNConfig::encode(platform::KeyedEncoder& coder) const {
    coder.encode("dns", ArchiveArray(dns_.begin(), dns_.end()));
    coder.encode("userId", userId_);
    coder.encode("username", username_);
    // An absent optional leaves its key out instead of writing an empty value, which keeps "none"
    // and "empty" distinct in the archive.
    if (passwordRef_) coder.encode("passwordRef", *passwordRef_);
    coder.encode("shouldUseSentrel", shouldUseSentrel_);
    coder.encodeObjects("onDemandRules", onDemandRules_);
    // Written in the one spelling rawValue gives: a protocol made from "5" is stored as
    // "openvpn_tcp", which the VPNProtocol constructor reads back as the same case.
    coder.encode("vpnProtocol", vpnProtocol_.rawValue());
    coder.encode("includeAllNetworksIfSupported", includeAllNetworksIfSupported_);
    if (configTemplateData_) coder.encode("configTemplateData", *configTemplateData_);
    if (generatedConfigDestinationURL_) {
        // Held as plain text here but archived as a URL object, because init asks for that class
        // under this key.
        coder.encodeObject("generatedConfigDestinationURL", platform::ArchivedURL{*generatedConfigDestinationURL_});
    }
    coder.encode("serverDomain", serverDomain_);
    coder.encode("serverIp", serverIp_);
}

std::optional<VPNConfig> VPNConfig::init(const KeyedDecoder& coder) {
    // 1. the protocol text
    auto protocolText = coder.decodeString("vpnProtocol");
    // Only a missing text is refused here. An unknown one passes and becomes ike when the protocol
    // is built further down.
    if (!protocolText) return std::nullopt;

    // 2. an array of strings
    const ArchiveValue* dnsValue = coder.decodeObject("dns", {ValueKind::array, ValueKind::string});
    // The allowed list names strings as well as arrays because the elements are strings, so the
    // outer value still has to be shown to be an array. An empty array passes and gives no DNS
    // servers.
    if (!dnsValue || !dnsValue->get<ArchiveArray>()) return std::nullopt;
    std::vector<std::string> dns;
    for (const auto& element : *dnsValue->get<ArchiveArray>()) {
        const auto* text = element.get<std::string>();
        // One element of another kind refuses the whole configuration, so a shortened server list
        // is never returned.
        if (!text) return std::nullopt;
        dns.push_back(*text);
    }

    // 3.
    auto userId = coder.decodeString("userId");
    if (!userId) return std::nullopt;
    auto username = coder.decodeString("username");
    if (!username) return std::nullopt;

    // 4. required: a container without password reference does not decode
    auto passwordRef = coder.decodeData("passwordRef");
    if (!passwordRef) return std::nullopt;

    // 5. an array of rules
    const ArchiveValue* rulesValue =
        coder.decodeObject("onDemandRules", AllowedClasses({ValueKind::array}, {OnDemandRule::className}));
    if (!rulesValue || !rulesValue->get<ArchiveArray>()) return std::nullopt;
    std::vector<OnDemandRule> onDemandRules;
    for (const auto& element : *rulesValue->get<ArchiveArray>()) {
        if (element.kind() != ValueKind::object) return std::nullopt;
        auto rule = KeyedDecoder::decodeValue<OnDemandRule>(element);
        // Rules keep their archived order, and one that does not decode refuses the whole
        // configuration instead of being dropped.
        if (!rule) return std::nullopt;
        onDemandRules.push_back(std::move(*rule));
    }

    // 6.
    auto serverDomain = coder.decodeString("serverDomain");
    if (!serverDomain) return std::nullopt;
    auto serverIp = coder.decodeString("serverIp");
    if (!serverIp) return std::nullopt;

    // 7.
    const bool shouldUseSentrel = coder.decodeBool("shouldUseSentrel");
    const VPNProtocol vpnProtocol(*protocolText);
    // Testing for the key first makes an archive without it decode as false instead of being
    // refused.
    const bool includeAllNetworks =
        coder.containsValue("includeAllNetworksIfSupported") && coder.decodeBool("includeAllNetworksIfSupported");

    // 8. optional
    auto configTemplateData = coder.decodeData("configTemplateData");
    // Stays empty when no URL was archived. Unlike the required keys above, a missing template or
    // destination does not end the decoding.
    std::optional<std::string> destination;
    if (auto url = coder.decodeObjectOfClass<platform::ArchivedURL>("generatedConfigDestinationURL")) {
        destination = std::move(url->absoluteString);
    }

    // 9.
    return VPNConfig(std::move(*serverDomain), std::move(*serverIp), std::move(dns), std::move(*userId),
                     std::move(*username), std::move(passwordRef), shouldUseSentrel, std::move(onDemandRules),
                     vpnProtocol, includeAllNetworks, std::move(configTemplateData), std::move(destination));
}

std::vector<std::uint8_t> VPNConfig::archivedData() const { return platform::KeyedArchiver::archivedData(*this); }

VPNConfig VPNConfig::unarchived(std::span<const std::uint8_t> data) {
    return platform::KeyedUnarchiver::unarchivedObjectOfClass<VPNConfig>(data);
}

}  // namespace zelk::xpc
