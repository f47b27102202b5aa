#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::testsupport {

/// `levels` arrays inside each other: "[[...]]".
std::string nestedArrays(std::size_t levels);

/// A document of a table of JSON at and beyond the bounds of JSON from outside.
struct JSONBoundsCase {
    std::string name;
    std::string text;
    /// Within the bounds: it reads as the valid document it was made from.
    bool accepted;
};

/// Made from `valid`, a JSON text whose first '{' opens an object with at
/// least one key and has nothing but '[' and white space before it: that
/// document with an unknown key nesting it 100 (accepted), 513, 20,000 and
/// 1,000,000 levels deep in all; bare arrays nested 20,000 and 1,000,000
/// levels deep; and the document padded by an unknown key to exactly
/// `maxBytes` (accepted) and to one byte more.
std::vector<JSONBoundsCase> jsonBoundsCases(std::string_view valid, std::size_t maxBytes);

}  // namespace zelk::testsupport
