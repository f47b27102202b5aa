/*
 * Carries JSON between text, bytes and typed values, with strict checks and errors that name the
 * failing place. Text becomes a tree in jsonObject, data validates and writes such a tree, and
 * parseData reads bytes back for a Decoder, which goes down through nested and lengthens the
 * coding path at each step. A Decoder holds only a pointer into the tree, so the tree must outlive
 * it. Date texts go through DateFormatter in both directions.
 */
#include "ZelkAppCore/api/JSONCodable.h"

#include <cstdio>

namespace zelk::core {

namespace {

using namespace std::chrono;

/// Reads `count` decimal digits at `position`.
std::optional<int> digits(std::string_view text, std::size_t position, std::size_t count) {
    // A text that ends too early gives none instead of a read past its end. Signs and spaces are
    // refused below, and with at most four digits asked for, the value can't overflow.
    if (position + count > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = position; i < position + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

/// "yyyy-MM-dd?HH:mm:ss" with `separator` at index 10, as a UTC date.
std::optional<Date> dateAndTime(std::string_view text, char separator) {
    // The length test comes first because it makes the fixed index reads valid. Text after index
    // 18 is ignored here, so the caller must check it.
    if (text.size() < 19 || text[4] != '-' || text[7] != '-' || text[10] != separator || text[13] != ':' ||
        text[16] != ':') {
        return std::nullopt;
    }
    const auto y = digits(text, 0, 4), mo = digits(text, 5, 2), d = digits(text, 8, 2);
    const auto h = digits(text, 11, 2), mi = digits(text, 14, 2), s = digits(text, 17, 2);
    if (!y || !mo || !d || !h || !mi || !s) return std::nullopt;
    const year_month_day day{year{*y}, month{static_cast<unsigned>(*mo)}, std::chrono::day{static_cast<unsigned>(*d)}};
    // ok() refuses days the calendar lacks, such as 2023-02-29. A leap second written as 60 is
    // refused too.
    if (!day.ok() || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;
    return time_point_cast<system_clock::duration>(sys_days{day} + hours{*h} + minutes{*mi} + seconds{*s});
}

// Joins the keys with dots, so {"errors", "code"} reads "errors.code".
std::string describePath(const std::vector<std::string>& path) {
    std::string text;
    for (const auto& component : path) {
        if (!text.empty()) text += ".";
        text += component;
    }
    return text.empty() ? "(top level)" : text;
}

const char* kindName(DecodingError::Kind kind) {
    switch (kind) {
        case DecodingError::Kind::typeMismatch: return "typeMismatch";
        case DecodingError::Kind::valueNotFound: return "valueNotFound";
        case DecodingError::Kind::keyNotFound: return "keyNotFound";
        case DecodingError::Kind::dataCorrupted: return "dataCorrupted";
    }
    return "dataCorrupted";
}

// Rethrowing is the way to reach the message inside an exception_ptr. A null pointer, or an
// exception not derived from std::exception, gives "unknown error".
std::string describe(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
    }
    return "unknown error";
}

const char* kindOf(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::boolean: return "a Bool";
        case nlohmann::json::value_t::string: return "a string";
        case nlohmann::json::value_t::array: return "an array";
        case nlohmann::json::value_t::object: return "a dictionary";
        default: return "a number";
    }
}

}  // namespace

DateFormatter DateFormatter::dateTimeFormatter() { return DateFormatter(Kind::dateTime, "yyyy-MM-dd HH:mm:ss"); }

DateFormatter DateFormatter::iso8601Formatter() { return DateFormatter(Kind::iso8601, "yyyy-MM-dd'T'HH:mm:ssZZZZZ"); }

std::optional<Date> DateFormatter::date(std::string_view text) const {
    if (kind_ == Kind::dateTime) {
        // An exact length is needed because dateAndTime accepts trailing text.
        if (text.size() != 19) return std::nullopt;
        return dateAndTime(text, ' ');
    }
    auto local = dateAndTime(text, 'T');
    if (!local) return std::nullopt;
    // Whatever follows the seconds must be "Z" or a signed offset, written as "+02", "+0200" or
    // "+02:00"; fractions of a second are therefore refused. With the short form the minutes stay
    // 0.
    const std::string_view zone = text.substr(19);
    if (zone == "Z") return local;
    if (zone.size() < 3 || (zone[0] != '+' && zone[0] != '-')) return std::nullopt;
    const auto zoneHours = digits(zone, 1, 2);
    std::optional<int> zoneMinutes = 0;
    if (zone.size() == 6 && zone[3] == ':') {
        zoneMinutes = digits(zone, 4, 2);
    } else if (zone.size() == 5) {
        zoneMinutes = digits(zone, 3, 2);
    } else if (zone.size() != 3) {
        return std::nullopt;
    }
    if (!zoneHours || !zoneMinutes || *zoneHours > 23 || *zoneMinutes > 59) return std::nullopt;
    const auto offset = hours{*zoneHours} + minutes{*zoneMinutes};
    // A positive offset means local time is ahead of UTC, so it is subtracted: 12:00:00+02:00
    // becomes 10:00:00 UTC.
    return zone[0] == '+' ? *local - offset : *local + offset;
}

std::string DateFormatter::string(Date date) const {
    // Floor rather than truncation keeps the time of day non-negative before 1970: half a second
    // before the epoch becomes 1969-12-31 23:59:59.
    const auto wholeSeconds = floor<seconds>(date);
    const auto day = floor<days>(wholeSeconds);
    const year_month_day ymd{day};
    const hh_mm_ss<seconds> time{wholeSeconds - day};
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u%c%02d:%02d:%02d%s", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  kind_ == Kind::dateTime ? ' ' : 'T', static_cast<int>(time.hours().count()),
                  static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()),
                  kind_ == Kind::dateTime ? "" : "Z");
    return text;
}

