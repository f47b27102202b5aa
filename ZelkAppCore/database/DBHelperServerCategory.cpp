/*
 * Maps server categories to and from text and says which of them a VPN protocol supports. Parsing
 * in both directions goes through rawValue, so its texts must stay distinct and in lower case.
 */
#include "ZelkAppCore/database/DBHelperServerCategory.h"

#include <algorithm>
#include <cctype>

namespace zelk::core {

const std::array<DBHelperServerCategory, 7> DBHelperServerCategory::allCases{standard, p2p,       onion,     ddos,
                                                                             double_,  dedicated, obfuscated};

std::string DBHelperServerCategory::rawValue() const {
    switch (value_) {
        case standard: return "standard";
        case p2p: return "p2p";
        case onion: return "onion";
        case ddos: return "ddos";
        case double_: return "double";
        case dedicated: return "dedicated";
        case obfuscated: return "obfuscated";
    }
    // Reached only by a value outside the listed cases.
    return "standard";
}

std::optional<DBHelperServerCategory> DBHelperServerCategory::init(std::string_view rawValue) {
    for (const auto category : allCases) {
        if (category.rawValue() == rawValue) return category;
    }
    return std::nullopt;
}

std::optional<DBHelperServerCategory> DBHelperServerCategory::category(std::string_view fromString) {
    std::string lower(fromString);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const auto candidate : allCases) {
        if (lower.find(candidate.rawValue()) != std::string::npos) return candidate;
    }
    return std::nullopt;
}

std::vector<DBHelperServerCategory> DBHelperServerCategory::supported(const xpc::VPNProtocol& on) {
    switch (on.kind()) {
        case xpc::VPNProtocol::Kind::wireguard: return {standard, p2p};
        case xpc::VPNProtocol::Kind::ike: return {standard, onion, p2p, ddos};
        // OpenVPN leaves the switch and gets all seven categories.
        case xpc::VPNProtocol::Kind::ovpn: break;
    }
    return {allCases.begin(), allCases.end()};
}

}  // namespace zelk::core
