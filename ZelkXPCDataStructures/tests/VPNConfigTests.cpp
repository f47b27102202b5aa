/*
 * Checks that a VPN configuration survives being archived to bytes and read back, and that altered
 * or damaged archives are refused with a definite error code. Most tests build a configuration,
 * turn it into an editable archive object, change one key, archive it again and decode the result.
 * The decoder is thus tested on archives that are well formed as bytes but wrong in content; the
 * last test damages the bytes themselves. No state is shared between tests, as each builds its own
 * configuration.
 */
#include <gtest/gtest.h>

#include <functional>

#include "ZelkXPCDataStructures/VPNConfig.h"

using namespace zelk::xpc;
using namespace zelk::platform;
using CP = VPNProtocol::CommunicationProtocol;

namespace {

// Gives every optional field a value and sets both flags to true, so a field lost on the way shows
// up as a difference. The password reference holds 0x00 and 0xFF and one SSID is not ASCII, which
// catches code that treats the bytes as a C string or narrows the text.
VPNConfig fullConfig(VPNProtocol protocol) {
    return VPNConfig("de123.zelkvpn.com", "185.1.2.3", {"103.86.96.100", "103.86.99.100"}, "4711", "svc-user",
                     Bytes{0x70, 0x72, 0x00, 0xFF}, true,
                     {OnDemandRule{.action = OnDemandRule::Action::disconnect,
                                   .interfaceTypeMatch = OnDemandRule::InterfaceType::wiFi,
                                   .SSIDMatch = {"Home", "Büro"}},
                      OnDemandRule{.action = OnDemandRule::Action::disconnect,
                                   .interfaceTypeMatch = OnDemandRule::InterfaceType::ethernet},
                      OnDemandRule{.action = OnDemandRule::Action::connect}},
                     protocol, true, Bytes{'c', 'l', 'i', 'e', 'n', 't', '\n'}, "file:///tmp/generated.ovpn");
}

// The counterpart of fullConfig: lists are empty, flags false and optional values absent. The
// password reference is left to the caller because decoding depends on it.
VPNConfig minimalConfig(std::optional<Bytes> passwordRef) {
    return VPNConfig("host", "10.0.0.1", {}, "1", "u", std::move(passwordRef), false, {}, VPNProtocol::ike, false,
                     std::nullopt, std::nullopt);
}

/// The archived object of a container, for editing before it is archived again.
ArchiveObject objectOf(const VPNConfig& config) { return *archiveValue(config).get<ArchiveObject>(); }

// Replaces the value in place, so an existing key keeps its position among the fields; a key not
// found is appended at the end.
void set(ArchiveObject& object, const std::string& key, ArchiveValue value) {
    for (auto& entry : object.fields) {
        if (entry.key == key) {
            entry.value = std::move(value);
            return;
        }
    }
    object.fields.push_back({key, std::move(value)});
}

// Does nothing when the key is absent, so a misspelt key would leave the archive intact and the
// test expecting a refusal would fail.
void remove(ArchiveObject& object, const std::string& key) {
    std::erase_if(object.fields, [&](const ArchiveEntry& entry) { return entry.key == key; });
}

// Turns the outcome of decoding into a value that can be compared: the error's code, or nullopt
// when the data was accepted. Only ArchiveError is caught; another exception type passes through
// and fails the running test.
std::optional<ArchiveError::Code> refusal(const Bytes& data) {
    try {
        VPNConfig::unarchived(data);
    } catch (const ArchiveError& error) {
        return error.code();
    }
    return std::nullopt;
}

}  // namespace

TEST(VPNConfig, RoundTripsForEveryProtocol) {
    for (const auto& protocol : VPNProtocol::allCases) {
        SCOPED_TRACE(protocol.rawValue());
        const VPNConfig config = fullConfig(protocol);
        const VPNConfig copy = VPNConfig::unarchived(config.archivedData());
        EXPECT_EQ(copy, config);
        EXPECT_EQ(copy.vpnProtocol(), protocol);
        // Checked apart from the equality above, so this does not rely on what operator==
        // compares.
        EXPECT_EQ(copy.onDemandRules().at(0).SSIDMatch, (std::vector<std::string>{"Home", "Büro"}));
    }
}

