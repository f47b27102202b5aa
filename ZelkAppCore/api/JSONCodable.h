#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <exception>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/json/BoundedJSON.h"

namespace zelk::core {

using Date = std::chrono::system_clock::time_point;
using Data = std::vector<std::uint8_t>;

/// The service's two date formats (patterns of Unicode TR 35), read and
/// written in UTC with the POSIX locale. Each accessor makes a new formatter.
class DateFormatter {
public:
    /// "yyyy-MM-dd HH:mm:ss": no zone designator, whole seconds.
    static DateFormatter dateTimeFormatter();
    /// "yyyy-MM-dd'T'HH:mm:ssZZZZZ": "Z" for UTC or an offset such as "+02:00".
    static DateFormatter iso8601Formatter();

    const std::string& dateFormat() const { return format_; }
    /// The date of a text in the format, or none.
    std::optional<Date> date(std::string_view text) const;
    /// The date in the format (fractions of a second dropped).
    std::string string(Date date) const;

private:
    enum class Kind { dateTime, iso8601 };
    DateFormatter(Kind kind, std::string format) : kind_(kind), format_(std::move(format)) {}
    Kind kind_;
    std::string format_;
};

/// A decoding failure at a place of the document (the decoder's own errors).
class DecodingError : public std::runtime_error {
public:
    enum class Kind { typeMismatch, valueNotFound, keyNotFound, dataCorrupted };
    DecodingError(Kind kind, std::vector<std::string> codingPath, std::string debugDescription);

    Kind kind() const noexcept { return kind_; }
    const std::vector<std::string>& codingPath() const noexcept { return codingPath_; }
    const std::string& debugDescription() const noexcept { return debugDescription_; }

private:
    Kind kind_;
    std::vector<std::string> codingPath_;
    std::string debugDescription_;
};

class Decoder;

/// A type decodes from JSON when it has `static T decode(const Decoder&)`.
template <class T>
concept SelfDecodable = requires(const Decoder& decoder) {
    { T::decode(decoder) } -> std::same_as<T>;
};

/// A value of a JSON document at a coding path, read strictly: a number is no
/// text, a Boolean no number, a fraction no integer, a missing key an error.
class Decoder {
public:
    Decoder(const nlohmann::json& value, bool hasMultipleDateFormats, std::vector<std::string> codingPath = {})
        : value_(&value), multipleDateFormats_(hasMultipleDateFormats), codingPath_(std::move(codingPath)) {}

    const nlohmann::json& value() const { return *value_; }
    const std::vector<std::string>& codingPath() const { return codingPath_; }
    bool hasMultipleDateFormats() const { return multipleDateFormats_; }

    /// This value as T.
    template <class T>
    T decodeSingle() const;

    /// Whether this value is an object with the key.
    bool contains(std::string_view key) const { return value_->is_object() && value_->contains(key); }
    /// The value under `key` as T; a missing key, a null or another kind is an error.
    template <class T>
    T decode(std::string_view key) const {
        return nested(key).template decodeSingle<T>();
    }
    /// The value under `key` as T, or none when the key is missing or null.
    template <class T>
    std::optional<T> decodeIfPresent(std::string_view key) const {
        requireObject();
        auto it = value_->find(key);
        if (it == value_->end() || it->is_null()) return std::nullopt;
        return Decoder(*it, multipleDateFormats_, pathWith(std::string(key))).template decodeSingle<T>();
    }
    /// The decoder of the value under `key`.
    Decoder nested(std::string_view key) const;

    [[noreturn]] void typeMismatch(const std::string& expected) const;
    [[noreturn]] void dataCorrupted(const std::string& description) const;

private:
    void requireObject() const;
    std::vector<std::string> pathWith(std::string component) const {
        auto path = codingPath_;
        path.push_back(std::move(component));
        return path;
    }
    Date decodeDate() const;

    const nlohmann::json* value_;
    bool multipleDateFormats_;
    std::vector<std::string> codingPath_;

    template <class T>
    struct IsOptional : std::false_type {};
    template <class U>
    struct IsOptional<std::optional<U>> : std::true_type {
        using Element = U;
    };
    template <class T>
    struct IsVector : std::false_type {};
    template <class U>
    struct IsVector<std::vector<U>> : std::true_type {
        using Element = U;
    };
    template <class T>
    struct IsStringMap : std::false_type {};
    template <class U>
    struct IsStringMap<std::map<std::string, U>> : std::true_type {
        using Element = U;
    };
};

/// The core's JSON coding. Dates are written as "yyyy-MM-dd HH:mm:ss" in UTC;
/// decoders read that format, the multi-format one also the ISO 8601 form.
class JSONCodable {
public:
    /// Every failure of JSONCodable's own.
    class DecodeError : public std::exception {
    public:
        enum class Case { cantConvertToData, cantDecode, cantEncode, invalidJSON, empty };

