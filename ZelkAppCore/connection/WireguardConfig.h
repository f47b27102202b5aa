#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace zelk::core {

class Decoder;

/// The Tessel tunnel configuration handed to the tunnel extension as JSON:
/// {"interface": {"private_key", "address", "dns"}, "peer": {"public_key",
/// "allowed_ips", "persistent_keepalive", "endpoint"}}. Every key is required.
/// `interface.privateKey` is a secret: nothing here logs or describes it.
struct WireguardConfig {
    struct Interface {
        std::string privateKey;  // "private_key"
        std::string address;     // "address"
        std::string dns;         // "dns"

        static Interface decode(const Decoder& decoder);
        nlohmann::ordered_json toJSON() const;
        bool operator==(const Interface&) const = default;
    };

    struct Peer {
        std::string publicKey;                 // "public_key"
        std::string allowedIPs;                // "allowed_ips"
        std::int64_t persistentKeepalive = 0;  // "persistent_keepalive", seconds
        std::string endpoint;                  // "endpoint"

        static Peer decode(const Decoder& decoder);
        nlohmann::ordered_json toJSON() const;
        bool operator==(const Peer&) const = default;
    };

    Interface interface;  // "interface"
    Peer peer;            // "peer"

    static WireguardConfig decode(const Decoder& decoder);
    nlohmann::ordered_json toJSON() const;
    bool operator==(const WireguardConfig&) const = default;

    /// The user-defaults text (standard store) that names the service's DNS resolver
    /// put into the interface's "dns": one dotted-quad IPv4 address.
    static constexpr const char* resolverAddressKey = "AppCore.tesselResolverAddress";
    /// The setting's address, or none when it is not set or not a dotted-quad IPv4 address.
    static std::optional<std::string> resolverAddress();
};

}  // namespace zelk::core
