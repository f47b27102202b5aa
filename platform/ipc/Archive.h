#pragma once

// Typed keyed archive: the value form of everything that crosses the IPC layer,
// and the stored form of secure-coded objects.
//
// Wire form of one value: a tag byte followed by its payload.
//   0 null, 1 false, 2 true,
//   3 integer  (8 bytes, big-endian two's complement),
//   4 real     (8 bytes, big-endian IEEE 754),
//   5 date     (8 bytes, big-endian signed nanoseconds since 1970-01-01 UTC),
//   6 data     (length, bytes),      7 string (length, bytes),
//   8 array    (count, values),      9 dictionary (count, (key, value)...),
//  10 error    (domain, 8-byte code, localized description),
//  11 object   (class name, count, (key, value)...).
// Lengths and counts are unsigned LEB128 varints; keys and texts are a length
// followed by their bytes. A stand-alone archive is the magic "ZKA" and a format
// byte 1, followed by one dictionary whose key "root" holds the root object.
//
// Decoding is bounded (size, nesting depth, number of values), rejects any
// length or count larger than the bytes that remain before allocating, refuses
// duplicate keys and trailing bytes, and throws ArchiveError on every refusal.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zelk::platform {

using Bytes = std::vector<std::uint8_t>;
using Date = std::chrono::system_clock::time_point;

/// Why the archive layer refused some bytes or a value.
class ArchiveError : public std::runtime_error {
public:
    enum class Code : std::uint8_t {
        malformed,         ///< bytes that are not a well-formed archive
        tooLarge,          ///< more bytes than the limit allows
        tooDeep,           ///< nesting deeper than the limit allows
        tooManyValues,     ///< more values than the limit allows
        unexpectedClass,   ///< a value of a class the decoder did not allow
        wrongValueType,    ///< a primitive read of a key that holds another type
        objectNotDecoded,  ///< the object's own decoding answered no object
    };

    ArchiveError(Code code, std::string detail);

    Code code() const { return code_; }
    /// What was refused (a key, a class name, an offset); for logs and tests.
    const std::string& detail() const { return detail_; }
    /// The fixed English description of a code.
    static const char* description(Code code);

private:
    Code code_;
    std::string detail_;
};

/// An error value: what a peer sends back when a request failed.
struct ErrorObject {
    std::string domain;
    std::int64_t code = 0;
    std::string localizedDescription;
    bool operator==(const ErrorObject&) const = default;
};

enum class ValueKind : std::uint8_t {
    null,
    boolean,
    integer,
    real,
    date,
    data,
    string,
    array,
    dictionary,
    error,
    object
};

/// "null", "boolean", ... for messages.
const char* kindName(ValueKind kind);

class ArchiveValue;
struct ArchiveEntry;
using ArchiveArray = std::vector<ArchiveValue>;
/// Keyed fields in the order in which they were written; keys are unique.
using ArchiveFields = std::vector<ArchiveEntry>;

struct ArchiveDictionary {
    ArchiveFields entries;
    const ArchiveValue* find(std::string_view key) const;
    bool operator==(const ArchiveDictionary&) const;
};

/// A secure-coded object: its class name and its keyed fields.
struct ArchiveObject {
    std::string className;
    ArchiveFields fields;
    const ArchiveValue* find(std::string_view key) const;
    bool operator==(const ArchiveObject&) const;
};

/// One value of the archive; a default-constructed value is null.
class ArchiveValue {
public:
    // Defined below, once ArchiveEntry is complete. All implicit by design.
    ArchiveValue();
    // NOLINTBEGIN(google-explicit-constructor)
    ArchiveValue(std::nullptr_t);
    ArchiveValue(bool value);
    ArchiveValue(int value);
    ArchiveValue(std::int64_t value);
    ArchiveValue(double value);
    ArchiveValue(Date value);
    ArchiveValue(Bytes value);
    ArchiveValue(std::string value);
    ArchiveValue(std::string_view value);
    ArchiveValue(const char* value);
    ArchiveValue(ArchiveArray value);
    ArchiveValue(ArchiveDictionary value);
    ArchiveValue(ErrorObject value);
    ArchiveValue(ArchiveObject value);
    // NOLINTEND(google-explicit-constructor)

    ValueKind kind() const { return static_cast<ValueKind>(value_.index()); }
    bool isNull() const { return kind() == ValueKind::null; }

    /// The payload when the value is of type T, else nullptr. T is one of bool,
    /// std::int64_t, double, Date, Bytes, std::string, ArchiveArray,
    /// ArchiveDictionary, ErrorObject, ArchiveObject.
    template <class T>
    const T* get() const {
        return std::get_if<T>(&value_);
    }
    template <class T>
    T* get() {
        return std::get_if<T>(&value_);
    }

    /// The class name of an object value; empty for other kinds.
    std::string_view className() const;

    bool operator==(const ArchiveValue& other) const;

private:
    std::variant<std::monostate, bool, std::int64_t, double, Date, Bytes, std::string, ArchiveArray, ArchiveDictionary,
                 ErrorObject, ArchiveObject>
        value_;
};

