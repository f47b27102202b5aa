/*
 * Derives JSON texts at and beyond reading bounds from one valid document. An unknown key slipped
 * into the document's first object carries either nested arrays or padding, and the rest of the
 * text stays as it was. Two further texts are bare arrays and do not use the document.
 */
#include "tests/support/JSONBoundsCases.h"

#include <algorithm>
#include <stdexcept>

namespace zelk::testsupport {

std::string nestedArrays(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

std::vector<JSONBoundsCase> jsonBoundsCases(std::string_view valid, std::size_t maxBytes) {
    const auto object = valid.find('{');
    if (object == std::string_view::npos) throw std::invalid_argument("the document has no object");
    const auto prefix = valid.substr(0, object);
    // The levels down to the object: the arrays before it and the object itself.
    const std::size_t objectDepth = static_cast<std::size_t>(std::count(prefix.begin(), prefix.end(), '[')) + 1;
    // The new key goes in first and ends with a comma, so the object needs a key of its own after
    // it.
    const auto withKey = [&](std::string_view key, const std::string& value) {
        std::string text(valid.substr(0, object + 1));
        text.append("\"").append(key).append("\":").append(value).append(",");
        text.append(valid.substr(object + 1));
        return text;
    };
    // For `[{"a":1}]` the object is at depth 2, so depth 100 takes 98 arrays.
    const auto nestedTo = [&](std::size_t depth) { return withKey("zelkNested", nestedArrays(depth - objectDepth)); };
    const auto paddedTo = [&](std::size_t size) {
        // The bare size includes both quotes: 40 bytes bare and a size of 100 give 60 letters.
        const std::size_t bare = withKey("zelkPadding", "\"\"").size();
        if (bare > size) throw std::invalid_argument("the document is larger than the bound");
        return withKey("zelkPadding", "\"" + std::string(size - bare, 'x') + "\"");
    };
    return {
        {"nested 100 levels by an unknown key", nestedTo(100), true},
        {"nested 513 levels by an unknown key", nestedTo(513), false},
        {"nested 20,000 levels by an unknown key", nestedTo(20'000), false},
        {"nested 1,000,000 levels by an unknown key", nestedTo(1'000'000), false},
        {"bare arrays nested 20,000 levels", nestedArrays(20'000), false},
        {"bare arrays nested 1,000,000 levels", nestedArrays(1'000'000), false},
        {"padded to the size bound", paddedTo(maxBytes), true},
        {"padded one byte beyond the size bound", paddedTo(maxBytes + 1), false},
    };
}

}  // namespace zelk::testsupport
