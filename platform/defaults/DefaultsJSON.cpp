/*
 * Turns defaults values into JSON and back without losing their type. Both directions recurse
 * through lists and dictionaries, and dates, bytes and non-finite doubles travel as one-key tag
 * objects. The writer escapes dictionary keys and the reader undoes it, so the two must change
 * together. Input the reader does not recognise ends in DefaultsJSONError, not in a substitute
 * value.
 */
#include "platform/defaults/DefaultsJSON.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace zelk::platform {

namespace {

using Json = nlohmann::json;

// Tags of the values JSON has no type for. A dictionary key that starts with
// '$' is written with one more '$' in front, so no dictionary reads as a tag.
constexpr const char* kDateTag = "$date";      // integer nanoseconds since 1970
constexpr const char* kDataTag = "$data";      // base64 text
constexpr const char* kDoubleTag = "$double";  // "nan", "inf" or "-inf"

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Any leading '$' is doubled, not just that of a known tag: "$date" becomes "$$date" and "$$x"
// becomes "$$$x", which keeps the mapping reversible.
std::string escapeKey(const std::string& key) { return (!key.empty() && key[0] == '$') ? "$" + key : key; }
std::string unescapeKey(const std::string& key) { return (key.size() > 1 && key[0] == '$') ? key.substr(1) : key; }

}  // namespace

std::string base64Encode(const DefaultsData& bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        // Packs up to three bytes into 24 bits, with zeros for absent ones, then cuts four groups
        // of six. The single byte 0x4D gives 0x4D0000, groups 19 and 16, and so "TQ==".
        const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) |
                                (i + 1 < bytes.size() ? std::uint32_t{bytes[i + 1]} << 8 : 0) |
                                (i + 2 < bytes.size() ? std::uint32_t{bytes[i + 2]} : 0);
        out.push_back(kBase64[(n >> 18) & 63]);
        out.push_back(kBase64[(n >> 12) & 63]);
        out.push_back(i + 1 < bytes.size() ? kBase64[(n >> 6) & 63] : '=');
        out.push_back(i + 2 < bytes.size() ? kBase64[n & 63] : '=');
    }
    return out;
}

DefaultsData base64Decode(const std::string& text) {
    if (text.size() % 4 != 0) throw DefaultsJSONError("bad base64 length");
    auto sextet = [](char c) -> int {
        const char* p = std::strchr(kBase64, c);
        // strchr also finds the terminating zero of the alphabet, so a NUL in the text needs its
        // own test or it would count as value 64.
        return (c != '\0' && p) ? static_cast<int>(p - kBase64) : -1;
    };
    DefaultsData out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        // "TQ==" gives 2 and "TWE=" gives 1. In "TQ=A" the '=' is not at the end, so it counts as
        // no padding and fails below as a bad character.
        const int pad = (text[i + 3] == '=') + (text[i + 2] == '=' && text[i + 3] == '=');
        if (pad > 0 && !last) throw DefaultsJSONError("bad base64 padding");
        std::uint32_t n = 0;
        for (int k = 0; k < 4; ++k) {
            const int v = k >= 4 - pad ? 0 : sextet(text[i + k]);
            if (v < 0) throw DefaultsJSONError("bad base64 character");
            n = (n << 6) | static_cast<std::uint32_t>(v);
        }
        // The first byte is there in every group; each padding character removes one of the other
        // two. The casts keep only the low eight bits.
        out.push_back(static_cast<std::uint8_t>(n >> 16));
        if (pad < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
        if (pad < 1) out.push_back(static_cast<std::uint8_t>(n));
    }
    return out;
}