struct ArchiveEntry {
    std::string key;
    ArchiveValue value;
    bool operator==(const ArchiveEntry&) const = default;
};

inline ArchiveValue::ArchiveValue() = default;
inline ArchiveValue::ArchiveValue(std::nullptr_t) {}
inline ArchiveValue::ArchiveValue(bool value) : value_(value) {}
inline ArchiveValue::ArchiveValue(int value) : value_(std::int64_t{value}) {}
inline ArchiveValue::ArchiveValue(std::int64_t value) : value_(value) {}
inline ArchiveValue::ArchiveValue(double value) : value_(value) {}
inline ArchiveValue::ArchiveValue(Date value) : value_(value) {}
inline ArchiveValue::ArchiveValue(Bytes value) : value_(std::move(value)) {}
inline ArchiveValue::ArchiveValue(std::string value) : value_(std::move(value)) {}
inline ArchiveValue::ArchiveValue(std::string_view value) : value_(std::string(value)) {}
inline ArchiveValue::ArchiveValue(const char* value) : value_(std::string(value)) {}
inline ArchiveValue::ArchiveValue(ArchiveArray value) : value_(std::move(value)) {}
inline ArchiveValue::ArchiveValue(ArchiveDictionary value) : value_(std::move(value)) {}
inline ArchiveValue::ArchiveValue(ErrorObject value) : value_(std::move(value)) {}
inline ArchiveValue::ArchiveValue(ArchiveObject value) : value_(std::move(value)) {}

/// Bounds that every decode applies.
struct DecodingLimits {
    /// Largest input accepted, in bytes.
    std::size_t maxBytes = std::size_t{1024} * 1024;
    /// Deepest nesting of arrays, dictionaries and objects (the outermost value is depth 1).
    std::size_t maxDepth = 32;
    /// Most values in one input, containers and their contents counted alike.
    std::size_t maxValues = 65536;
};

/// The set of value kinds and object classes that a decode accepts. An object
/// is accepted only when its class name is listed; containers are accepted
/// when they and everything inside them are (objects are not looked into:
/// their own decoding names what their fields may hold).
class AllowedClasses {
public:
    AllowedClasses() = default;
    AllowedClasses(std::initializer_list<ValueKind> kinds, std::initializer_list<std::string_view> classNames = {});

    AllowedClasses& add(ValueKind kind);
    AllowedClasses& add(std::string_view className);

    bool allows(const ArchiveValue& value) const;
    bool allowsKind(ValueKind kind) const { return (kinds_ & (1u << static_cast<unsigned>(kind))) != 0; }
    bool allowsClass(std::string_view className) const;

private:
    std::uint32_t kinds_ = 0;
    std::vector<std::string> classNames_;
};

/// Low-level wire form of a single value (no magic, no root dictionary).
Bytes encodeValue(const ArchiveValue& value);
void appendValue(Bytes& out, const ArchiveValue& value);
/// Appends what appendValue appends for an ArchiveArray of these elements.
void appendArray(Bytes& out, std::span<const ArchiveValue> elements);
/// Appends an unsigned LEB128 number (what ArchiveReader::readVarint reads).
void appendVarint(Bytes& out, std::uint64_t value);
/// Appends a length-prefixed text (what ArchiveReader::readText reads).
void appendText(Bytes& out, std::string_view text);

/// Reads values from a bounded byte range; every method throws ArchiveError.
class ArchiveReader {
public:
    ArchiveReader(std::span<const std::uint8_t> bytes, const DecodingLimits& limits = {});

    ArchiveValue readValue();
    std::uint64_t readVarint();
    std::string readText();
    std::uint8_t readByte();
    bool atEnd() const { return offset_ == bytes_.size(); }
    std::size_t offset() const { return offset_; }
    /// Throws malformed unless every byte was read.
    void expectEnd() const;

private:
    ArchiveValue readValue(std::size_t depth);
    ArchiveFields readFields(std::size_t depth);
    std::uint64_t readFixed64();
    void need(std::size_t count) const;
    [[noreturn]] void fail(ArchiveError::Code code, const std::string& what) const;

    std::span<const std::uint8_t> bytes_;
    DecodingLimits limits_;
    std::size_t offset_ = 0;
    std::size_t values_ = 0;
};

/// Decodes exactly one value that takes up all of `bytes`.
ArchiveValue decodeValue(std::span<const std::uint8_t> bytes, const DecodingLimits& limits = {});

class KeyedEncoder;
class KeyedDecoder;

/// A type that writes itself to a keyed encoder under a class name and reads
/// itself back from a keyed decoder (answering no object when it cannot).
template <class T>
concept SecureCoding = requires(const T& object, KeyedEncoder& encoder, const KeyedDecoder& decoder) {
    { T::className } -> std::convertible_to<std::string_view>;
    object.encode(encoder);
    { T::init(decoder) } -> std::same_as<std::optional<T>>;
};

/// Collects the keyed fields of one object, in the order in which they are written.
class KeyedEncoder {
public:
    /// Writes `value` under `key`, replacing an earlier value of the key.
    void encode(std::string_view key, ArchiveValue value);