        static DecodeError cantConvertToData(const nlohmann::json& object);
        static DecodeError cantDecode(std::exception_ptr underlying);
        static DecodeError cantEncode(std::exception_ptr underlying);
        static DecodeError invalidJSON() { return DecodeError(Case::invalidJSON, "Invalid JSON format", nullptr); }
        static DecodeError empty() { return DecodeError(Case::empty, "Empty object", nullptr); }

        Case errorCase() const noexcept { return case_; }
        /// The error a `cantDecode` or `cantEncode` wraps.
        const std::exception_ptr& underlying() const noexcept { return underlying_; }
        const std::string& errorDescription() const noexcept { return description_; }
        const char* what() const noexcept override { return description_.c_str(); }

    private:
        DecodeError(Case c, std::string description, std::exception_ptr underlying)
            : case_(c), description_(std::move(description)), underlying_(std::move(underlying)) {}
        Case case_;
        std::string description_;
        std::exception_ptr underlying_;
    };

    /// Compact JSON of an encodable value (`toJSON()` member or nlohmann conversion).
    /// Throws `cantEncode`.
    template <class T>
    static Data encode(const T& object);

    /// Throws `cantDecode` with the decoder's error (also for data that is no
    /// JSON, longer than `maxBytes` or nested deeper than `platform::maxJSONDepth`).
    template <class T>
    static T decodeData(const Data& data, bool hasMultipleDateFormats,
                        std::size_t maxBytes = platform::maxJSONResponseBytes);
    /// `jsonObject`, then `data`, then `decodeData`; each step's error as it throws it.
    template <class T>
    static T decodeString(const std::optional<std::string>& string, bool hasMultipleDateFormats,
                          std::size_t maxBytes = platform::maxJSONResponseBytes) {
        return decodeWritten<T>(data(jsonObject(string, maxBytes)), hasMultipleDateFormats);
    }
    /// `data`, then `decodeData`.
    template <class T>
    static T decodeObject(const nlohmann::json& object, bool hasMultipleDateFormats) {
        return decodeWritten<T>(data(object), hasMultipleDateFormats);
    }
    template <class T>
    static T decodeObject(const std::optional<nlohmann::json>& object, bool hasMultipleDateFormats) {
        if (!object) throw DecodeError::empty();
        return decodeObject<T>(*object, hasMultipleDateFormats);
    }

    /// Parses text, any value at the top level. Throws `empty` without text and
    /// the parser's own nlohmann::json::parse_error for text that is no JSON,
    /// longer than `maxBytes` or nested deeper than `platform::maxJSONDepth`.
    static nlohmann::json jsonObject(const std::optional<std::string>& string,
                                     std::size_t maxBytes = platform::maxJSONResponseBytes);
    /// Compact JSON of an object or array. Throws `invalidJSON` for any other
    /// top level (or NaN, infinity, nesting deeper than `platform::maxJSONDepth`),
    /// `cantConvertToData` when it cannot be written.
    static Data data(const nlohmann::json& object);
    /// The same; throws `empty` without an object.
    static Data data(const std::optional<nlohmann::json>& object);
    /// Whether the value may be the top level of JSON data: an object or array
    /// holding only texts, numbers (finite), Booleans, nulls, objects and
    /// arrays, nested no deeper than `platform::maxJSONDepth` (what is written
    /// can be read back).
    static bool isValidJSONObject(const nlohmann::json& object);

