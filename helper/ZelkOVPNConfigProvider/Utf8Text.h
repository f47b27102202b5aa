#pragma once

#include <string>
#include <string_view>

// Small helpers for UTF-8 text used across the helper daemon.
namespace zelk::helper::text {

/// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates).
bool isValidUtf8(std::string_view bytes);

/// Removes blanks, tabs, vertical tabs, form feeds and other Unicode space
/// separators from both ends of valid UTF-8 text.
std::string trimWhitespace(std::string_view text);

}  // namespace zelk::helper::text