    template <SecureCoding T>
    void encodeObject(std::string_view key, const T& object);

    template <SecureCoding T>
    void encodeObjects(std::string_view key, const std::vector<T>& objects);

    const ArchiveFields& fields() const { return fields_; }
    ArchiveFields takeFields() { return std::move(fields_); }

private:
    ArchiveFields fields_;
};

/// The archive value of a secure-coded object.
template <SecureCoding T>
ArchiveValue archiveValue(const T& object) {
    KeyedEncoder encoder;
    object.encode(encoder);
    return ArchiveObject{std::string(T::className), encoder.takeFields()};
}

/// Reads the keyed fields of one decoded object.
class KeyedDecoder {
public:
    explicit KeyedDecoder(const ArchiveObject& object) : object_(object) {}

    const std::string& className() const { return object_.className; }
    /// Whether the archive holds a value (a null one included) for `key`.
    bool containsValue(std::string_view key) const;

    /// The value under `key` when it is allowed; nullptr when the key is
    /// absent or null. Throws ArchiveError(unexpectedClass) for a value outside `allowed`.
    const ArchiveValue* decodeObject(std::string_view key, const AllowedClasses& allowed) const;

    /// false when absent; throws ArchiveError(wrongValueType) for a non-Boolean.
    bool decodeBool(std::string_view key) const;
    /// 0 when absent; throws ArchiveError(wrongValueType) for a non-integer.
    std::int64_t decodeInt64(std::string_view key) const;

    std::optional<std::string> decodeString(std::string_view key) const;
    std::optional<Bytes> decodeData(std::string_view key) const;

    /// An object of class T under `key`; nothing when absent or when T's
    /// decoding answers nothing; throws for a value of any other class.
    template <SecureCoding T>
    std::optional<T> decodeObjectOfClass(std::string_view key) const;

    /// Decodes `value`, which must be an object of class T, with T's decoding.
    template <SecureCoding T>
    static std::optional<T> decodeValue(const ArchiveValue& value);

private:
    const ArchiveObject& object_;
};

/// Writes stand-alone archives (the stored form of a root object).
class KeyedArchiver {
public:
    static constexpr std::string_view rootObjectKey = "root";
    static constexpr std::uint8_t magic[4] = {'Z', 'K', 'A', 1};

    template <SecureCoding T>
    static Bytes archivedData(const T& rootObject) {
        return archivedData(archiveValue(rootObject));
    }
    static Bytes archivedData(const ArchiveValue& rootObject);
};

/// Reads stand-alone archives.
class KeyedUnarchiver {
public:
    /// The root value of an archive, once it passed every bound and `allowed`.
    static ArchiveValue unarchivedValue(std::span<const std::uint8_t> data, const AllowedClasses& allowed,
                                        const DecodingLimits& limits = {});

    /// The root object of class T. Throws ArchiveError: malformed or out of
    /// bounds bytes, a root of another class, a refusal by T's decoding
    /// (unexpected class, wrong value type), or objectNotDecoded when T's
    /// decoding answered no object.
    template <SecureCoding T>
    static T unarchivedObjectOfClass(std::span<const std::uint8_t> data, const DecodingLimits& limits = {}) {
        const ArchiveValue root = unarchivedValue(data, AllowedClasses({}, {T::className}), limits);
        auto object = KeyedDecoder::decodeValue<T>(root);
        if (!object) throw ArchiveError(ArchiveError::Code::objectNotDecoded, std::string(T::className));
        return std::move(*object);
    }
};

/// A URL as an archived object of class "URL" (its absolute text under "string").
struct ArchivedURL {
    static constexpr std::string_view className = "URL";
    std::string absoluteString;

    void encode(KeyedEncoder& coder) const;
    static std::optional<ArchivedURL> init(const KeyedDecoder& coder);
    bool operator==(const ArchivedURL&) const = default;
};

// ---- templates ----

template <SecureCoding T>
void KeyedEncoder::encodeObject(std::string_view key, const T& object) {
    encode(key, archiveValue(object));
}

template <SecureCoding T>
void KeyedEncoder::encodeObjects(std::string_view key, const std::vector<T>& objects) {
    ArchiveArray array;
    array.reserve(objects.size());
    for (const auto& object : objects) array.push_back(archiveValue(object));
    encode(key, std::move(array));
}

template <SecureCoding T>
std::optional<T> KeyedDecoder::decodeObjectOfClass(std::string_view key) const {
    const ArchiveValue* value = decodeObject(key, AllowedClasses({}, {T::className}));
    if (!value) return std::nullopt;
    return decodeValue<T>(*value);
}

template <SecureCoding T>
std::optional<T> KeyedDecoder::decodeValue(const ArchiveValue& value) {
    const auto* object = value.get<ArchiveObject>();
    if (!object || object->className != T::className) {
        throw ArchiveError(ArchiveError::Code::unexpectedClass, std::string(value.className()));
    }
    const KeyedDecoder decoder(*object);
    return T::init(decoder);
}

}  // namespace zelk::platform
