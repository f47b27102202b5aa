/*
 * Checks the JSON form of a WireGuard configuration and the setting that supplies its DNS address.
 * The first test encodes one fixed configuration, compares it with the expected JSON, then damages
 * a copy to see the decoder refuse it. The second swaps the process-wide defaults for a store in a
 * temporary directory and puts them back at the end.
 */
#include <gtest/gtest.h>

#include <string>

#include "ZelkAppCore/api/JSONCodable.h"
#include "ZelkAppCore/connection/WireguardConfig.h"
#include "platform/defaults/UserDefaults.h"
#include "tests/support/TestSupport.h"

namespace zelk::core {
namespace {

// The values follow the order private key, address, DNS, then public key, allowed addresses,
// keepalive, endpoint.
const WireguardConfig kConfig{{"PRIVATE=", "10.5.0.2/16", "198.51.100.53"},
                              {"PUBLIC=", "0.0.0.0/0", 25, "192.0.2.7:51820"}};

TEST(WireguardConfigTest, JSONRoundTripAndRequiredKeys) {
    const auto data = JSONCodable::encode(kConfig);
    EXPECT_EQ(JSONCodable::decodeData<WireguardConfig>(data, false), kConfig);

    auto json = nlohmann::json::parse(data.begin(), data.end());
    // Compared as parsed JSON, so the order of keys and the spacing do not matter.
    EXPECT_EQ(json, nlohmann::json::parse(R"({"interface": {"private_key": "PRIVATE=", "address": "10.5.0.2/16",
        "dns": "198.51.100.53"}, "peer": {"public_key": "PUBLIC=", "allowed_ips": "0.0.0.0/0",
        "persistent_keepalive": 25, "endpoint": "192.0.2.7:51820"}})"));

    // An empty object name removes the key from the top level, here the whole peer.
    const std::pair<std::string, std::string> removed[] = {
        {"", "peer"}, {"interface", "dns"}, {"peer", "persistent_keepalive"}};
    for (const auto& [object, key] : removed) {
        SCOPED_TRACE(object + "/" + key);
        // A fresh copy for each row, so only one key is missing at a time.
        auto missing = json;
        (object.empty() ? missing : missing[object]).erase(key);
        EXPECT_THROW(JSONCodable::decodeObject<WireguardConfig>(missing, false), JSONCodable::DecodeError);
    }
    auto mistyped = json;
    // The text "25" is not accepted in place of the number.
    mistyped["peer"]["persistent_keepalive"] = "25";
    EXPECT_THROW(JSONCodable::decodeObject<WireguardConfig>(mistyped, false), JSONCodable::DecodeError);
}

TEST(WireguardConfigTest, ResolverAddressSettingTakesOnlyDottedQuads) {
    testsupport::TemporaryDirectory directory("zelk-wireguard-defaults");
    platform::UserDefaults::setStandard(
        std::make_shared<platform::UserDefaults>("com.zelkvpn.Tests", directory.path()));
    const auto defaults = platform::UserDefaults::standard();
    EXPECT_EQ(WireguardConfig::resolverAddress(), std::nullopt);
    // Only four plain decimal parts pass; IPv6, the leading zero in 053, three parts, an empty
    // text and a host name read as no setting.
    const std::pair<std::string, bool> cases[] = {
        {"198.51.100.53", true}, {"2001:db8::53", false}, {"198.51.100.053", false}, {"198.51.100", false}, {"", false},
        {"dns.example", false},
    };
    for (const auto& [value, accepted] : cases) {
        defaults->set(platform::DefaultsValue(value), WireguardConfig::resolverAddressKey);
        EXPECT_EQ(WireguardConfig::resolverAddress(), accepted ? std::optional<std::string>(value) : std::nullopt)
            << value;
    }
    // The standard defaults are global to the process, so the temporary store is withdrawn before
    // its directory goes away.
    platform::UserDefaults::setStandard(nullptr);
}

}  // namespace
}  // namespace zelk::core
