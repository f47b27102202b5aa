/*
 * Turns the tunnel configuration into JSON and back, and reads the resolver address from the user
 * defaults. The outer decode and toJSON hand the nested parts to the same pair of methods on
 * Interface and Peer, so a key name is spelled once for reading and once for writing. Both
 * spellings must change together, or a configuration written here no longer reads back.
 */
#include "ZelkAppCore/connection/WireguardConfig.h"

#include "ZelkAppCore/api/JSONCodable.h"
#include "ZelkAppCore/api/Location.h"
#include "platform/defaults/UserDefaults.h"

namespace zelk::core {

WireguardConfig::Interface WireguardConfig::Interface::decode(const Decoder& decoder) {
    return Interface{decoder.decode<std::string>("private_key"), decoder.decode<std::string>("address"),
                     decoder.decode<std::string>("dns")};
}

nlohmann::ordered_json WireguardConfig::Interface::toJSON() const {
    return {{"private_key", privateKey}, {"address", address}, {"dns", dns}};
}

WireguardConfig::Peer WireguardConfig::Peer::decode(const Decoder& decoder) {
    return Peer{decoder.decode<std::string>("public_key"), decoder.decode<std::string>("allowed_ips"),
                decoder.decode<std::int64_t>("persistent_keepalive"), decoder.decode<std::string>("endpoint")};
}

nlohmann::ordered_json WireguardConfig::Peer::toJSON() const {
    return {{"public_key", publicKey},
            {"allowed_ips", allowedIPs},
            {"persistent_keepalive", persistentKeepalive},
            {"endpoint", endpoint}};
}

WireguardConfig WireguardConfig::decode(const Decoder& decoder) {
    return WireguardConfig{decoder.decode<Interface>("interface"), decoder.decode<Peer>("peer")};
}

nlohmann::ordered_json WireguardConfig::toJSON() const {
    return {{"interface", interface.toJSON()}, {"peer", peer.toJSON()}};
}

std::optional<std::string> WireguardConfig::resolverAddress() {
    auto address = platform::UserDefaults::standard()->string(resolverAddressKey);
    // IPValidator takes IPv6 as well; the interface's resolver is IPv4.
    if (!address || address->find(':') != std::string::npos || !IPValidator::validate(*address)) return std::nullopt;
    return address;
}

}  // namespace zelk::core
