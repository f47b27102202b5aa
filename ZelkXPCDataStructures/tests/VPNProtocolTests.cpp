/*
 * Pins down the texts and numbers by which protocols, their transports and tunnel messages are
 * written and read. Protocols are lenient, with unknown text becoming IKEv2, while transports and
 * messages answer nullopt for text they do not know. The tests are tables of input and expected
 * result, so a new spelling is usually one more row.
 */
#include <gtest/gtest.h>

#include "ZelkXPCDataStructures/VPNProtocol.h"

using namespace zelk::xpc;
using CP = VPNProtocol::CommunicationProtocol;

// Ties each protocol to its raw value, technology id, transport and title. Reading back works only
// while no two protocols share a raw value or an id.
TEST(VPNProtocol, CaseTable) {
    struct Row {
        VPNProtocol protocol;
        const char* rawValue;
        int technologyId;
        CP transport;
        const char* title;
    };
    const Row rows[] = {
        {VPNProtocol::ovpn(CP::tcp), "openvpn_tcp", 5, CP::tcp, "OpenVPN (TCP)"},
        {VPNProtocol::ovpn(CP::udp), "openvpn_udp", 3, CP::udp, "OpenVPN (UDP)"},
        {VPNProtocol::ovpn(CP::xorTCP), "openvpn_xor_tcp", 17, CP::xorTCP, "OpenVPN (XOR_TCP)"},
        {VPNProtocol::ovpn(CP::xorUDP), "openvpn_xor_udp", 15, CP::xorUDP, "OpenVPN (XOR_UDP)"},
        {VPNProtocol::ike, "ikev2", 1, CP::tcp, "IKEv2"},
        {VPNProtocol::wireguard, "wireguard_udp", 35, CP::udp, "Tessel"},
    };
    // Rows are matched to allCases by index, so the table must keep the same order as that list.
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const auto& row = rows[i];
        SCOPED_TRACE(row.rawValue);
        EXPECT_EQ(row.protocol, VPNProtocol::allCases[i]);
        EXPECT_EQ(row.protocol.rawValue(), row.rawValue);
        EXPECT_EQ(row.protocol.technologyId(), row.technologyId);
        EXPECT_EQ(row.protocol.communicationProtocol(), row.transport);
        EXPECT_EQ(row.protocol.title(), row.title);
        // Both the raw value and the decimal technology id read back as the same case.
        EXPECT_EQ(VPNProtocol(row.rawValue), row.protocol);
        // For example, WireGuard's id 35 becomes the text "35", which must read as WireGuard
        // again.
        EXPECT_EQ(VPNProtocol(std::to_string(row.technologyId)), row.protocol);
    }
}

TEST(VPNProtocol, AliasesAndUnknownTexts) {
    // Matching is on the exact text: "5" is OpenVPN over TCP, but "05" is not parsed as a number
    // and falls back to IKEv2, as does a raw value with a trailing space.
    const std::pair<const char*, VPNProtocol> rows[] = {
        {"ike", VPNProtocol::ike},
        {"ovpnTCP", VPNProtocol::ovpn(CP::tcp)},
        {"ovpnUDP", VPNProtocol::ovpn(CP::udp)},
        {"ovpnXorTCP", VPNProtocol::ovpn(CP::xorTCP)},
        {"ovpnXorUDP", VPNProtocol::ovpn(CP::xorUDP)},
        // everything else, compared case-sensitively, is IKEv2
        {"", VPNProtocol::ike},
        {"OPENVPN_TCP", VPNProtocol::ike},
        {"wireguard", VPNProtocol::ike},
        {"05", VPNProtocol::ike},
        {"openvpn_tcp ", VPNProtocol::ike},
    };
    for (const auto& [text, expected] : rows) {
        SCOPED_TRACE(text);
        EXPECT_EQ(VPNProtocol(text), expected);
    }
}

TEST(VPNProtocol, CommunicationProtocolValues) {
    EXPECT_EQ(CP::init("xor_udp"), CP(CP::xorUDP));
    EXPECT_EQ(CP::init("TCP"), std::nullopt);
    EXPECT_EQ(CP::init(""), std::nullopt);
    EXPECT_EQ(CP(CP::xorTCP).description(), "XOR_TCP");
    // TCP maps to its XOR variant, and a transport that is already XOR stays as it is, so applying
    // the call twice does no harm.
    EXPECT_EQ(CP(CP::tcp).obfuscated(), CP(CP::xorTCP));
    EXPECT_EQ(CP(CP::xorTCP).obfuscated(), CP(CP::xorTCP));
    EXPECT_EQ(VPNProtocol::wireguard.communicationProtocol().obfuscated(), CP(CP::xorUDP));
    // The hash is that of the raw text, not of an enum number.
    EXPECT_EQ(std::hash<CP>{}(CP::udp), std::hash<std::string>{}("udp"));
}

TEST(AppTunnelMessage, ReadingMessageTexts) {
    struct Row {
        const char* text;
        std::optional<AppTunnelMessage> expected;
    };
    // Text that is not a resume message must be a number as a whole; spaces, a newline or a unit
    // around it are refused, while exponents and negative values pass. The last literal is split
    // because a hex escape takes in all hex digits that follow, so "\xA0" would otherwise swallow
    // the "00".
    const Row rows[] = {
        {"resume-normal", AppTunnelMessage::resume(AppTunnelMessage::ResumeType::normal)},
        {"resume-silent", AppTunnelMessage::resume(AppTunnelMessage::ResumeType::silent)},
        {"300.0", AppTunnelMessage::snooze(300.0)},
        {"300", AppTunnelMessage::snooze(300.0)},
        {"1e3", AppTunnelMessage::snooze(1000.0)},
        {"-2.5", AppTunnelMessage::snooze(-2.5)},
        {"Resume-Normal", std::nullopt},
        {"", std::nullopt},
        {"snooze", std::nullopt},
        {" 300", std::nullopt},
        {"300 ", std::nullopt},
        {"300\n", std::nullopt},
        {"300s", std::nullopt},
        {"3\xC2\xA0"
         "00",
         std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(AppTunnelMessage::init(row.text), row.expected);
    }
}

TEST(AppTunnelMessage, RawValues) {
    // The raw value drops the duration, and "snooze" does not read back as a message, so a snooze
    // cannot be restored from it.
    EXPECT_EQ(AppTunnelMessage::snooze(300).rawValue(), "snooze");
    EXPECT_EQ(AppTunnelMessage::resume(AppTunnelMessage::ResumeType::silent).rawValue(), "resume-silent");
    // Takes the whole message text, prefix included; "resume" without a type gives nullopt.
    EXPECT_EQ(AppTunnelMessage::resumeType("resume-normal"), AppTunnelMessage::ResumeType::normal);
    EXPECT_EQ(AppTunnelMessage::resumeType("resume"), std::nullopt);
}
