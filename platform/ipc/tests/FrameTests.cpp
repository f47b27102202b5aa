/*
 * Checks how a byte stream is cut back into frames and how calls and replies are turned into
 * bytes. Payloads are framed with makeFrame, fed to a FrameReader in pieces of several sizes
 * through append and through consume, and compared with what went in. Messages must survive
 * encodeMessage followed by decodeMessage, and the frame builders that skip a step must give
 * identical bytes. Damaged input must end in FrameError at the frame level and in ArchiveError at
 * the message level.
 */
#include <gtest/gtest.h>

#include "platform/ipc/Frame.h"
#include "platform/ipc/Message.h"

using namespace zelk::platform;

TEST(IpcFrame, ReaderReassemblesFramesFromAnySplit) {
    const Bytes a = {1, 2, 3};
    // 70000 is 0x011170, so this length needs three of the four header bytes, where the first
    // frame's length of 3 needs one.
    const Bytes b(70000, 0xAB);
    Bytes stream = makeFrame(a);
    const Bytes second = makeFrame(b);
    stream.insert(stream.end(), second.begin(), second.end());

    // The first frame takes 4 + 3 = 7 bytes. Steps of 1, 3 and 5 therefore cut inside headers, and
    // with 5 the second piece holds the end of one frame and the start of the next. The last size
    // delivers both frames in one call, which is why taking frames needs an inner loop.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{5}, stream.size()}) {
        SCOPED_TRACE(chunk);
        FrameReader reader;
        std::vector<Bytes> frames;
        for (std::size_t offset = 0; offset < stream.size(); offset += chunk) {
            const std::size_t length = std::min(chunk, stream.size() - offset);
            reader.append(std::span<const std::uint8_t>(stream.data() + offset, length));
            while (reader.hasFrame()) frames.push_back(reader.takeFrame());
        }
        ASSERT_EQ(frames.size(), 2u);
        EXPECT_EQ(frames[0], a);
        EXPECT_EQ(frames[1], b);
        EXPECT_FALSE(reader.inFrame());
        // Nothing is waiting any more, and taking is refused rather than undefined.
        EXPECT_THROW(reader.takeFrame(), std::logic_error);

        // Handed out where they lie when whole, copied when split: the same payloads.
        FrameReader consuming;
        std::vector<Bytes> consumed;
        for (std::size_t offset = 0; offset < stream.size(); offset += chunk) {
            const std::size_t length = std::min(chunk, stream.size() - offset);
            consuming.consume(
                std::span<const std::uint8_t>(stream.data() + offset, length),
                [&](std::span<const std::uint8_t> payload) { consumed.emplace_back(payload.begin(), payload.end()); });
        }
        EXPECT_EQ(consumed, frames);
        EXPECT_FALSE(consuming.inFrame());
    }
}

TEST(IpcFrame, BadLengthIsRefusedOnTheHeaderAlone) {
    // One above the bound of 0x100000, so the header built from it below is 00 10 00 01.
    const std::uint32_t tooLong = kMaxFramePayload + 1;
    const Bytes headers[] = {
        {0, 0, 0, 0},
        {static_cast<std::uint8_t>(tooLong >> 24), static_cast<std::uint8_t>(tooLong >> 16),
         static_cast<std::uint8_t>(tooLong >> 8), static_cast<std::uint8_t>(tooLong)},
        {0xFF, 0xFF, 0xFF, 0xFF},
    };
    const auto ignore = [](std::span<const std::uint8_t>) {};
    for (const auto& header : headers) {
        FrameReader reader;
        EXPECT_THROW(reader.append(header), FrameError);
        // The stream has lost its framing: nothing more is taken.
        EXPECT_THROW(reader.append(Bytes{0}), FrameError);

        // Also behind a good frame in the same bytes, and split from its header.
        Bytes stream = makeFrame(Bytes{7});
        stream.insert(stream.end(), header.begin(), header.end());
        FrameReader consuming;
        std::size_t taken = 0;
        EXPECT_THROW(consuming.consume(stream, [&](std::span<const std::uint8_t>) { ++taken; }), FrameError);
        // The good frame is handed out before the bad header behind it raises the error.
        EXPECT_EQ(taken, 1u);
        // These bytes are a valid frame with a one-byte payload; they are refused because of the
        // error before them.
        EXPECT_THROW(consuming.consume(Bytes{0, 0, 0, 1, 0}, ignore), FrameError);
        FrameReader split;
        // Two header bytes are not enough to judge the length, so this call must not throw; the
        // next one completes the header and must.
        split.consume(std::span<const std::uint8_t>(header.data(), 2), ignore);
        EXPECT_THROW(split.consume(std::span<const std::uint8_t>(header.data() + 2, 2), ignore), FrameError);
    }
    // The bound itself is a valid length.
    FrameReader reader;
    reader.append(Bytes{0, 0x10, 0, 0});
    // The header is complete and its payload is still to come, which counts as being inside a
    // frame.
    EXPECT_TRUE(reader.inFrame());

    // The sending side keeps the same limits, zero and one above the bound, but reports them as
    // length_error.
    EXPECT_THROW(makeFrame(Bytes{}), std::length_error);
    EXPECT_THROW(makeFrame(Bytes(kMaxFramePayload + 1)), std::length_error);
}

