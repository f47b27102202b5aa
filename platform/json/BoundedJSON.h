#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace zelk::platform {

/// How deep objects and arrays may sit inside each other in JSON that another
/// program wrote. Deeper documents are refused before any tree is built, so
/// whatever walks a parsed tree recursively stays within this many levels.
inline constexpr std::size_t maxJSONDepth = 512;

/// The size bound of a JSON answer of the service. Its largest answer, the
/// server list with every field, is several MB (about 8 MB for 6,000
/// servers); 32 MiB leaves it room to grow fourfold.
inline constexpr std::size_t maxJSONResponseBytes = std::size_t{32} * 1024 * 1024;

/// Parses JSON text that another program or the network wrote, any value at
/// the top level. Text longer than `maxBytes` and documents nested deeper than
/// `maxJSONDepth` are refused before a tree is built, with the error of text
/// that is no JSON: nlohmann::json::parse_error, which is also thrown for a
/// number beyond the range of a double.
nlohmann::json parseJSON(std::string_view text, std::size_t maxBytes);
nlohmann::json parseJSON(const std::vector<std::uint8_t>& bytes, std::size_t maxBytes);

}  // namespace zelk::platform
