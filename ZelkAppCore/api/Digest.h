#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::core {

/// SHA-256 of the text's UTF-8 bytes, 64 lowercase hexadecimal characters.
std::string sha256(std::string_view text);
/// HMAC-SHA-256 of the text's UTF-8 bytes keyed with the key's, 64 lowercase hexadecimal characters.
std::string hmac(std::string_view text, std::string_view key);
/// The text's UTF-8 bytes, two lowercase hexadecimal digits each.
std::string hex(std::string_view text);
/// `length` characters drawn uniformly from a–z, A–Z and 0–9 with the system's
/// cryptographic random source. Throws std::invalid_argument for a negative length.
std::string randomAlphaNumeric(long length);
/// One text of two lowercase hexadecimal digits per byte, in order.
std::vector<std::string> hexByte(const std::vector<std::uint8_t>& bytes);

}  // namespace zelk::core
