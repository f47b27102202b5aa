#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ZelkXPCDataStructures/VPNProtocol.h"

namespace zelk::core {

/// The server categories the core knows, named by a lower-case word that the
/// service's category titles contain.
class DBHelperServerCategory {
public:
    enum Value : std::uint8_t { standard, p2p, onion, ddos, double_, dedicated, obfuscated };

    // Implicit, like an enum.
    constexpr DBHelperServerCategory(Value value) : value_(value) {}  // NOLINT(google-explicit-constructor)
    /// The case of exactly one of the seven words, or none.
    static std::optional<DBHelperServerCategory> init(std::string_view rawValue);
    /// The first case, in case order, whose word the lower-cased text contains.
    static std::optional<DBHelperServerCategory> category(std::string_view fromString);
    /// The categories offered over a protocol.
    static std::vector<DBHelperServerCategory> supported(const xpc::VPNProtocol& on);
    static const std::array<DBHelperServerCategory, 7> allCases;

    std::string rawValue() const;
    std::string string() const { return rawValue(); }
    constexpr Value value() const { return value_; }
    constexpr bool operator==(const DBHelperServerCategory&) const = default;

private:
    Value value_;
};

}  // namespace zelk::core

template <>
struct std::hash<zelk::core::DBHelperServerCategory> {
    std::size_t operator()(const zelk::core::DBHelperServerCategory& category) const {
        return std::hash<std::string>{}(category.rawValue());
    }
};
