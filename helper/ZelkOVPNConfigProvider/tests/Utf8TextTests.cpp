/*
 * Checks UTF-8 validation and whitespace trimming on short literals, including malformed
 * sequences.
 */
#include <gtest/gtest.h>

#include <string>

#include "helper/ZelkOVPNConfigProvider/Utf8Text.h"

using namespace zelk::helper::text;

TEST(Utf8Text, Validity) {
    EXPECT_TRUE(isValidUtf8(""));
    EXPECT_TRUE(isValidUtf8("plain"));
    EXPECT_TRUE(isValidUtf8("Zürich ✓ \xF0\x9F\x98\x80"));
    EXPECT_FALSE(isValidUtf8("\xC3"));          // cut short
    EXPECT_FALSE(isValidUtf8("\xC0\xAF"));      // overlong
    EXPECT_FALSE(isValidUtf8("\xED\xA0\x80"));  // surrogate
    EXPECT_FALSE(isValidUtf8("\xFF"));
}

TEST(Utf8Text, TrimsBlanksAndSpaceSeparators) {
    // C2 A0 (no-break space) and E2 80 83 (em space) have to go as whole sequences; the blank
    // between x and y stays.
    EXPECT_EQ(trimWhitespace(" \t\v\f\xC2\xA0x y\xE2\x80\x83\t "), "x y");
    EXPECT_EQ(trimWhitespace("  "), "");
    EXPECT_EQ(trimWhitespace("ü"), "ü");
}