    /// A date as the encoder writes it.
    static std::string encodeDate(Date date) { return DateFormatter::dateTimeFormatter().string(date); }

private:
    template <class T>
    static Data dump(const T& object) {
        std::string text;
        if constexpr (requires { object.toJSON().dump(); }) {
            text = object.toJSON().dump();
        } else {
            text = nlohmann::json(object).dump();
        }
        return Data(text.begin(), text.end());
    }
    static nlohmann::json parseData(const Data& data, std::size_t maxBytes);
    /// Data written here from a tree that passed its source's bounds: its
    /// length says nothing about the source (a number may be written longer).
    template <class T>
    static T decodeWritten(const Data& data, bool hasMultipleDateFormats) {
        return decodeData<T>(data, hasMultipleDateFormats, std::numeric_limits<std::size_t>::max());
    }
};

// ---------------------------------------------------------------------------

template <class T>
T Decoder::decodeSingle() const {
    const nlohmann::json& v = *value_;
    if constexpr (IsOptional<T>::value) {
        if (v.is_null()) return std::nullopt;
        return decodeSingle<typename IsOptional<T>::Element>();
    } else {
        if (v.is_null()) {
            throw DecodingError(DecodingError::Kind::valueNotFound, codingPath_,
                                "Expected a value but found null instead.");
        }
        if constexpr (std::is_same_v<T, bool>) {
            if (!v.is_boolean()) typeMismatch("Bool");
            return v.get<bool>();
        } else if constexpr (std::is_integral_v<T>) {
            if (v.is_number_integer()) {
                if constexpr (std::is_signed_v<T>) {
                    if (v.is_number_unsigned()) {
                        const auto n = v.get<std::uint64_t>();
                        if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
                            dataCorrupted("Parsed JSON number <" + v.dump() + "> does not fit.");
                        }
                        return static_cast<T>(n);
                    }
                    const auto n = v.get<std::int64_t>();
                    if (n < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
                        n > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
                        dataCorrupted("Parsed JSON number <" + v.dump() + "> does not fit.");
                    }
                    return static_cast<T>(n);
                } else {
                    if (!v.is_number_unsigned()) dataCorrupted("Parsed JSON number <" + v.dump() + "> does not fit.");
                    const auto n = v.get<std::uint64_t>();
                    if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
                        dataCorrupted("Parsed JSON number <" + v.dump() + "> does not fit.");
                    }
                    return static_cast<T>(n);
                }
            }
            if (v.is_number_float()) {
                const double d = v.get<double>();
                if (std::floor(d) != d || d < static_cast<double>(std::numeric_limits<T>::min()) ||
                    d >= static_cast<double>(std::numeric_limits<T>::max())) {
                    dataCorrupted("Parsed JSON number <" + v.dump() + "> does not fit.");
                }
                return static_cast<T>(d);
            }
            typeMismatch("Int");
        } else if constexpr (std::is_floating_point_v<T>) {
            if (!v.is_number()) typeMismatch("Double");
            return v.get<T>();
        } else if constexpr (std::is_same_v<T, std::string>) {
            if (!v.is_string()) typeMismatch("String");
            return v.get<std::string>();
        } else if constexpr (std::is_same_v<T, Date>) {
            return decodeDate();
        } else if constexpr (std::is_same_v<T, nlohmann::json>) {
            return v;
        } else if constexpr (IsVector<T>::value) {
            if (!v.is_array()) typeMismatch("Array");
            T result;
            for (std::size_t i = 0; i < v.size(); ++i) {
                result.push_back(Decoder(v[i], multipleDateFormats_, pathWith("Index " + std::to_string(i)))
                                     .template decodeSingle<typename IsVector<T>::Element>());
            }
            return result;
        } else if constexpr (IsStringMap<T>::value) {
            if (!v.is_object()) typeMismatch("Dictionary");
            T result;
            for (const auto& [key, element] : v.items()) {
                result.emplace(key, Decoder(element, multipleDateFormats_, pathWith(key))
                                        .template decodeSingle<typename IsStringMap<T>::Element>());
            }
            return result;
        } else {
            static_assert(SelfDecodable<T>, "T needs static T decode(const Decoder&)");
            return T::decode(*this);
        }
    }
}

template <class T>
Data JSONCodable::encode(const T& object) {
    try {
        return dump(object);
    } catch (...) {
        throw DecodeError::cantEncode(std::current_exception());
    }
}

template <class T>
T JSONCodable::decodeData(const Data& data, bool hasMultipleDateFormats, std::size_t maxBytes) {
    try {
        const nlohmann::json value = parseData(data, maxBytes);
        return Decoder(value, hasMultipleDateFormats).template decodeSingle<T>();
    } catch (const DecodeError&) {
        throw;
    } catch (...) {
        throw DecodeError::cantDecode(std::current_exception());
    }
}

}  // namespace zelk::core

namespace nlohmann {
/// Dates inside values written with nlohmann conversions take the service's format.
template <>
struct adl_serializer<zelk::core::Date> {
    static void to_json(json& j, const zelk::core::Date& date) { j = zelk::core::JSONCodable::encodeDate(date); }
};
}  // namespace nlohmann
