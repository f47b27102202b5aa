/*
 * Feeds ManagementLineBuffer raw stream text in pieces and compares what it hands back: finished
 * lines and password prompts, in stream order. The helper feed joins the results of several
 * appends into one list, so a stream cut into many reads can be compared with the same stream read
 * whole. An unfinished tail stays in the buffer between calls, and a test that goes on with the
 * same buffer relies on the earlier input having ended cleanly.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "helper/ManagementLineBuffer.h"

using zelk::helper::ManagementLineBuffer;
using Item = ManagementLineBuffer::Item;

namespace {

Item line(std::string text) { return {Item::Kind::line, std::move(text)}; }
Item prompt() { return {Item::Kind::passwordPrompt, "ENTER PASSWORD:"}; }

std::vector<Item> feed(ManagementLineBuffer& buffer, const std::vector<std::string>& pieces) {
    std::vector<Item> items;
    for (const auto& piece : pieces) {
        auto more = buffer.append(piece);
        items.insert(items.end(), more.begin(), more.end());
    }
    return items;
}

}  // namespace

// However the stream is cut into reads, the same lines come out.
TEST(ManagementLineBuffer, SameItemsWhereverTheReadsSplit) {
    // The last two separators are U+2028 and U+2029 in UTF-8, which end a line just as CR, LF and
    // CR LF do. A CR followed by U+2028 is therefore two ends, which gives the empty line between
    // ">HOLD:x" and "last".
    const std::string stream =
        "ENTER PASSWORD:SUCCESS: password is correct\r\n>INFO:Zürich ✓\r\n>STATE:1,CONNECTED,Zürich,10.8.0.2,1.2.3.4"
        "\r\n>BYTECOUNT:1,2\n>HOLD:x\r\xE2\x80\xA8last\xE2\x80\xA9";
    const std::vector<Item> expected = {
        prompt(),
        line("SUCCESS: password is correct"),
        line(">INFO:Zürich ✓"),
        line(">STATE:1,CONNECTED,Zürich,10.8.0.2,1.2.3.4"),
        line(">BYTECOUNT:1,2"),
        line(">HOLD:x"),
        line(""),
        line("last"),
    };
    // Cuts also fall inside the prompt, between CR and LF and between the bytes of one character;
    // the first and last leave one piece empty.
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        ManagementLineBuffer buffer;
        EXPECT_EQ(feed(buffer, {stream.substr(0, cut), stream.substr(cut)}), expected) << "cut at " << cut;
        EXPECT_TRUE(buffer.pending().empty());
    }
    ManagementLineBuffer byteByByte;
    std::vector<std::string> bytes;
    for (char c : stream) bytes.emplace_back(1, c);
    EXPECT_EQ(feed(byteByByte, bytes), expected);
}

TEST(ManagementLineBuffer, UnfinishedLineWaits) {
    ManagementLineBuffer buffer;
    EXPECT_TRUE(buffer.append(">STATE:1,CONN").empty());
    EXPECT_EQ(buffer.pending(), ">STATE:1,CONN");
    EXPECT_EQ(buffer.append("ECTED,,,,\r\n"), (std::vector<Item>{line(">STATE:1,CONNECTED,,,,")}));
    // CR LF split between reads is one line end; a lone CR is one too.
    EXPECT_EQ(feed(buffer, {"a\r", "\nb\r", "c\n"}), (std::vector<Item>{line("a"), line("b"), line("c")}));
    // An empty read must not make the buffer forget the CR, or the LF would add an empty line.
    EXPECT_EQ(feed(buffer, {"a\r", "", "\n"}), (std::vector<Item>{line("a")}));
}

TEST(ManagementLineBuffer, InvalidLineIsDroppedAlone) {
    ManagementLineBuffer buffer;
    // The byte FF never occurs in UTF-8.
    EXPECT_EQ(buffer.append("bad \xFF line\r\n>HOLD:ok\r\n"), (std::vector<Item>{line(">HOLD:ok")}));
}

TEST(ManagementLineBuffer, PromptOnlyAtLineStart) {
    ManagementLineBuffer buffer;
    EXPECT_EQ(buffer.append("x ENTER PASSWORD:\r\n"), (std::vector<Item>{line("x ENTER PASSWORD:")}));
    // At a line start the prompt is complete with its colon, without a line end.
    EXPECT_EQ(feed(buffer, {"ENTER PASS", "WORD:"}), (std::vector<Item>{prompt()}));
}
