/*
 * Creates random UUIDs and converts them to and from their canonical text. Both directions work on
 * the same 16 bytes in text order, so parsing and printing an identifier changes at most its
 * letter case.
 */
#include "ZelkAppCore/connection/UUID.h"

#include <random>

namespace zelk::core {

namespace {

constexpr bool isHyphenAt(std::size_t index) { return index == 8 || index == 13 || index == 18 || index == 23; }

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

UUID::UUID() : bytes_{} {
    std::random_device device;
    for (std::size_t i = 0; i < bytes_.size(); i += 4) {
        const auto word = device();
        for (std::size_t j = 0; j < 4; ++j) bytes_[i + j] = static_cast<std::uint8_t>(word >> (8 * j));
    }
    // These two lines overwrite the version and variant bits, so they must follow the random fill:
    // 0xA7 in byte 6 becomes 0x47, and 0xFF in byte 8 becomes 0xBF.
    bytes_[6] = static_cast<std::uint8_t>((bytes_[6] & 0x0F) | 0x40);
    bytes_[8] = static_cast<std::uint8_t>((bytes_[8] & 0x3F) | 0x80);
}

std::optional<UUID> UUID::fromString(std::string_view uuidString) {
    if (uuidString.size() != 36) return std::nullopt;
    std::array<std::uint8_t, 16> bytes{};
    std::size_t byte = 0;
    for (std::size_t i = 0; i < uuidString.size();) {
        if (isHyphenAt(i)) {
            if (uuidString[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        // Every group has an even number of digits, so a pair starting here ends before the next
        // hyphen position, `i + 1` stays within the 36 characters and exactly 16 bytes are
        // written.
        const int high = hexValue(uuidString[i]);
        const int low = hexValue(uuidString[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes[byte++] = static_cast<std::uint8_t>(high * 16 + low);
        i += 2;
    }
    return UUID(bytes);
}

std::string UUID::text(const char* digits) const {
    std::string result;
    result.reserve(36);
    for (std::size_t i = 0; i < bytes_.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) result += '-';
        result += digits[bytes_[i] >> 4];
        result += digits[bytes_[i] & 0x0F];
    }
    return result;
}

std::string UUID::uuidString() const { return text("0123456789ABCDEF"); }

std::string UUID::lowercasedString() const { return text("0123456789abcdef"); }

}  // namespace zelk::core
