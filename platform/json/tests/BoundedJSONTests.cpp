/*
 * Compares parseJSON with the library's own parser for documents within the size and depth bounds,
 * and checks how text outside them is refused. A refusal must be a parse_error whose message names
 * the expected reason, so that a document rejected on the wrong ground fails the test.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/json/BoundedJSON.h"
#include "tests/support/JSONBoundsCases.h"

using zelk::platform::maxJSONDepth;
using zelk::platform::parseJSON;
using zelk::testsupport::nestedArrays;

namespace {

/// `levels` objects inside each other, each under the key "a", around `inner`.
std::string nestedObjects(std::size_t levels, const std::string& inner = "1") {
    std::string text;
    for (std::size_t i = 0; i < levels; ++i) text += R"({"a":)";
    // Two levels around the default value give {"a":{"a":1}}.
    return text + inner + std::string(levels, '}');
}

}  // namespace

TEST(BoundedJSONTest, DocumentsWithinTheBoundsReadAsTheLibraryReadsThem) {
    // The last document puts 256 arrays inside 256 objects: both kinds count towards the same
    // depth of 512.
    const std::vector<std::string> documents{
        "null",
        " 5 ",
        "-3",
        "18446744073709551615",
        "1.5e3",
        R"("t\u00e9xt")",
        "[]",
        "{}",
        R"({"a": [1, {"b": null, "c": [true, false]}], "d": {"e": "f"}})",
        R"({"k": 1, "k": 2})",  // the later key wins, as with the library's parser
        nestedArrays(maxJSONDepth),
        nestedObjects(maxJSONDepth / 2, nestedArrays(maxJSONDepth / 2)),
    };
    for (const auto& text : documents) {
        SCOPED_TRACE(text.substr(0, 80));
        // The limit passed is the exact length of the text, so a document that just fits must be
        // accepted.
        EXPECT_EQ(parseJSON(text, text.size()), nlohmann::json::parse(text));
    }
    const std::string bytes = "[1]";
    EXPECT_EQ(parseJSON(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), 3), nlohmann::json::array({1}));
}

TEST(BoundedJSONTest, TooLargeTooDeepAndMalformedTextAreParseErrors) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t maxBytes;
        std::string reason;
    };
    // This bracket is itself a level, so the 512 arrays put behind the prefix reach level 513.
    std::string longArrayPrefix = "[";
    for (int i = 0; i < 50'000; ++i) longArrayPrefix += "1,";
    // The million levels appear twice. With 4 MiB allowed the depth is the reason; with 1 MiB the
    // size must be reported, because it is checked before parsing starts.
    const std::vector<Case> cases{
        {"arrays one level too deep", nestedArrays(maxJSONDepth + 1), 1 << 20, "nested deeper than 512 levels"},
        {"objects one level too deep", nestedObjects(maxJSONDepth + 1), 1 << 20, "nested deeper than 512 levels"},
        {"a million levels", nestedArrays(1'000'000), 4 << 20, "nested deeper than 512 levels"},
        {"too deep after a long valid part", longArrayPrefix + nestedArrays(maxJSONDepth) + "]", 1 << 20,
         "nested deeper than 512 levels"},
        {"one byte too long", "[1]", 2, "the text is 3 bytes long, more than 2"},
        {"too long and too deep", nestedArrays(1'000'000), 1 << 20, "more than 1048576"},
        {"malformed", "{nope", 1 << 20, "syntax error"},
        {"empty", "", 1 << 20, "unexpected end of input"},
        {"trailing text", "[1] 2", 1 << 20, "expected end of input"},
        // The library reports this one as out of range; it is text that is no JSON all the same.
        {"a number beyond a double", "[1e500]", 1 << 20, "number overflow parsing '1e500'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An exception of another type is not caught here and fails the test through the
        // framework.
        try {
            parseJSON(c.text, c.maxBytes);
            ADD_FAILURE() << "parsed";
        } catch (const nlohmann::json::parse_error& error) {
            EXPECT_NE(std::string(error.what()).find(c.reason), std::string::npos) << error.what();
        }
    }
}
