/*
 * Checks the archive format on two levels: plain values through encodeValue and decodeValue, and
 * keyed objects through the archiver, the unarchiver and KeyedDecoder. The value tests build their
 * input with sampleValue or nested, or write the bytes by hand, and decodeFailure turns a thrown
 * ArchiveError into a code they can compare. The keyed tests use Point, which writes two integers
 * and can decline to be built. No state is shared between tests, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <limits>

#include "platform/ipc/Archive.h"

using namespace zelk::platform;

namespace {

// The entries include both ends of the 64-bit range, a negative date, text beyond ASCII, and empty
// strings, data and containers. "null" must stay first and "object" last, because
// EveryKindRoundTrips checks these two keys to see that the order survives.
ArchiveValue sampleValue() {
    return ArchiveDictionary{{
        {"null", nullptr},
        {"false", false},
        {"true", true},
        {"min", std::numeric_limits<std::int64_t>::min()},
        {"max", std::numeric_limits<std::int64_t>::max()},
        {"real", -2.5e-300},
        {"date", Date(std::chrono::nanoseconds(-1234567890123456789LL))},
        {"data", Bytes{0, 1, 0xFF}},
        {"empty data", Bytes{}},
        {"string", "grüße\n\"x\""},
        {"empty", ""},
        {"array", ArchiveArray{1, "two", ArchiveArray{}, nullptr}},
        {"error", ErrorObject{"Domain", -7, "It failed."}},
        {"object", ArchiveObject{"Thing", {{"a", 1}, {"b", ArchiveObject{"Inner", {}}}}}},
    }};
}

// The innermost integer counts as a level: nested(1) is the bare 0 and nested(3) is [[0]]. A depth
// of 0 also gives the bare 0, since the loop does not run.
ArchiveValue nested(std::size_t depth) {
    ArchiveValue value = 0;
    for (std::size_t i = 1; i < depth; ++i) value = ArchiveArray{value};
    return value;
}

// Returns the code of the ArchiveError that decoding throws; an exception of another type passes
// through to the test. If decoding succeeds, the failure is recorded here and objectNotDecoded is
// returned, which no caller expects, so the caller's comparison fails too.
ArchiveError::Code decodeFailure(const Bytes& bytes, const DecodingLimits& limits = {}) {
    try {
        decodeValue(bytes, limits);
    } catch (const ArchiveError& error) {
        return error.code();
    }
    ADD_FAILURE() << "decoded without error";
    return ArchiveError::Code::objectNotDecoded;
}

// A minimal secure-coded type for the keyed layer.
struct Point {
    static constexpr std::string_view className = "Point";
    std::int64_t x = 0;
    std::int64_t y = 0;
    void encode(KeyedEncoder& coder) const {
        coder.encode("x", x);
        coder.encode("y", y);
    }
    static std::optional<Point> init(const KeyedDecoder& coder) {
        // Only a missing x makes the root decline, which the unarchiver reports as
        // objectNotDecoded. An x of the wrong type gets past this check and makes decodeInt64
        // throw instead.
        if (!coder.containsValue("x")) return std::nullopt;
        return Point{coder.decodeInt64("x"), coder.decodeInt64("y")};
    }
};

}  // namespace

TEST(IpcArchive, EveryKindRoundTrips) {
    const ArchiveValue value = sampleValue();
    const Bytes bytes = encodeValue(value);
    EXPECT_EQ(decodeValue(bytes), value);
    // The order of keys is kept.
    const ArchiveValue decoded = decodeValue(bytes);
    // The reference points into decoded, so decoded has to be a named value that outlives it.
    const auto& entries = decoded.get<ArchiveDictionary>()->entries;
    EXPECT_EQ(entries.front().key, "null");
    EXPECT_EQ(entries.back().key, "object");
}

TEST(IpcArchive, EveryTruncationIsRefused) {
    const Bytes bytes = encodeValue(sampleValue());
    // Tries each proper prefix, from no bytes at all to all but the last one. The full length is
    // left out because it decodes.
    for (std::size_t length = 0; length < bytes.size(); ++length) {
        SCOPED_TRACE(length);
        EXPECT_EQ(decodeFailure(Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length))),
                  ArchiveError::Code::malformed);
    }
}

TEST(IpcArchive, MalformedAndUnboundedInputsAreRefused) {
    const std::uint64_t huge = std::uint64_t{1} << 62;
    Bytes hugeLength{7};  // a string claiming 2^62 bytes
    std::uint64_t v = huge;
    // Writes seven bits at a time, lowest first, with the high bit set while more follow. For 2^62
    // this gives eight bytes of 0x80 and then 0x40, so the length itself is well formed and only
    // its size is wrong.
    for (; v >= 0x80; v >>= 7) hugeLength.push_back(static_cast<std::uint8_t>(v | 0x80));
    hugeLength.push_back(static_cast<std::uint8_t>(v));
    struct Row {
        const char* name;
        Bytes bytes;
        ArchiveError::Code code;
        // Rows that name no limits are decoded with the default ones.
        DecodingLimits limits{};
    };
    // The limit rows sit just past their bound where that matters: nested(33) is one level too
    // deep, and the array of ten integers holds eleven values, since the array counts as one,
    // against a maximum of 10.
    const Row rows[] = {
        {"empty input", {}, ArchiveError::Code::malformed},
        {"unknown tag", {12}, ArchiveError::Code::malformed},
        {"trailing byte", {0, 0}, ArchiveError::Code::malformed},
        {"length beyond the data", hugeLength, ArchiveError::Code::malformed},
        {"count beyond the data", {8, 0xFF, 0xFF, 0xFF, 0x7F, 0}, ArchiveError::Code::malformed},
        {"overlong varint", {7, 0x80, 0x00}, ArchiveError::Code::malformed},
        {"varint of eleven bytes",
         {7, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
         ArchiveError::Code::malformed},
        {"duplicate key", {9, 2, 1, 'k', 0, 1, 'k', 1}, ArchiveError::Code::malformed},
        {"object without class", {11, 0, 0}, ArchiveError::Code::malformed},
        {"error truncated", {10, 1, 'D'}, ArchiveError::Code::malformed},
        {"nesting above the limit", encodeValue(nested(33)), ArchiveError::Code::tooDeep},
        {"more values than allowed", encodeValue(ArchiveArray(10, 1)), ArchiveError::Code::tooManyValues,
         DecodingLimits{.maxValues = 10}},
        {"more bytes than allowed", Bytes(2000, 0), ArchiveError::Code::tooLarge, DecodingLimits{.maxBytes = 1000}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(decodeFailure(row.bytes, row.limits), row.code);
    }
    // The limit itself is accepted.
    EXPECT_EQ(decodeValue(encodeValue(nested(32))), nested(32));
}

TEST(IpcArchive, AllowedClassesLookIntoContainersButNotIntoObjects) {
    // A container's own kind has to be listed as well as the kinds inside it. The dictionary below
    // is refused although it holds nothing but a string.
    const AllowedClasses strings({ValueKind::array, ValueKind::string});
    EXPECT_TRUE(strings.allows(ArchiveArray{"a", ArchiveArray{"b"}}));
    EXPECT_FALSE(strings.allows(ArchiveArray{"a", 1}));
    EXPECT_FALSE(strings.allows(ArchiveDictionary{{{"a", "b"}}}));
    EXPECT_FALSE(strings.allows(ArchiveObject{"Point", {}}));

    // An object is judged by its class name alone. "Other" passes as a member of an allowed Point,
    // but is refused when it stands in the array itself.
    const AllowedClasses points({ValueKind::array}, {"Point"});
    EXPECT_TRUE(points.allows(ArchiveArray{ArchiveObject{"Point", {{"x", ArchiveObject{"Other", {}}}}}}));
    EXPECT_FALSE(points.allows(ArchiveArray{ArchiveObject{"Other", {}}}));
}

TEST(IpcArchive, KeyedDecoderRefusesWhatItWasNotAskedFor) {
    const ArchiveObject object{"Thing", {{"text", "t"}, {"number", 3}, {"flag", true}, {"nothing", nullptr}}};
    const KeyedDecoder coder(object);
    EXPECT_EQ(coder.decodeString("text"), "t");
    EXPECT_EQ(coder.decodeString("absent"), std::nullopt);
    EXPECT_EQ(coder.decodeString("nothing"), std::nullopt);  // null reads as absent
    EXPECT_TRUE(coder.containsValue("nothing"));
    EXPECT_FALSE(coder.decodeBool("absent"));
    EXPECT_TRUE(coder.decodeBool("flag"));

    // Returns objectNotDecoded when nothing is thrown; no check below expects that code, so a
    // missing exception shows up as a mismatch.
    const auto code = [](auto&& call) {
        try {
            call();
        } catch (const ArchiveError& error) {
            return error.code();
        }
        return ArchiveError::Code::objectNotDecoded;
    };
    EXPECT_EQ(code([&] { coder.decodeString("number"); }), ArchiveError::Code::unexpectedClass);
    EXPECT_EQ(code([&] { coder.decodeData("text"); }), ArchiveError::Code::unexpectedClass);
    // The scalar getters report wrongValueType, while the string, data and object getters above
    // and below report unexpectedClass. Callers that tell the codes apart depend on this split.
    EXPECT_EQ(code([&] { coder.decodeBool("text"); }), ArchiveError::Code::wrongValueType);
    EXPECT_EQ(code([&] { coder.decodeInt64("flag"); }), ArchiveError::Code::wrongValueType);
    EXPECT_EQ(code([&] { coder.decodeObjectOfClass<Point>("text"); }), ArchiveError::Code::unexpectedClass);
}

TEST(IpcArchive, RootObjectArchive) {
    const Bytes data = KeyedArchiver::archivedData(Point{3, -4});
    const Point point = KeyedUnarchiver::unarchivedObjectOfClass<Point>(data);
    EXPECT_EQ(point.x, 3);
    EXPECT_EQ(point.y, -4);

    const auto code = [](const Bytes& bytes) {
        try {
            KeyedUnarchiver::unarchivedObjectOfClass<Point>(bytes);
        } catch (const ArchiveError& error) {
            return error.code();
        }
        // The recorded failure is needed here: malformed is also an expected code below, so the
        // return value alone could hide a decode that went through.
        ADD_FAILURE() << "unarchived without error";
        return ArchiveError::Code::malformed;
    };
    // Another root class, no magic, a root that declines to decode.
    EXPECT_EQ(code(KeyedArchiver::archivedData(ArchivedURL{"file:///x"})), ArchiveError::Code::unexpectedClass);
    EXPECT_EQ(code(Bytes(data.begin() + 4, data.end())), ArchiveError::Code::malformed);
    // With no x, Point::init returns nullopt. In the next check x is present but is a string, so
    // init gets as far as decodeInt64, which throws before y is looked at.
    EXPECT_EQ(code(KeyedArchiver::archivedData(ArchiveObject{"Point", {}})), ArchiveError::Code::objectNotDecoded);
    EXPECT_EQ(code(KeyedArchiver::archivedData(ArchiveObject{"Point", {{"x", "3"}}})),
              ArchiveError::Code::wrongValueType);
}
