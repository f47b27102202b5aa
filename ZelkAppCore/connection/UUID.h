#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelk::core {

/// A 128-bit universally unique identifier.
class UUID {
public:
    /// A new random (version 4) identifier.
    UUID();
    /// The identifier of a canonical 36-character text (8-4-4-4-12 hexadecimal
    /// digits, either letter case), or none.
    static std::optional<UUID> fromString(std::string_view uuidString);

    /// The canonical text in upper case.
    std::string uuidString() const;
    /// The canonical text in lower case, the form records keep.
    std::string lowercasedString() const;

    bool operator==(const UUID&) const = default;

private:
    explicit UUID(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}
    std::string text(const char* digits) const;
    std::array<std::uint8_t, 16> bytes_;
};

}  // namespace zelk::core
