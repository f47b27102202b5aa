#pragma once

#include <string>
#include <string_view>
#include <vector>

// Small helpers for UTF-8 text shared by the configuration reader and the
// management-interface client.
namespace zelk::helper::text {

/// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates).
bool isValidUtf8(std::string_view bytes);

/// Splits text at LF, CR, CR LF, U+2028 and U+2029; the terminators are removed.
/// A terminator at the very end yields no empty last line.
std::vector<std::string> splitLines(std::string_view text);

/// Removes blanks, tabs, vertical tabs, form feeds and other Unicode space
/// separators from both ends of valid UTF-8 text.
std::string trimWhitespace(std::string_view text);

}  // namespace zelk::helper::text
