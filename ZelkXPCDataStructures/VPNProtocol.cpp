/*
 * Converts protocols, transports and tunnel messages to and from their text and number forms.
 * Reading a protocol accepts several spellings, while writing gives one, which has to stay among
 * those accepted for a value to survive the round trip. Strictness differs: unknown transport and
 * message texts give nullopt, but an unknown protocol text gives ike.
 */
#include "ZelkXPCDataStructures/VPNProtocol.h"

#include <cerrno>
#include <clocale>
#include <cstdlib>

namespace zelk::xpc {

using CP = VPNProtocol::CommunicationProtocol;

// Matches whole texts in lower case only, so the upper-case form from description() does not read
// back.
std::optional<CP> CP::init(std::string_view rawValue) {
    if (rawValue == "tcp") return CP(tcp);
    if (rawValue == "udp") return CP(udp);
    if (rawValue == "xor_tcp") return CP(xorTCP);
    if (rawValue == "xor_udp") return CP(xorUDP);
    return std::nullopt;
}

std::string CP::rawValue() const {
    switch (value_) {
        case tcp: return "tcp";
        case udp: return "udp";
        case xorTCP: return "xor_tcp";
        case xorUDP: return "xor_udp";
    }
    return {};
}

std::string CP::description() const {
    std::string text = rawValue();
    // Shifts only a to z, so the locale plays no part and the underscore in "xor_tcp" is kept.
    for (char& c : text) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    return text;
}

CP CP::obfuscated() const {
    switch (value_) {
        case tcp: return CP(xorTCP);
        case udp: return CP(xorUDP);
        default: return *this;
    }
}

// A constexpr constructor with constant arguments sets these before any dynamic initialisation, so
// static initialisers elsewhere may read them. Equality ignores the transport of ike and
// wireguard, but communicationProtocol() still returns it, so it agrees with the alias table.
const VPNProtocol VPNProtocol::ike{VPNProtocol::Kind::ike, CP::tcp};
const VPNProtocol VPNProtocol::wireguard{VPNProtocol::Kind::wireguard, CP::udp};
const VPNProtocol VPNProtocol::allCases[6] = {
    VPNProtocol(Kind::ovpn, CP::tcp),    VPNProtocol(Kind::ovpn, CP::udp), VPNProtocol(Kind::ovpn, CP::xorTCP),
    VPNProtocol(Kind::ovpn, CP::xorUDP), VPNProtocol(Kind::ike, CP::tcp),  VPNProtocol(Kind::wireguard, CP::udp),
};

VPNProtocol::VPNProtocol(std::string_view rawValue) : kind_(Kind::ike), transport_(CP::tcp) {
    struct Alias {
        std::string_view texts[3];
        Kind kind;
        CP::Value transport;
    };
    // Each row must hold the text rawValue() writes and the number technologyId() returns: "17"
    // gives OpenVPN over xorTCP, whose id is 17 again. A new case needs a row here, an entry in
    // allCases and a branch in each switch over the kind.
    static constexpr Alias aliases[] = {
        {{"ike", "ikev2", "1"}, Kind::ike, CP::tcp},
        {{"ovpnTCP", "openvpn_tcp", "5"}, Kind::ovpn, CP::tcp},
        {{"ovpnUDP", "openvpn_udp", "3"}, Kind::ovpn, CP::udp},
        {{"ovpnXorTCP", "openvpn_xor_tcp", "17"}, Kind::ovpn, CP::xorTCP},
        {{"ovpnXorUDP", "openvpn_xor_udp", "15"}, Kind::ovpn, CP::xorUDP},
        {{"wireguard_udp", "35", {}}, Kind::wireguard, CP::udp},
    };
    if (rawValue.empty()) return;
    for (const auto& alias : aliases) {
        for (auto text : alias.texts) {
            // Passes over the unfilled third slot of the wireguard row. The comparison is exact,
            // so "WIREGUARD_UDP" matches nothing and stays ike.
            if (!text.empty() && text == rawValue) {
                kind_ = alias.kind;
                transport_ = alias.transport;
                return;
            }
        }
    }
}

std::string VPNProtocol::rawValue() const {
    switch (kind_) {
        // Builds on the transport's own text: "openvpn_" and "xor_udp" join to "openvpn_xor_udp",
        // an alias above. Changing a transport text therefore changes this one too.
        case Kind::ovpn: return "openvpn_" + transport_.rawValue();
        case Kind::ike: return "ikev2";
        case Kind::wireguard: return "wireguard_udp";
    }
    return {};
}

int VPNProtocol::technologyId() const {
    switch (kind_) {
        case Kind::ike: return 1;
        case Kind::wireguard: return 35;
        case Kind::ovpn:
            switch (transport_.value()) {
                case CP::tcp: return 5;
                case CP::udp: return 3;
                case CP::xorTCP: return 17;
                case CP::xorUDP: return 15;
            }
    }
    return 0;
}

std::string VPNProtocol::title() const {
    switch (kind_) {
        case Kind::ike: return "IKEv2";
        case Kind::wireguard: return "Tessel";
        case Kind::ovpn: return "OpenVPN (" + transport_.description() + ")";
    }
    return {};
}

// ---- AppTunnelMessage ----

std::optional<AppTunnelMessage::ResumeType> AppTunnelMessage::resumeType(std::string_view rawValue) {
    if (rawValue == "resume-normal") return ResumeType::normal;
    if (rawValue == "resume-silent") return ResumeType::silent;
    return std::nullopt;
}

std::string AppTunnelMessage::rawValue(ResumeType type) {
    return type == ResumeType::normal ? "resume-normal" : "resume-silent";
}

// A snooze does not read back from this text, since init expects the number of seconds itself and
// "snooze" is not a number.
std::string AppTunnelMessage::rawValue() const { return resume_ ? rawValue(*resume_) : "snooze"; }

namespace {

/// Reads the whole text as a C-locale floating-point number, as strtod does.
std::optional<double> parseWholeDouble(std::string_view text) {
    // Without this, strtod would stop at the start of the text, which is also its end, and the
    // empty text would pass as 0.
    if (text.empty()) return std::nullopt;
    for (unsigned char c : text) {
        // Blanks would be skipped by strtod and bytes outside ASCII are never part of a number.
        if (c == ' ' || (c >= '\t' && c <= '\r') || c >= 0x80 || c == '\0') return std::nullopt;
    }
    // Made once and kept for the life of the process. It fixes the decimal point, so "1.5" parses
    // whatever locale the process has set.
    static locale_t cLocale = newlocale(LC_ALL_MASK, "C", nullptr);
    // strtod needs a terminating null, which a string_view does not promise.
    const std::string copy(text);
    char* end = nullptr;
    errno = 0;
    const double value = strtod_l(copy.c_str(), &end, cLocale);
    // Requires every character to be used: "30s" stops at the "s" and is refused.
    if (end != copy.c_str() + copy.size()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<AppTunnelMessage> AppTunnelMessage::init(std::string_view rawValue) {
    if (rawValue == "resume-silent") return resume(ResumeType::silent);
    if (rawValue == "resume-normal") return resume(ResumeType::normal);
    // Any other text has to be a plain number, taken as seconds: "90" gives a snooze of 90.
    if (auto seconds = parseWholeDouble(rawValue)) return snooze(*seconds);
    return std::nullopt;
}

}  // namespace zelk::xpc
