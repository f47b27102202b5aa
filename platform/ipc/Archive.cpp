/*
 * Turns ArchiveValue trees into bytes and back, and maps keyed objects onto those trees. Encoding
 * walks a tree through appendValue, appendArray and appendFields, which append to one buffer and
 * apply no limits. Decoding mirrors this in ArchiveReader, whose offset and value count run
 * through the whole recursion, so each read resumes where the last one stopped. KeyedEncoder and
 * KeyedDecoder work on the fields of one object; which kinds and classes are acceptable is checked
 * against AllowedClasses after the bytes are decoded. A change to the bytes written needs its
 * counterpart in the reader.
 */
#include "platform/ipc/Archive.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <unordered_set>

namespace zelk::platform {

namespace {

// These numbers are stored bytes, so changing one makes existing archives unreadable. They differ
// from ValueKind: a boolean takes two tags, which puts the later kinds one higher, as with
// integer, kind 2 but tag 3.
enum Tag : std::uint8_t {
    tagNull = 0,
    tagFalse = 1,
    tagTrue = 2,
    tagInteger = 3,
    tagReal = 4,
    tagDate = 5,
    tagData = 6,
    tagString = 7,
    tagArray = 8,
    tagDictionary = 9,
    tagError = 10,
    tagObject = 11,
};

// Most significant byte first: 258 becomes six zero bytes, then 1 and 2.
void appendFixed64(Bytes& out, std::uint64_t value) {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// Writes the entries as they stand without looking for repeated keys. readFields refuses those, so
// keys must already be unique here.
void appendFields(Bytes& out, const ArchiveFields& fields) {
    appendVarint(out, fields.size());
    for (const auto& entry : fields) {
        appendText(out, entry.key);
        appendValue(out, entry.value);
    }
}

// Linear search. The result points into `fields` and is valid only until the entries are moved or
// destroyed.
const ArchiveValue* findIn(const ArchiveFields& fields, std::string_view key) {
    for (const auto& entry : fields) {
        if (entry.key == key) return &entry.value;
    }
    return nullptr;
}

// Order counts: {a: 1, b: 2} differs from {b: 2, a: 1}. The size test must come first, because
// this form of std::equal reads as many elements from `b` as `a` has.
bool sameFields(const ArchiveFields& a, const ArchiveFields& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace

// ---- ArchiveError ----

ArchiveError::ArchiveError(Code code, std::string detail)
    : std::runtime_error(description(code)), code_(code), detail_(std::move(detail)) {}

const char* ArchiveError::description(Code code) {
    switch (code) {
        case Code::malformed: return "The archive is malformed.";
        case Code::tooLarge: return "The archive is larger than allowed.";
        case Code::tooDeep: return "The archive is nested deeper than allowed.";
        case Code::tooManyValues: return "The archive holds more values than allowed.";
        case Code::unexpectedClass: return "The archive holds a value of a class that was not allowed.";
        case Code::wrongValueType: return "The archive holds a value of another type than expected.";
        case Code::objectNotDecoded: return "The archived object could not be decoded.";
    }
    // Reached only for a number outside the enum, as each listed code returns above.
    return "The archive could not be read.";
}

const char* kindName(ValueKind kind) {
    switch (kind) {
        case ValueKind::null: return "null";
        case ValueKind::boolean: return "boolean";
        case ValueKind::integer: return "integer";
        case ValueKind::real: return "real";
        case ValueKind::date: return "date";
        case ValueKind::data: return "data";
        case ValueKind::string: return "string";
        case ValueKind::array: return "array";
        case ValueKind::dictionary: return "dictionary";
        case ValueKind::error: return "error";
        case ValueKind::object: return "object";
    }
    return "unknown";
}

// ---- values ----

const ArchiveValue* ArchiveDictionary::find(std::string_view key) const { return findIn(entries, key); }
bool ArchiveDictionary::operator==(const ArchiveDictionary& other) const { return sameFields(entries, other.entries); }

const ArchiveValue* ArchiveObject::find(std::string_view key) const { return findIn(fields, key); }
bool ArchiveObject::operator==(const ArchiveObject& other) const {
    return className == other.className && sameFields(fields, other.fields);
}

// The view points into this value's own string, so it must not outlive the value or a change to
// it.
std::string_view ArchiveValue::className() const {
    if (const auto* object = get<ArchiveObject>()) return object->className;
    return {};
}

// The variant compares the held type before the payload, so integer 1 and real 1.0 differ, and a
// real NaN is unequal even to itself.
bool ArchiveValue::operator==(const ArchiveValue& other) const { return value_ == other.value_; }

// ---- AllowedClasses ----

AllowedClasses::AllowedClasses(std::initializer_list<ValueKind> kinds,
                               std::initializer_list<std::string_view> classNames) {
    for (auto kind : kinds) add(kind);
    for (auto name : classNames) add(name);
}

AllowedClasses& AllowedClasses::add(ValueKind kind) {
    // One bit per kind: integer, kind 2, sets the mask value 4.
    kinds_ |= 1u << static_cast<unsigned>(kind);
    return *this;
}

AllowedClasses& AllowedClasses::add(std::string_view className) {
    // A name already listed is not stored twice. The name is copied, so the caller's text need not
    // live on.
    if (!allowsClass(className)) classNames_.emplace_back(className);
    return *this;
}

bool AllowedClasses::allowsClass(std::string_view className) const {
    return std::find(classNames_.begin(), classNames_.end(), className) != classNames_.end();
}

// Containers are checked element by element, and the first refusal ends the walk. With array and
// integer allowed, [1] and an empty array pass, but [1, null] does not, since null needs its own
// kind.
bool AllowedClasses::allows(const ArchiveValue& value) const {
    switch (value.kind()) {
        // Only the class name decides here; adding ValueKind::object to the kinds does not let an
        // object through.
        case ValueKind::object: return allowsClass(value.className());
        case ValueKind::array:
            if (!allowsKind(ValueKind::array)) return false;
            for (const auto& element : *value.get<ArchiveArray>()) {
                if (!allows(element)) return false;
            }
            return true;
        case ValueKind::dictionary:
            if (!allowsKind(ValueKind::dictionary)) return false;
            for (const auto& entry : value.get<ArchiveDictionary>()->entries) {
                if (!allows(entry.value)) return false;
            }
            return true;
        default: return allowsKind(value.kind());
    }
}

// ---- encoding ----

void appendVarint(Bytes& out, std::uint64_t value) {
    // Seven bits per byte, lowest group first, with the top bit set while more follow: 300 gives
    // 0xAC, 0x02. Zero skips the loop and takes one zero byte. The last group of a larger number
    // is never zero, as readVarint demands.
    while (value >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(value | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(value));
}

void appendText(Bytes& out, std::string_view text) {
    appendVarint(out, text.size());
    out.insert(out.end(), text.begin(), text.end());
}

// Recursive for arrays, dictionaries and objects. Nesting deeper than a reader's maxDepth is
// written here but refused on reading.
void appendValue(Bytes& out, const ArchiveValue& value) {
    switch (value.kind()) {
        case ValueKind::null: out.push_back(tagNull); break;
        case ValueKind::boolean: out.push_back(*value.get<bool>() ? tagTrue : tagFalse); break;
        case ValueKind::integer:
            out.push_back(tagInteger);
            appendFixed64(out, static_cast<std::uint64_t>(*value.get<std::int64_t>()));
            break;
        case ValueKind::real:
            out.push_back(tagReal);
            // The bits are copied, not converted, so negative zero and fractions come back
            // exactly.
            appendFixed64(out, std::bit_cast<std::uint64_t>(*value.get<double>()));
            break;
        case ValueKind::date: {
            out.push_back(tagDate);
            // Fixes the stored unit to nanoseconds, whatever tick the platform's system clock has.
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(value.get<Date>()->time_since_epoch());
            appendFixed64(out, static_cast<std::uint64_t>(ns.count()));
            break;
        }
        case ValueKind::data: {
            const auto& data = *value.get<Bytes>();
            out.push_back(tagData);
            appendVarint(out, data.size());
            out.insert(out.end(), data.begin(), data.end());
            break;
        }
        case ValueKind::string:
            out.push_back(tagString);
            appendText(out, *value.get<std::string>());
            break;
        case ValueKind::array: appendArray(out, *value.get<ArchiveArray>()); break;
        case ValueKind::dictionary:
            out.push_back(tagDictionary);
            appendFields(out, value.get<ArchiveDictionary>()->entries);
            break;
        case ValueKind::error: {
            const auto& error = *value.get<ErrorObject>();
            // The order of domain, code and description must match the tagError case in readValue,
            // since nothing in the bytes names these parts.
            out.push_back(tagError);
            appendText(out, error.domain);
            appendFixed64(out, static_cast<std::uint64_t>(error.code));
            appendText(out, error.localizedDescription);
            break;
        }
        case ValueKind::object: {
            const auto& object = *value.get<ArchiveObject>();
            out.push_back(tagObject);
            appendText(out, object.className);
            appendFields(out, object.fields);
            break;
        }
    }
}

void appendArray(Bytes& out, std::span<const ArchiveValue> elements) {
    out.push_back(tagArray);
    appendVarint(out, elements.size());
    for (const auto& element : elements) appendValue(out, element);
}

Bytes encodeValue(const ArchiveValue& value) {
    Bytes out;
    appendValue(out, value);
    return out;
}

// ---- decoding ----

ArchiveReader::ArchiveReader(std::span<const std::uint8_t> bytes, const DecodingLimits& limits)
    : bytes_(bytes), limits_(limits) {
    // The bound is inclusive and is checked before any byte is read.
    if (bytes.size() > limits.maxBytes) {
        throw ArchiveError(ArchiveError::Code::tooLarge, std::to_string(bytes.size()) + " bytes");
    }
}

// The offset is where reading had got to, not always where the fault began: an unknown tag is
// already consumed, so the offset lies one past it.
void ArchiveReader::fail(ArchiveError::Code code, const std::string& what) const {
    throw ArchiveError(code, what + " at offset " + std::to_string(offset_));
}

// offset_ never passes the end, so the subtraction cannot wrap. Adding `count` to offset_ instead
// could overflow for a huge length.
void ArchiveReader::need(std::size_t count) const {
    if (count > bytes_.size() - offset_) fail(ArchiveError::Code::malformed, "truncated");
}

std::uint8_t ArchiveReader::readByte() {
    need(1);
    return bytes_[offset_++];
}

std::uint64_t ArchiveReader::readVarint() {
    std::uint64_t value = 0;
    // Reverses appendVarint: 0xAC, 0x02 gives 44, then 2 << 7, together 300. At most ten bytes are
    // read.
    for (int shift = 0; shift < 64; shift += 7) {
        const std::uint8_t byte = readByte();
        const std::uint64_t bits = byte & 0x7F;
        // Nine groups fill 63 bits, so the tenth byte may add just one; larger bits would be
        // shifted out silently.
        if (shift == 63 && bits > 1) fail(ArchiveError::Code::malformed, "varint overflow");
        value |= bits << shift;
        if ((byte & 0x80) == 0) {
            // One encoding per number: no trailing zero groups.
            if (byte == 0 && shift > 0) fail(ArchiveError::Code::malformed, "overlong varint");
            return value;
        }
    }
    // The tenth byte still announced another one. fail does not return, so no value is needed
    // here.
    fail(ArchiveError::Code::malformed, "varint too long");
}

// One check covers all eight bytes, so the loop indexes without checking again.
std::uint64_t ArchiveReader::readFixed64() {
    need(8);
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = (value << 8) | bytes_[offset_++];
    return value;
}

// The bytes are taken as they are, with no check of their text encoding; a zero length gives an
// empty string.
std::string ArchiveReader::readText() {
    const std::uint64_t length = readVarint();
    need(length);  // checked against what remains before anything is allocated
    std::string text(reinterpret_cast<const char*>(bytes_.data() + offset_), static_cast<std::size_t>(length));
    offset_ += length;
    return text;
}

void ArchiveReader::expectEnd() const {
    if (!atEnd()) fail(ArchiveError::Code::malformed, "trailing bytes");
}

ArchiveValue ArchiveReader::readValue() { return readValue(1); }

// `depth` is that of the container holding the fields, so their values are read one level deeper.
// The count is bounded by division, as doubling it could overflow: ten bytes left allow five
// entries.
ArchiveFields ArchiveReader::readFields(std::size_t depth) {
    const std::uint64_t count = readVarint();
    // Every entry takes at least two bytes (an empty key and a null).
    if (count > (bytes_.size() - offset_) / 2) fail(ArchiveError::Code::malformed, "entry count beyond the data");
    ArchiveFields fields;
    fields.reserve(static_cast<std::size_t>(count));
    std::unordered_set<std::string> keys;
    for (std::uint64_t i = 0; i < count; ++i) {
        std::string key = readText();
        // The set keeps its own copy because the key is moved into the entry below. Testing here
        // refuses a repeated key before its value is decoded.
        if (!keys.insert(key).second) fail(ArchiveError::Code::malformed, "duplicate key");
        ArchiveValue value = readValue(depth + 1);
        fields.push_back(ArchiveEntry{std::move(key), std::move(value)});
    }
    return fields;
}

ArchiveValue ArchiveReader::readValue(std::size_t depth) {
    // Checked before the tag is read, which bounds the recursion: with maxDepth 32, a value inside
    // 32 nested arrays is at depth 33 and refused.
    if (depth > limits_.maxDepth) fail(ArchiveError::Code::tooDeep, "depth " + std::to_string(depth));
    // Counts every value, nulls and containers included, but not keys or the parts of an error.
    // The count is never reset, so several readValue calls on one reader share the limit.
    if (++values_ > limits_.maxValues) fail(ArchiveError::Code::tooManyValues, std::to_string(values_) + " values");
    const std::uint8_t tag = readByte();
    switch (tag) {
        case tagNull: return {};
        case tagFalse: return false;
        case tagTrue: return true;
        case tagInteger: return static_cast<std::int64_t>(readFixed64());
        case tagReal: return std::bit_cast<double>(readFixed64());
        case tagDate:
            // The cast to signed comes first so that times before 1970 stay negative. A system
            // clock with a coarser tick than a nanosecond drops the remainder.
            return Date(std::chrono::duration_cast<Date::duration>(
                std::chrono::nanoseconds(static_cast<std::int64_t>(readFixed64()))));
        case tagData: {
            const std::uint64_t length = readVarint();
            need(length);
            Bytes data(bytes_.begin() + static_cast<std::ptrdiff_t>(offset_),
                       bytes_.begin() + static_cast<std::ptrdiff_t>(offset_ + length));
            offset_ += length;
            return data;
        }
        case tagString: return readText();
        case tagArray: {
            const std::uint64_t count = readVarint();
            // Every element takes at least one byte.
            if (count > bytes_.size() - offset_) fail(ArchiveError::Code::malformed, "element count beyond the data");
            ArchiveArray array;
            array.reserve(static_cast<std::size_t>(count));
            for (std::uint64_t i = 0; i < count; ++i) array.push_back(readValue(depth + 1));
            return array;
        }
        case tagDictionary: return ArchiveDictionary{readFields(depth)};
        case tagError: {
            ErrorObject error;
            error.domain = readText();
            error.code = static_cast<std::int64_t>(readFixed64());
            error.localizedDescription = readText();
            return error;
        }
        case tagObject: {
            std::string className = readText();
            // An empty name is also what ArchiveValue::className answers for non-objects, so an
            // object must have a real one.
            if (className.empty()) fail(ArchiveError::Code::malformed, "object without class name");
            return ArchiveObject{std::move(className), readFields(depth)};
        }
        default: fail(ArchiveError::Code::malformed, "unknown tag " + std::to_string(tag));
    }
}

// Bytes left after the first value make the whole input malformed, even when that value was read
// in full.
ArchiveValue decodeValue(std::span<const std::uint8_t> bytes, const DecodingLimits& limits) {
    ArchiveReader reader(bytes, limits);
    ArchiveValue value = reader.readValue();
    reader.expectEnd();
    return value;
}

// ---- keyed coding ----

void KeyedEncoder::encode(std::string_view key, ArchiveValue value) {
    // A replaced key keeps its first position: writing a, b, then a again leaves a, b with the new
    // value for a. This also keeps the keys unique, as readFields requires.
    for (auto& entry : fields_) {
        if (entry.key == key) {
            entry.value = std::move(value);
            return;
        }
    }
    fields_.push_back(ArchiveEntry{std::string(key), std::move(value)});
}

bool KeyedDecoder::containsValue(std::string_view key) const { return object_.find(key) != nullptr; }

const ArchiveValue* KeyedDecoder::decodeObject(std::string_view key, const AllowedClasses& allowed) const {
    const ArchiveValue* value = object_.find(key);
    // Absent and null look the same to the caller, and null passes even when `allowed` does not
    // list it; containsValue tells them apart.
    if (!value || value->isNull()) return nullptr;
    if (!allowed.allows(*value)) {
        std::string what = object_.className + "." + std::string(key) + ": " + kindName(value->kind());
        if (value->kind() == ValueKind::object) what += " " + std::string(value->className());
        throw ArchiveError(ArchiveError::Code::unexpectedClass, what);
    }
    // Points into the decoder's object, which must outlive the use of the result.
    return value;
}

bool KeyedDecoder::decodeBool(std::string_view key) const {
    const ArchiveValue* value = object_.find(key);
    // Only an absent key gives the default. A null stored under the key throws below, unlike in
    // decodeString and decodeData, where it counts as absent.
    if (!value) return false;
    if (const auto* flag = value->get<bool>()) return *flag;
    throw ArchiveError(ArchiveError::Code::wrongValueType, object_.className + "." + std::string(key));
}

std::int64_t KeyedDecoder::decodeInt64(std::string_view key) const {
    const ArchiveValue* value = object_.find(key);
    if (!value) return 0;
    if (const auto* number = value->get<std::int64_t>()) return *number;
    throw ArchiveError(ArchiveError::Code::wrongValueType, object_.className + "." + std::string(key));
}

std::optional<std::string> KeyedDecoder::decodeString(std::string_view key) const {
    const ArchiveValue* value = decodeObject(key, {ValueKind::string});
    if (!value) return std::nullopt;
    // decodeObject let only a string through, so the pointer from get cannot be null here.
    return *value->get<std::string>();
}

std::optional<Bytes> KeyedDecoder::decodeData(std::string_view key) const {
    const ArchiveValue* value = decodeObject(key, {ValueKind::data});
    if (!value) return std::nullopt;
    return *value->get<Bytes>();
}

// ---- stand-alone archives ----

Bytes KeyedArchiver::archivedData(const ArchiveValue& rootObject) {
    Bytes out(std::begin(magic), std::end(magic));
    // The root sits one level down in a dictionary, so that wrapper uses one level of depth and
    // one value of the reader's limits. A null root can be written, but unarchivedValue refuses
    // it.
    appendValue(out, ArchiveDictionary{{ArchiveEntry{std::string(rootObjectKey), rootObject}}});
    return out;
}

ArchiveValue KeyedUnarchiver::unarchivedValue(std::span<const std::uint8_t> data, const AllowedClasses& allowed,
                                              const DecodingLimits& limits) {
    // Measured with the magic included; decodeValue applies the limit again to what follows it.
    // Testing first reports oversized input as tooLarge whatever its first bytes are.
    if (data.size() > limits.maxBytes) {
        throw ArchiveError(ArchiveError::Code::tooLarge, std::to_string(data.size()) + " bytes");
    }
    constexpr std::size_t magicSize = std::size(KeyedArchiver::magic);
    // The size must be tested before the comparison, which reads four bytes from `data`.
    if (data.size() < magicSize ||
        !std::equal(std::begin(KeyedArchiver::magic), std::end(KeyedArchiver::magic), data.begin())) {
        throw ArchiveError(ArchiveError::Code::malformed, "not an archive");
    }
    ArchiveValue top = decodeValue(data.subspan(magicSize), limits);
    const auto* dictionary = top.get<ArchiveDictionary>();
    if (!dictionary) throw ArchiveError(ArchiveError::Code::malformed, "no top-level dictionary");
    const ArchiveValue* root = dictionary->find(KeyedArchiver::rootObjectKey);
    if (!root || root->isNull()) throw ArchiveError(ArchiveError::Code::malformed, "no root object");
    // Runs on the finished tree, so malformed bytes anywhere are reported before a class that is
    // not allowed.
    if (!allowed.allows(*root)) {
        throw ArchiveError(ArchiveError::Code::unexpectedClass,
                           std::string("root: ") + kindName(root->kind()) + " " + std::string(root->className()));
    }
    // Returns a copy, because `root` points into `top`, which ends with this call.
    return *root;
}

// ---- ArchivedURL ----

void ArchivedURL::encode(KeyedEncoder& coder) const { coder.encode("string", absoluteString); }

// Absent or null text answers no object, which unarchivedObjectOfClass turns into
// objectNotDecoded; text of another kind throws from decodeString.
std::optional<ArchivedURL> ArchivedURL::init(const KeyedDecoder& coder) {
    auto text = coder.decodeString("string");
    if (!text) return std::nullopt;
    return ArchivedURL{std::move(*text)};
}

}  // namespace zelk::platform