// The archive's order differs from the constructor's: the server's domain and address are the
// first arguments but the last keys. The vectors are compared element by element, so a reordered
// key fails as surely as a missing one.
TEST(VPNConfig, WritesItsKeysInTheirOrder) {
    const auto keys = [](const VPNConfig& config) {
        std::vector<std::string> names;
        for (const auto& entry : objectOf(config).fields) names.push_back(entry.key);
        return names;
    };
    EXPECT_EQ(objectOf(fullConfig(VPNProtocol::ike)).className, "VPNConfig");
    EXPECT_EQ(keys(fullConfig(VPNProtocol::ike)),
              (std::vector<std::string>{"dns", "userId", "username", "passwordRef", "shouldUseSentrel", "onDemandRules",
                                        "vpnProtocol", "includeAllNetworksIfSupported", "configTemplateData",
                                        "generatedConfigDestinationURL", "serverDomain", "serverIp"}));
    // Absent optional values write nothing.
    EXPECT_EQ(keys(minimalConfig(std::nullopt)),
              (std::vector<std::string>{"dns", "userId", "username", "shouldUseSentrel", "onDemandRules", "vpnProtocol",
                                        "includeAllNetworksIfSupported", "serverDomain", "serverIp"}));
    // The protocol is stored as its raw text, while the destination is stored as a nested object
    // of class URL. That is why plain text under the destination's key is refused further down.
    const ArchiveObject object = objectOf(fullConfig(VPNProtocol::ovpn(CP::xorUDP)));
    EXPECT_EQ(*object.find("vpnProtocol"), ArchiveValue("openvpn_xor_udp"));
    EXPECT_EQ(object.find("generatedConfigDestinationURL")->className(), "URL");
}

// Empty and absent are different things here: empty lists are written and come back empty, whereas
// an absent template or destination has no key at all and comes back as nullopt.
TEST(VPNConfig, OptionalFieldsAndTheMissingPasswordReference) {
    const VPNConfig decoded = VPNConfig::unarchived(minimalConfig(Bytes{1}).archivedData());
    EXPECT_EQ(decoded.configTemplateData(), std::nullopt);
    EXPECT_EQ(decoded.generatedConfigDestinationURL(), std::nullopt);
    EXPECT_TRUE(decoded.dns().empty());
    EXPECT_TRUE(decoded.onDemandRules().empty());

    // A container without password reference encodes but does not decode.
    const Bytes withoutReference = minimalConfig(std::nullopt).archivedData();
    EXPECT_EQ(refusal(withoutReference), ArchiveError::Code::objectNotDecoded);
}

// An unknown protocol text does not make the archive invalid; it decodes as IKEv2. "wireguard" is
// such a text, since the raw value is "wireguard_udp", while "35" is accepted as WireGuard's
// technology id.
TEST(VPNConfig, ProtocolTextAndAbsentFlags) {
    const struct {
        const char* text;
        VPNProtocol expected;
    } protocols[] = {{"wireguard", VPNProtocol::ike}, {"35", VPNProtocol::wireguard}, {"", VPNProtocol::ike}};
    for (const auto& row : protocols) {
        // Starts from OpenVPN over TCP, which no row expects, so a result left over from the
        // original value cannot pass.
        ArchiveObject object = objectOf(fullConfig(VPNProtocol::ovpn(CP::tcp)));
        set(object, "vpnProtocol", row.text);
        EXPECT_EQ(VPNConfig::unarchived(KeyedArchiver::archivedData(object)).vpnProtocol(), row.expected) << row.text;
    }
    // Both flags are true in fullConfig, so false after decoding can only come from the default
    // for a missing key.
    ArchiveObject object = objectOf(fullConfig(VPNProtocol::ike));
    remove(object, "shouldUseSentrel");
    remove(object, "includeAllNetworksIfSupported");
    const VPNConfig decoded = VPNConfig::unarchived(KeyedArchiver::archivedData(object));
    EXPECT_FALSE(decoded.shouldUseSentrel());
    EXPECT_FALSE(decoded.includeAllNetworksIfSupported());
}

