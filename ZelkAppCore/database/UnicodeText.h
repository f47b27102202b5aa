#pragma once

#include <string>

namespace zelk::core {

/// The text in normalisation form C, so canonically equal names compare equal by
/// code point (byte by byte, in UTF-8); the text itself when it cannot be normalised.
std::string nfc(const std::string& text);

}  // namespace zelk::core