// The base class is initialised first, so the message is built from the path and description
// before they are moved into the members.
DecodingError::DecodingError(Kind kind, std::vector<std::string> codingPath, std::string debugDescription)
    : std::runtime_error(std::string(kindName(kind)) + " at " + describePath(codingPath) + ": " + debugDescription),
      kind_(kind),
      codingPath_(std::move(codingPath)),
      debugDescription_(std::move(debugDescription)) {}

void Decoder::typeMismatch(const std::string& expected) const {
    throw DecodingError(DecodingError::Kind::typeMismatch, codingPath_,
                        "Expected to decode " + expected + " but found " + kindOf(*value_) + " instead.");
}

void Decoder::dataCorrupted(const std::string& description) const {
    throw DecodingError(DecodingError::Kind::dataCorrupted, codingPath_, description);
}

// Without this check, find on an array or number would return end(), and a wrong type would be
// reported as a missing key.
void Decoder::requireObject() const {
    if (!value_->is_object()) typeMismatch("Dictionary");
}

// A null under the key counts as present here; decodeSingle then refuses it unless the wanted type
// is optional. The returned decoder points at the element itself, not at a copy.
Decoder Decoder::nested(std::string_view key) const {
    requireObject();
    auto it = value_->find(key);
    if (it == value_->end()) {
        throw DecodingError(DecodingError::Kind::keyNotFound, codingPath_,
                            "No value associated with key \"" + std::string(key) + "\".");
    }
    return Decoder(*it, multipleDateFormats_, pathWith(std::string(key)));
}

Date Decoder::decodeDate() const {
    if (!value_->is_string()) typeMismatch("String");
    const auto text = value_->get<std::string>();
    // No text fits both formats, since index 10 must be a space in one and "T" in the other, so
    // the order of the attempts can't change the result.
    if (auto date = DateFormatter::dateTimeFormatter().date(text)) return *date;
    if (multipleDateFormats_) {
        if (auto date = DateFormatter::iso8601Formatter().date(text)) return *date;
        dataCorrupted("Can't decode date string");
    }
    dataCorrupted("Date string does not match format expected by formatter.");
}

// ---------------------------------------------------------------------------

JSONCodable::DecodeError JSONCodable::DecodeError::cantConvertToData(const nlohmann::json& object) {
    // The tree may be here because a text in it is not valid UTF-8. A strict dump would throw
    // again while the message is built, so bad bytes are replaced instead.
    return DecodeError(
        Case::cantConvertToData,
        "Can't convert to data: " + object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), nullptr);
}

JSONCodable::DecodeError JSONCodable::DecodeError::cantDecode(std::exception_ptr underlying) {
    return DecodeError(Case::cantDecode, "Can't decode string to object: " + describe(underlying), underlying);
}

JSONCodable::DecodeError JSONCodable::DecodeError::cantEncode(std::exception_ptr underlying) {
    return DecodeError(Case::cantEncode, "Can't encode object to data: " + describe(underlying), underlying);
}

// Only an absent string throws empty; a string of zero characters goes on to the parser.
nlohmann::json JSONCodable::jsonObject(const std::optional<std::string>& string, std::size_t maxBytes) {
    if (!string) throw DecodeError::empty();
    return platform::parseJSON(*string, maxBytes);
}

bool JSONCodable::isValidJSONObject(const nlohmann::json& object) {
    if (!object.is_object() && !object.is_array()) return false;
    // Depth first without recursion: one entry per open object or array.
    struct Level {
        nlohmann::json::const_iterator next;
        nlohmann::json::const_iterator end;
    };
    std::vector<Level> open{{object.cbegin(), object.cend()}};
    while (!open.empty()) {
        Level& level = open.back();
        if (level.next == level.end) {
            open.pop_back();
            continue;
        }
        // The iterator advances before any push_back, which may reallocate the vector and leave
        // `level` dangling. `value` stays valid because it refers to the tree, not to the vector.
        const nlohmann::json& value = *level.next++;
        switch (value.type()) {
            case nlohmann::json::value_t::object:
            case nlohmann::json::value_t::array:
                // The top level is already one entry, so a tree of exactly maxJSONDepth levels
                // passes and one more level fails.
                if (open.size() == platform::maxJSONDepth) return false;
                open.push_back({value.cbegin(), value.cend()});
                break;
            case nlohmann::json::value_t::number_float:
                if (!std::isfinite(value.get<double>())) return false;
                break;
            case nlohmann::json::value_t::binary:
            case nlohmann::json::value_t::discarded: return false;
            default: break;
        }
    }
    return true;
}

Data JSONCodable::data(const nlohmann::json& object) {
    // Must precede the dump, which would write NaN or infinity as null without an error.
    if (!isValidJSONObject(object)) throw DecodeError::invalidJSON();
    try {
        // Strings are not checked by isValidJSONObject, so invalid UTF-8 shows up here as an
        // exception from dump.
        const std::string text = object.dump();
        return Data(text.begin(), text.end());
    } catch (const nlohmann::json::exception&) {
        throw DecodeError::cantConvertToData(object);
    }
}

Data JSONCodable::data(const std::optional<nlohmann::json>& object) {
    if (!object) throw DecodeError::empty();
    return data(*object);
}

nlohmann::json JSONCodable::parseData(const Data& data, std::size_t maxBytes) {
    try {
        return platform::parseJSON(data, maxBytes);
    } catch (const nlohmann::json::parse_error& error) {
        throw DecodingError(DecodingError::Kind::dataCorrupted, {},
                            std::string("The given data was not valid JSON. ") + error.what());
    }
}

}  // namespace zelk::core
