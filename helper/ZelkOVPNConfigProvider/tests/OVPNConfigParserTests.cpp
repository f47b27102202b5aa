/*
 * Feeds text to OVPNConfigParser and checks both directions: parse, which turns text into
 * directives or throws ParseError, and canonicalText, which turns directives back into text or
 * returns nothing when it can't. Tables of short inputs pin down line, inline block and connection
 * block syntax, with a missing expected value standing for a refusal. Input that is accepted then
 * usually goes through expectRoundTrip, which parses the canonical text again and compares the
 * directives. The last test applies the same round trip to the files in the corpus directory.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "helper/ZelkOVPNConfigProvider/OVPNConfigParser.h"
#include "tests/support/TestSupport.h"

using zelk::helper::OVPNConfigParser;
using Directive = OVPNConfigParser::Directive;
using Arguments = std::vector<std::string>;

namespace {

// The arguments of each directive of `text`; none when it is refused.
std::optional<std::vector<Arguments>> argumentsOf(const std::string& text) {
    // Only ParseError counts as a refusal; another exception escapes and fails the test. Text
    // without directives gives an empty vector, which is not equal to the nullopt of a refusal.
    try {
        std::vector<Arguments> result;
        // Only the arguments are kept, so inline content and nested directives need the separate
        // tests below.
        for (const auto& directive : OVPNConfigParser::parse(text)) result.push_back(directive.arguments);
        return result;
    } catch (const OVPNConfigParser::ParseError&) {
        return std::nullopt;
    }
}

// The directives of `text` come back unchanged from their canonical text
// (when they have one), which is itself canonical.
void expectRoundTrip(const std::string& text, const std::string& label, bool writable = true) {
    // The text must parse: a ParseError thrown here is not caught and fails the calling test.
    const auto directives = OVPNConfigParser::parse(text);
    const auto canonical = OVPNConfigParser::canonicalText(directives);
    // With writable false, a missing canonical text is tolerated, but one that exists must still
    // pass the checks below.
    if (!writable && !canonical) return;
    // This assertion guards the dereferences below. It leaves only this helper, so the caller goes
    // on with its next case.
    ASSERT_TRUE(canonical) << label;
    EXPECT_EQ(OVPNConfigParser::parse(*canonical), directives) << label << "\n" << *canonical;
    // The line above compares directives; this one compares text, so writing the reread directives
    // must give the very same bytes.
    EXPECT_EQ(OVPNConfigParser::canonicalText(OVPNConfigParser::parse(*canonical)), canonical) << label;
}

struct LineCase {
    const char* name;
    // A std::string rather than a C string, so that a case can hold a NUL. The NUL case passes its
    // length, 12, made of 6 characters for "verb 3", the NUL itself, and 5 for "up x" with its
    // line feed.
    std::string text;
    std::optional<std::vector<Arguments>> expected;  // none: refused
};

// Source for lines at the length limit. "x " plus substr(2) is 2 + 248 = 250 characters before the
// line feed and is accepted; "x " plus substr(1) is 2 + 249 = 251 and is refused.
const std::string k250(250, 'a');

// Lines as OpenVPN 2.6 tokenises them (each checked against the real binary).
const std::vector<LineCase> kLineCases = {
    {"plain", "remote 10.1.2.3 1194\n", {{{"remote", "10.1.2.3", "1194"}}}},
    {"every C-locale blank separates", "\tremote\va\f1194\r\n", {{{"remote", "a", "1194"}}}},
    {"no other blank does",
     "remote\xC2\xA0"
     "a\x1C 1194\n",
     {{{"remote\xC2\xA0"
        "a\x1C",
        "1194"}}}},
    {"empty and blank lines", "\n \t\r\n\nclient", {{{"client"}}}},
    {"comments", "# a\n ; b\nremote a # c\nremote b ;d\n", {{{"remote", "a"}, {"remote", "b"}}}},
    {"# and ; inside a token", "remote a#b c;d\n", {{{"remote", "a#b", "c;d"}}}},
    {"double quotes", "remote \"a b # c\" \"\"\n", {{{"remote", "a b # c", ""}}}},
    {"escapes in double quotes", R"(remote "a\"b\\c\ d")", {{{"remote", "a\"b\\c d"}}}},
    {"single quotes are literal", R"(remote 'a\b "c"')", {{{"remote", R"(a\b "c")"}}}},
    {"escapes outside quotes", R"(remote a\ b c\\d e\"f)", {{{"remote", "a b", "c\\d", "e\"f"}}}},
    {"a quote inside a token is ordinary", "remote a\"b c'd e\"f\"g\n", {{{"remote", "a\"b", "c'd", "e\"f\"g"}}}},
    {"quoted names", "\"up\" x\n'up' y\n", {{{"up", "x"}, {"up", "y"}}}},
    {"leading dashes",
     "--up x\n\"--up\" y\n-up z\n---up w\n-- v\n",
     {{{"up", "x"}, {"up", "y"}, {"-up", "z"}, {"-up", "w"}, {"--", "v"}}}},
    {"a carriage return does not end a line", "remote a\rup /bin/sh\n", {{{"remote", "a", "up", "/bin/sh"}}}},
    {"nor does a line separator", "# \xE2\x80\xA8<cert>\nup x\n", {{{"up", "x"}}}},
    {"byte order mark at the start", "\xEF\xBB\xBFverb 3\n", {{{"verb", "3"}}}},
    {"byte order mark elsewhere", "verb 3\n\xEF\xBB\xBFup x\n", {{{"verb", "3"}, {"\xEF\xBB\xBFup", "x"}}}},
    {"a name and 15 parameters",
     "x 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15\n",
     {{{"x", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12", "13", "14", "15"}}}},
    {"longest line", "x " + k250.substr(2) + "\n", {{{"x", k250.substr(2)}}}},
    // Refused: OpenVPN refuses these or could read them differently.
    {"unterminated double quote", "remote \"a\n", std::nullopt},
    {"unterminated single quote", "remote 'a\n", std::nullopt},
    {"other escape in double quotes", "remote \"a\\nb\"\n", std::nullopt},
    {"other escape outside quotes", "u\\p x\n", std::nullopt},
    {"escaped line feed", "remote a\\\nup x\n", std::nullopt},
    {"escape at the start of a token", "remote \\ a\n", std::nullopt},
    {"text right after a closing quote", "remote \"a\"b\n", std::nullopt},
    {"16 parameters", "x 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n", std::nullopt},
    {"line too long", "x " + k250.substr(1) + "\n", std::nullopt},
    {"NUL", std::string("verb 3\0up x\n", 12), std::nullopt},
};

}  // namespace

// Runs the table in two steps: the arguments must match or the text be refused, and accepted text
// must also survive being written and read again.
TEST(OVPNConfigParser, ReadsLinesAsOpenVpnDoes) {
    for (const auto& c : kLineCases) {
        EXPECT_EQ(argumentsOf(c.text), c.expected) << c.name;
        // Some of these have no canonical text (names that are not plain, a line too long once quoted).
        if (c.expected) expectRoundTrip(c.text, c.name, false);
    }
}

TEST(OVPNConfigParser, InlineBlocks) {
    // The CR LF line ends are deliberate: block content must come back byte for byte, although a
    // carriage return counts as a blank on directive lines.
    const std::string pem = "-----BEGIN CERTIFICATE-----\r\nMIIB\r\n-----END CERTIFICATE-----\r\n";
    struct Case {
        const char* name;
        std::string text;
        // An empty string is an accepted block with nothing in it, which differs from no value at
        // all.
        std::optional<std::string> content;  // of the one block; none: refused
    };
    const std::vector<Case> cases = {
        {"content kept as it is", "<ca>\n" + pem + "</ca>\n", pem},
        {"blanks around the tags", " <ca> # note\n" + pem + "\v </ca>\r\n", pem},
        {"quoted tag", "\"<ca>\"\n" + pem + "</ca>", pem},
        {"tag with leading dashes", "--<ca>\n" + pem + "</ca>", pem},
        {"empty block", "<ca>\n</ca>\n", ""},
        {"directives and other tags inside are content", "<ca>\nup x\n</cert>\n</CA>\n</ca>\n",
         "up x\n</cert>\n</CA>\n"},
        // OpenVPN reads on past it: refused, as the block's end is in doubt.
        {"a no-break space before a closing tag", "<ca>\n\xC2\xA0</ca>\nup x\n</ca>\n", std::nullopt},
        {"text after the opening tag", "<ca> x\n</ca>\n", std::nullopt},
        {"text after the closing tag", "<ca>\nx\n</ca>up x\n", std::nullopt},
        {"closing tag after other text", "<ca>\nx</ca>\n</ca>\n", std::nullopt},
        {"closing tag in a comment", "<ca>\n# </ca>\n</ca>\n", std::nullopt},
        {"no closing tag", "<ca>\nx\n", std::nullopt},
        {"closing tag in other letters", "<ca>\nx\n</CA>\n", std::nullopt},
        {"tag in capitals", "<Ca>\nx\n</Ca>\n", std::nullopt},
        {"tag with a dot", "<c.a>\nx\n</c.a>\n", std::nullopt},
        {"stray closing tag", "</ca>\n", std::nullopt},
        {"long line in a block", "<ca>\n" + std::string(251, 'A') + "\n</ca>\n", std::nullopt},
    };
    for (const auto& c : cases) {
        // Stays without a value when parse throws, which is what a refused case expects.
        std::optional<std::string> content;
        try {
            const auto directives = OVPNConfigParser::parse(c.text);
            // One directive shows that nothing inside or after the block was read as a directive
            // of its own. In the case holding "up x" and "</cert>", both lines must end up in the
            // content.
            ASSERT_EQ(directives.size(), 1u) << c.name;
            EXPECT_EQ(directives[0].arguments, Arguments{"ca"}) << c.name;
            content = directives[0].inlineContent;
            // Without this check, a directive named ca that came back with no content would look
            // just like a refusal and let a refused case pass.
            ASSERT_TRUE(content) << c.name;
        } catch (const OVPNConfigParser::ParseError&) {
        }
        EXPECT_EQ(content, c.content) << c.name;
        if (c.content) expectRoundTrip(c.text, c.name);
    }
}

// Unlike an inline block, whose lines are kept as text, a connection block is parsed into nested
// directives.
TEST(OVPNConfigParser, ConnectionBlocks) {
    const auto directives = OVPNConfigParser::parse(
        "client\n<connection>\n# first\nremote a 1194\n 'proto' tcp-client\n</connection>\n"
        "<connection>\n</connection>\nverb 3\n");
    // Each entry is arguments, inline content, nested directives. The comment line leaves no
    // trace, the quoted 'proto' becomes a plain name, and the empty second block is still kept as
    // a directive.
    const std::vector<Directive> expected = {
        {{"client"}, std::nullopt, {}},
        {{"connection"},
         std::nullopt,
         {{{"remote", "a", "1194"}, std::nullopt, {}}, {{"proto", "tcp-client"}, std::nullopt, {}}}},
        {{"connection"}, std::nullopt, {}},
        {{"verb", "3"}, std::nullopt, {}},
    };
    EXPECT_EQ(directives, expected);
    // Names are written bare and parameters in double quotes, whether or not the source quoted
    // them.
    EXPECT_EQ(OVPNConfigParser::canonicalText(directives),
              "client\n<connection>\nremote \"a\" \"1194\"\nproto \"tcp-client\"\n</connection>\n"
              "<connection>\n</connection>\nverb \"3\"\n");

    // The third text shows that the closing tag is refused inside the block even as a quoted
    // parameter.
    for (const char* refused : {
             "<connection>\nremote a\n<ca>\nx\n</ca>\n</connection>\n",  // a block inside
             "<connection>\nremote a\n",                                 // never closed
             "<connection>\nremote \"</connection>\"\n</connection>\n",  // closing tag inside
             "connection\n",                                             // not a block
             "<connection>\nu\\p x\n</connection>\n",                    // same line rules inside
         }) {
        EXPECT_THROW(OVPNConfigParser::parse(refused), OVPNConfigParser::ParseError) << refused;
    }
}

TEST(OVPNConfigParser, CanonicalText) {
    // Built by hand rather than parsed, to test writing alone. Of the special characters here only
    // the double quote and the backslash gain a backslash; the number sign, semicolon and single
    // quote are left to the surrounding quotes, and an empty parameter becomes a pair of quotes.
    const std::vector<Directive> directives = {
        {{"remote", "a b", "x\"y\\z", "#;'", ""}, std::nullopt, {}},
        {{"ca"}, "line\n", {}},
        {{"auth-user-pass"}, std::nullopt, {}},
    };
    EXPECT_EQ(OVPNConfigParser::canonicalText(directives),
              "remote \"a b\" \"x\\\"y\\\\z\" \"#;'\" \"\"\n<ca>\nline\n</ca>\nauth-user-pass\n");

    // What would not read back the same is not written.
    const std::vector<std::pair<const char*, Directive>> unwritable = {
        {"control character", {{"remote", "a\tb"}, std::nullopt, {}}},
        {"delete character", {{"remote", "a\x7f"}, std::nullopt, {}}},
        {"quoted name", {{"up x"}, std::nullopt, {}}},
        {"name with a leading dash", {{"-up"}, std::nullopt, {}}},
        {"empty name", {{""}, std::nullopt, {}}},
        {"no name", {Arguments{}, std::nullopt, {}}},
        {"too many parameters", {Arguments(17, "x"), std::nullopt, {}}},
        {"line too long once quoted", {{"x", std::string(240, '"')}, std::nullopt, {}}},
        {"content holding its closing tag", {{"ca"}, "a\n</ca>\nb\n", {}}},
        {"content without a last line feed", {{"ca"}, "a", {}}},
        {"content with a NUL", {{"ca"}, std::string("a\0\n", 3), {}}},
        {"block with parameters", {{"ca", "x"}, "a\n", {}}},
        {"block inside a connection block", {{"connection"}, std::nullopt, {{{"ca"}, "a\n", {}}}}},
        {"parameter ending a connection block",
         {{"connection"}, std::nullopt, {{{"remote", "</connection>"}, std::nullopt, {}}}}},
    };
    // The limits are those of parsing. Arguments(17, "x") is a name and 16 parameters, one too
    // many. The 240 double quotes double to 480 characters once escaped, far beyond the 250 of a
    // line, though unescaped they would fit.
    for (const auto& [name, directive] : unwritable) {
        EXPECT_EQ(OVPNConfigParser::canonicalText({directive}), std::nullopt) << name;
    }
}

TEST(OVPNConfigParser, CorpusRoundTrip) {
    int parsed = 0;
    for (const auto& entry : std::filesystem::directory_iterator(ZELK_OVPN_CORPUS)) {
        if (entry.path().extension() != ".ovpn") continue;
        const std::string text = zelk::testsupport::readFile(entry.path());
        const std::string name = entry.path().filename().string();
        try {
            // The result is dropped: this call only sorts out files that the parser refuses, so
            // that expectRoundTrip can't throw for them.
            OVPNConfigParser::parse(text);
        } catch (const OVPNConfigParser::ParseError&) {
            continue;
        }
        ++parsed;
        if (name.starts_with("benign-") || name.starts_with("accepted-")) {
            expectRoundTrip(text, name);
        } else {
            // Files of the other kinds may parse and yet hold something that can't be written
            // back, so a missing canonical text is no failure here.
            expectRoundTrip(text, name, false);
        }
    }
    // Keeps the test from passing on an empty corpus, where the loop would check nothing.
    EXPECT_GE(parsed, 5);
}