TEST(IpcMessage, CallsAndRepliesRoundTrip) {
    // Serial 300 does not fit in one byte, the arguments mix types, and the last reply carries a
    // failure where the others carry arguments.
    const Message messages[] = {
        {.kind = Message::Kind::call, .serial = 0, .selector = "ovpnDisconnect"},
        {.kind = Message::Kind::call, .serial = 300, .selector = "a:b:", .arguments = {"x", 1, Bytes{9}}},
        {.kind = Message::Kind::reply, .serial = 7, .arguments = {nullptr}},
        {.kind = Message::Kind::reply, .serial = 8, .failure = ErrorObject{"D", 3, "no"}},
    };
    for (const auto& message : messages) {
        EXPECT_EQ(decodeMessage(encodeMessage(message)), message);
        // Built in place, the frame holds the same bytes; so does a call's without a Message.
        const Bytes frame = makeFrame(encodeMessage(message));
        EXPECT_EQ(encodeMessageFrame(message), frame);
        // encodeCallFrame takes a selector and arguments, so replies have no counterpart to
        // compare.
        if (message.kind == Message::Kind::call) {
            EXPECT_EQ(encodeCallFrame(message.serial, message.selector, message.arguments), frame);
        }
    }
}

TEST(IpcMessage, MalformedEnvelopesAreRefused) {
    // An encoded empty argument list, used as a valid body so that the defect of a row lies in the
    // bytes around it.
    const Bytes emptyArguments = {8, 0};
    const Bytes failure = encodeValue(ErrorObject{"D", 1, "x"});
    auto join = [](Bytes head, const Bytes& tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    const std::uint8_t v = kMessageVersion;
    // The well-formed call reads as version, kind 1, serial 0, selector length 1, the selector
    // itself and then the body.
    const std::pair<const char*, Bytes> rows[] = {
        {"empty", {}},
        {"version only", {v}},
        {"another version", join({static_cast<std::uint8_t>(v + 1), 1, 0, 1, 's'}, emptyArguments)},
        {"no version", join({1, 0, 1, 's'}, emptyArguments)},
        {"unknown kind", join({v, 3, 0, 1, 's'}, emptyArguments)},
        {"call without selector", join({v, 1, 0, 0}, emptyArguments)},
        {"call carrying a failure", join({v, 1, 0, 1, 's'}, failure)},
        {"reply without serial", join({v, 2, 0}, emptyArguments)},
        {"body that is no array", {v, 1, 0, 1, 's', 7, 0}},
        {"trailing bytes", join(join({v, 1, 0, 1, 's'}, emptyArguments), {0})},
        {"missing body", {v, 1, 0, 1, 's'}},
    };
    // The rows differ from a well-formed call only where they say.
    EXPECT_NO_THROW(decodeMessage(join({v, 1, 0, 1, 's'}, emptyArguments)));
    for (const auto& [name, bytes] : rows) {
        SCOPED_TRACE(name);
        EXPECT_THROW(decodeMessage(bytes), ArchiveError);
    }
}
