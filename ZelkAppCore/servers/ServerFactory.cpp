#include "ZelkAppCore/servers/ServerFactory.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>

namespace zelk::core {

namespace {

/// What ends a line for the number: LF, VT, FF, CR, NEL and the two separators.
bool isLineTerminator(UChar32 c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

/// The character at `at` (a negative value for bytes that are not UTF-8) and where the next one starts.
UChar32 decodeAt(const std::string& text, std::size_t& at) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::size_t length = text.size();
    UChar32 c = 0;
    U8_NEXT(bytes, at, length, c);
    return c;
}

bool isDecimalDigit(UChar32 c) { return c >= 0 && u_isdigit(c); }

}  // namespace

std::string ServerFactory::flag(std::string code) {
    std::transform(code.begin(), code.end(), code.begin(), [](unsigned char c) { return std::tolower(c); });
    return code;
}

std::optional<std::int64_t> ServerFactory::countryNumber(const std::string& name) {
    // One pass: in the first line that has one, the last "#" with a character before
    // it and a decimal digit (of any script) after it; then every digit that follows.
    std::size_t lineStart = 0;
    std::optional<std::size_t> digitsStart;
    for (std::size_t at = 0; at < name.size();) {
        const std::size_t here = at;
        const UChar32 c = decodeAt(name, at);
        if (isLineTerminator(c)) {
            if (digitsStart) break;
            lineStart = at;
        } else if (c == '#' && here > lineStart && at < name.size()) {
            std::size_t next = at;
            if (isDecimalDigit(decodeAt(name, next))) digitsStart = at;
        }
    }
    if (!digitsStart) return std::nullopt;
    std::size_t digitsEnd = *digitsStart;
    bool ascii = true;
    for (std::size_t at = digitsEnd; at < name.size();) {
        const UChar32 c = decodeAt(name, at);
        if (!isDecimalDigit(c)) break;
        ascii = ascii && c < 0x80;
        digitsEnd = at;
    }
    // Other decimal digits than 0 to 9, and values that do not fit, give no number.
    if (!ascii) return std::nullopt;
    std::int64_t number = 0;
    const char* first = name.data() + *digitsStart;
    const char* last = name.data() + digitsEnd;
    const auto [end, error] = std::from_chars(first, last, number, 10);
    if (error != std::errc() || end != last) return std::nullopt;
    return number;
}

std::string ServerFactory::version(const ServerDecodable& from) {
    const auto specification = std::find_if(from.specifications.begin(), from.specifications.end(),
                                            [](const auto& candidate) { return candidate.identifier == "version"; });
    if (specification == from.specifications.end() || specification->values.empty()) return "1.0.0";
    return specification->values.front().value;
}

ServerItem ServerFactory::create(const ServerDecodable& from) {
    ServerItem item;
    item.setId(from.id);
    item.setCreationDate(from.createdAt);
    item.setName(from.name);
    item.setDomain(from.hostname);
    item.setIpAddress(from.station);
    if (!from.locations.empty()) {
        const auto& location = from.locations.front();
        item.setCountry(location.country.name);
        item.setFlag(flag(location.country.code));
        item.setCityName(location.country.city.name);
        item.setLocation(LocationItem{location.latitude, location.longitude});
    }
    item.setCountryNumber(countryNumber(from.name).value_or(0));
    item.setLoad(from.load.value_or(0));
    item.setVersion(version(from));
    for (const auto& group : from.categories) {
        if (group.type.identifier != "legacy_group_category") continue;
        ServerCategory category;
        category.setId(group.id);
        category.setName(group.title);
        item.appendCategory(category);
    }
    for (const auto& technology : from.technologies) {
        if (technology.status != ServerDecodable::Technology::Status::online) continue;
        ServerTechnology record;
        record.setId(technology.id);
        record.setName(technology.name);
        record.setIdentifier(technology.identifier);
        record.setStatus(ServerDecodable::Technology::rawValue(technology.status));
        record.setPublicKey(technology.publicKey);
        item.appendTechnology(record);
    }
    return item;
}

}  // namespace zelk::core
