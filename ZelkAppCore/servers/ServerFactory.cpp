#include "ZelkAppCore/servers/ServerFactory.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>

namespace zelk::core {

namespace {

/// The number pattern, compiled once and never freed; matchers made from it may
/// run on any thread, including one still running while static destructors do.
const icu::RegexPattern* countryNumberPattern() {
    static const icu::RegexPattern* const pattern = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::RegexPattern> compiled(
            icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(".+#(\\d+)"), 0, status));
        return U_SUCCESS(status) ? compiled.release() : nullptr;
    }();
    return pattern;
}

}  // namespace

std::string ServerFactory::flag(std::string code) {
    std::transform(code.begin(), code.end(), code.begin(), [](unsigned char c) { return std::tolower(c); });
    return code;
}

std::optional<std::int64_t> ServerFactory::countryNumber(const std::string& name) {
    // Without a "#" there is no number; most names are checked without the matcher.
    if (name.find('#') == std::string::npos) return std::nullopt;
    const icu::RegexPattern* pattern = countryNumberPattern();
    if (!pattern) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString text = icu::UnicodeString::fromUTF8(name);
    std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(text, status));
    if (U_FAILURE(status) || !matcher->find(status) || U_FAILURE(status)) return std::nullopt;
    std::string digits;
    matcher->group(1, status).toUTF8String(digits);
    if (U_FAILURE(status)) return std::nullopt;
    std::int64_t number = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number, 10);
    // Other decimal digits than 0 to 9, and values that do not fit, give no number.
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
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