nlohmann::json defaultsValueToJSON(const DefaultsValue& value) {
    return std::visit(
        [](const auto& v) -> Json {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, double>) {
                // The JSON library writes non-finite numbers as null, which the reader refuses,
                // hence the tag.
                if (std::isnan(v)) return Json{{kDoubleTag, "nan"}};
                if (std::isinf(v)) return Json{{kDoubleTag, v > 0 ? "inf" : "-inf"}};
                return Json(v);
            } else if constexpr (std::is_same_v<T, DefaultsDate>) {
                const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(v.time_since_epoch());
                return Json{{kDateTag, static_cast<std::int64_t>(ns.count())}};
            } else if constexpr (std::is_same_v<T, DefaultsData>) {
                return Json{{kDataTag, base64Encode(v)}};
            } else if constexpr (std::is_same_v<T, DefaultsList>) {
                Json list = Json::array();
                for (const auto& item : v) list.push_back(defaultsValueToJSON(item));
                return list;
            } else if constexpr (std::is_same_v<T, DefaultsDictionary>) {
                Json object = Json::object();
                // Escaping applies at every nesting level, because each nested dictionary comes
                // through this branch again.
                for (const auto& [key, item] : v) object[escapeKey(key)] = defaultsValueToJSON(item);
                return object;
            } else {
                return Json(v);
            }
        },
        static_cast<const DefaultsVariant&>(value));
}

DefaultsValue defaultsValueFromJSON(const nlohmann::json& json) {
    switch (json.type()) {
        case Json::value_t::string: return json.get<std::string>();
        case Json::value_t::boolean: return json.get<bool>();
        case Json::value_t::number_integer: return json.get<std::int64_t>();
        // The parser gives non-negative integers this type, so it is the usual case for a stored
        // count. Without the range test, values above the signed maximum would turn negative.
        case Json::value_t::number_unsigned: {
            const auto n = json.get<std::uint64_t>();
            if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                throw DefaultsJSONError("integer out of range");
            }
            return static_cast<std::int64_t>(n);
        }
        case Json::value_t::number_float: return json.get<double>();
        case Json::value_t::array: {
            DefaultsList list;
            list.reserve(json.size());
            for (const auto& item : json) list.push_back(defaultsValueFromJSON(item));
            return list;
        }
        case Json::value_t::object: {
            // A tag object has exactly one key. With a second key beside it, "$date" falls through
            // to the loop below and is refused as an unknown tag.
            if (json.size() == 1) {
                const auto first = json.begin();
                const std::string& tag = first.key();
                const Json& inner = first.value();
                if (tag == kDateTag) {
                    // True for signed and unsigned integers alike, so dates before and after 1970
                    // both pass.
                    if (!inner.is_number_integer()) throw DefaultsJSONError("bad date");
                    return DefaultsDate(std::chrono::duration_cast<DefaultsDate::duration>(
                        std::chrono::nanoseconds(inner.get<std::int64_t>())));
                }
                if (tag == kDataTag) {
                    if (!inner.is_string()) throw DefaultsJSONError("bad data");
                    return base64Decode(inner.get<std::string>());
                }
                if (tag == kDoubleTag) {
                    // A non-string becomes empty text, which matches none of the three names and
                    // ends in the error.
                    const std::string text = inner.is_string() ? inner.get<std::string>() : "";
                    if (text == "nan") return std::numeric_limits<double>::quiet_NaN();
                    if (text == "inf") return std::numeric_limits<double>::infinity();
                    if (text == "-inf") return -std::numeric_limits<double>::infinity();
                    throw DefaultsJSONError("bad double");
                }
            }
            DefaultsDictionary dictionary;
            for (const auto& [key, item] : json.items()) {
                if (key.size() == 1 && key[0] == '$') throw DefaultsJSONError("bad key");
                // An escaped key has '$' twice at its start. Reading key[0] of an empty key is
                // defined and yields a zero character, so the empty key passes as ordinary.
                if (key[0] == '$' && key[1] != '$') throw DefaultsJSONError("unknown tag " + key);
                dictionary.emplace(unescapeKey(key), defaultsValueFromJSON(item));
            }
            return dictionary;
        }
        // Null arrives here, since no defaults value is written as null.
        default: throw DefaultsJSONError("unexpected JSON value");
    }
}

}  // namespace zelk::platform
