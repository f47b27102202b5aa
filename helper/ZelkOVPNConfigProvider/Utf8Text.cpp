/*
 * Walks UTF-8 one code point at a time with ICU's macros, to check it or to find where trimmed
 * text begins and ends.
 */
#include "helper/ZelkOVPNConfigProvider/Utf8Text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace zelk::helper::text {

bool isValidUtf8(std::string_view bytes) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const auto length = static_cast<std::int32_t>(bytes.size());
    // ICU's offsets are signed 32-bit, so longer input is refused before the narrowed length is
    // used.
    if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) return false;
    std::int32_t i = 0;
    while (i < length) {
        UChar32 c;
        U8_NEXT(s, i, length, c);
        // U8_NEXT sets c negative for an ill-formed sequence.
        if (c < 0) return false;
    }
    return true;
}

namespace {

bool isTrimmable(UChar32 c) {
    // Tab, vertical tab and form feed are control characters to Unicode, not space separators, so
    // they are named; line feeds stay.
    return c == ' ' || c == '\t' || c == '\v' || c == '\f' || (c >= 0 && u_charType(c) == U_SPACE_SEPARATOR);
}

}  // namespace

std::string trimWhitespace(std::string_view text) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t begin = 0;
    while (begin < length) {
        std::int32_t next = begin;
        UChar32 c;
        U8_NEXT(s, next, length, c);
        if (!isTrimmable(c)) break;
        begin = next;
    }
    std::int32_t end = length;
    // Text of blanks only stops at begin and gives an empty string.
    while (end > begin) {
        std::int32_t previous = end;
        UChar32 c;
        U8_PREV(s, begin, previous, c);
        if (!isTrimmable(c)) break;
        end = previous;
    }
    return std::string(text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

}  // namespace zelk::helper::text