TEST(VPNConfig, BadArchivesAreRefused) {
    using Code = ArchiveError::Code;
    using Edit = std::function<void(ArchiveObject&)>;
    // The returned edit runs later, after this lambda has ended, so the key is captured by value.
    const auto without = [](const char* key) { return Edit([key](ArchiveObject& o) { remove(o, key); }); };
    const auto with = [](const char* key, ArchiveValue value) {
        return Edit([key, value](ArchiveObject& o) { set(o, key, value); });
    };
    const auto rule = [](ArchiveFields fields) {
        return ArchiveValue(ArchiveObject{"OnDemandRule", std::move(fields)});
    };
    // Wraps the text in 40 nested arrays, one per pass, to exceed the depth the reader accepts.
    ArchiveValue deepArray = "x";
    for (int i = 0; i < 40; ++i) deepArray = ArchiveArray{deepArray};

    // Each row makes one edit to a valid archive and names the code it must give. Missing keys,
    // null and unknown enum numbers give objectNotDecoded; a value of the wrong kind mostly gives
    // unexpectedClass, but wrongValueType for the two flags. Lists differ by content: dns as text
    // gives objectNotDecoded, while an array holding a number gives unexpectedClass.
    const struct {
        const char* name;
        Edit edit;
        Code code;
    } rows[] = {
        {"another root class", [](ArchiveObject& o) { o.className = "NSObject"; }, Code::unexpectedClass},
        {"no vpnProtocol", without("vpnProtocol"), Code::objectNotDecoded},
        {"no dns", without("dns"), Code::objectNotDecoded},
        {"no userId", without("userId"), Code::objectNotDecoded},
        {"no username", without("username"), Code::objectNotDecoded},
        {"no passwordRef", without("passwordRef"), Code::objectNotDecoded},
        {"no onDemandRules", without("onDemandRules"), Code::objectNotDecoded},
        {"no serverDomain", without("serverDomain"), Code::objectNotDecoded},
        {"no serverIp", without("serverIp"), Code::objectNotDecoded},
        {"null serverIp", with("serverIp", nullptr), Code::objectNotDecoded},
        {"vpnProtocol as number", with("vpnProtocol", 35), Code::unexpectedClass},
        {"userId as number", with("userId", 4711), Code::unexpectedClass},
        {"passwordRef as text", with("passwordRef", "ref"), Code::unexpectedClass},
        {"dns as text", with("dns", "1.1.1.1"), Code::objectNotDecoded},
        {"dns holding a number", with("dns", ArchiveArray{"1.1.1.1", 8}), Code::unexpectedClass},
        {"dns holding an array", with("dns", ArchiveArray{ArchiveValue(ArchiveArray{"1.1.1.1"})}),
         Code::objectNotDecoded},
        {"dns of a dictionary", with("dns", ArchiveDictionary{}), Code::unexpectedClass},
        {"shouldUseSentrel as text", with("shouldUseSentrel", "yes"), Code::wrongValueType},
        {"includeAllNetworksIfSupported as number", with("includeAllNetworksIfSupported", 1), Code::wrongValueType},
        {"a rule of a foreign class", with("onDemandRules", ArchiveArray{ArchiveObject{"Evil", {}}}),
         Code::unexpectedClass},
        {"a rule that is text", with("onDemandRules", ArchiveArray{"connect"}), Code::unexpectedClass},
        {"rules as one rule", with("onDemandRules", rule({{"action", 1}})), Code::objectNotDecoded},
        {"a rule with an unknown action", with("onDemandRules", ArchiveArray{rule({{"action", 9}})}),
         Code::objectNotDecoded},
        {"a rule without action", with("onDemandRules", ArchiveArray{rule({})}), Code::objectNotDecoded},
        {"a rule with SSIDs of numbers",
         with("onDemandRules", ArchiveArray{rule({{"action", 2}, {"SSIDMatch", ArchiveArray{1}}})}),
         Code::unexpectedClass},
        {"a rule with an unknown interface",
         with("onDemandRules", ArchiveArray{rule({{"action", 2}, {"interfaceTypeMatch", 3}})}), Code::objectNotDecoded},
        {"destination as text", with("generatedConfigDestinationURL", "file:///x"), Code::unexpectedClass},
        {"configTemplateData as text", with("configTemplateData", "client"), Code::unexpectedClass},
        {"nesting deeper than allowed", with("dns", deepArray), Code::tooDeep},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Built afresh for each row, so edits do not add up and the code belongs to this row's
        // edit alone.
        ArchiveObject object = objectOf(fullConfig(VPNProtocol::ovpn(CP::udp)));
        row.edit(object);
        // The argument is archived before refusal is entered, so an error thrown while writing
        // would not be taken for the expected refusal.
        EXPECT_EQ(refusal(KeyedArchiver::archivedData(object)), row.code);
    }
}

TEST(VPNConfig, DamagedBytesAreRefused) {
    const Bytes data = fullConfig(VPNProtocol::wireguard).archivedData();
    // Tries every proper prefix, from zero bytes to one byte short of the whole; the full length
    // is left out because it is valid.
    for (std::size_t length = 0; length < data.size(); ++length) {
        // ASSERT ends the test at the first wrong length, instead of reporting a failure for each
        // remaining one.
        ASSERT_EQ(refusal(Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(length))),
                  ArchiveError::Code::malformed)
            << length;
    }
    // One extra byte after a complete archive is enough to refuse it: the data must end where the
    // archive does.
    Bytes trailing = data;
    trailing.push_back(0);
    EXPECT_EQ(refusal(trailing), ArchiveError::Code::malformed);

    // Above the bound nothing is read at all.
    const VPNConfig huge("h", "1.2.3.4", {}, "1", "u", Bytes{1}, false, {}, VPNProtocol::ovpn(CP::tcp), false,
                         Bytes(1024 * 1024, 'x'), std::nullopt);
    // The template alone is 1024 * 1024 = 1048576 bytes, and the other fields come on top. Writing
    // such an archive succeeds; it is the reading that refuses it.
    EXPECT_EQ(refusal(huge.archivedData()), ArchiveError::Code::tooLarge);
}
