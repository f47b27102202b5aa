/*
 * Builds connection targets, flattens them to five-part string keys and rebuilds them from such
 * keys through the database. A key is split by decode, which looks up the records its parts name,
 * and create then picks the case from the records that were found. The kind written in the key
 * therefore does not decide the rebuilt case. storedItems starts from an existing target instead
 * and finds its records. Both lookups need an initialized store and throw without one.
 */
#include "ZelkAppCore/connection/ConnectionTarget.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <stdexcept>

#include "ZelkAppCore/database/DBHelper.h"
#include "ZelkAppCore/database/RealmHelper.h"

namespace zelk::core {

namespace {

// Written into keys and compared again in decode, so with a different value the "-" in existing
// keys would be looked up as a country code and a city name.
constexpr const char* absentPart = "-";

void requireInitializedStore(const RealmHelper& helper) {
    if (!helper.isStoreInitialized()) {
        throw std::logic_error("ConnectionTargetFactory used before the database was initialized");
    }
}

constexpr std::size_t keyPartCount = 5;

/// The five parts of a key split at every ":" (empty parts count), or none for any other count.
std::optional<std::array<std::string, keyPartCount>> keyParts(const std::string& key) {
    // Four colons make five parts, so "city:-:Oslo:-:-" passes. A name that itself holds a colon
    // raises the count to five, and the whole key is refused rather than split in the wrong
    // places.
    if (std::count(key.begin(), key.end(), ':') != keyPartCount - 1) return std::nullopt;
    std::array<std::string, keyPartCount> parts;
    std::string::size_type start = 0;
    for (auto& part : parts) {
        // The last part has no colon after it, so find gives npos and the minimum turns that into
        // the end of the key. An empty last part works as well, since substr accepts a start equal
        // to the size.
        const auto end = std::min(key.find(':', start), key.size());
        part = key.substr(start, end - start);
        start = end + 1;
    }
    return parts;
}

/// A decimal integer with an optional sign and nothing else; none when it does not fit.
std::optional<std::int64_t> decimalInteger(const std::string& text) {
    const char* first = text.data();
    const char* last = text.data() + text.size();
    // std::from_chars takes a minus sign but no plus, so the plus is skipped by hand. Without the
    // second test "+-5" would be read as -5.
    if (first != last && *first == '+') {
        ++first;
        if (first != last && *first == '-') return std::nullopt;
    }
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(first, last, value);
    // Parsing stops at the first character that is not a digit, so "12a" leaves end short of last.
    // Empty text and overflow come back as an error.
    if (error != std::errc() || end != last) return std::nullopt;
    return value;
}

}  // namespace

ConnectionTarget ConnectionTarget::server(Server server) {
    ConnectionTarget target(Case::server);
    target.server_ = std::move(server);
    return target;
}

ConnectionTarget ConnectionTarget::city(City city) {
    ConnectionTarget target(Case::city);
    target.city_ = std::move(city);
    return target;
}

ConnectionTarget ConnectionTarget::country(Country country) {
    ConnectionTarget target(Case::country);
    target.country_ = std::move(country);
    return target;
}

ConnectionTarget ConnectionTarget::category(ZelkServerCategory category) {
    ConnectionTarget target(Case::category);
    target.category_ = std::move(category);
    return target;
}

ConnectionTarget ConnectionTarget::categoryServer(ZelkServerCategory category, Server server) {
    ConnectionTarget target(Case::categoryServer);
    target.category_ = std::move(category);
    target.server_ = std::move(server);
    return target;
}

ConnectionTarget ConnectionTarget::categoryCity(ZelkServerCategory category, City city) {
    ConnectionTarget target(Case::categoryCity);
    target.category_ = std::move(category);
    target.city_ = std::move(city);
    return target;
}

ConnectionTarget ConnectionTarget::categoryCountry(ZelkServerCategory category, Country country) {
    ConnectionTarget target(Case::categoryCountry);
    target.category_ = std::move(category);
    target.country_ = std::move(country);
    return target;
}

std::string ConnectionTarget::rawValue() const {
    switch (case_) {
        case Case::server: return "server";
        case Case::city: return "city";
        case Case::country: return "country";
        case Case::category: return "category";
        case Case::categoryServer: return "categoryServer";
        case Case::categoryCity: return "categoryCity";
        case Case::categoryCountry: return "categoryCountry";
        case Case::quick: return "quick";
    }
    return "quick";
}

// Category 3 with the city Oslo gives "categoryCity:-:Oslo:3:-". Equality compares this text, so
// targets whose payloads differ only in other fields are equal.
std::string ConnectionTarget::primaryKey() const {
    const std::string country = country_ ? country_->code : absentPart;
    const std::string city = city_ ? city_->name : absentPart;
    const std::string category = category_ ? std::to_string(category_->id) : absentPart;
    const std::string server = server_ ? std::to_string(server_->id) : absentPart;
    return rawValue() + ":" + country + ":" + city + ":" + category + ":" + server;
}

ConnectionTarget ConnectionTargetFactory::create(const std::string& from, const DBHelper& using_) {
    return create(decode(from, *using_.realmHelper()));
}

ConnectionTargetFactory::StoredItems ConnectionTargetFactory::decode(const std::string& from,
                                                                     const RealmHelper& using_) {
    requireInitializedStore(using_);
    const auto parts = keyParts(from);
    if (!parts) {
        using_.logger->error("Could not decode primaryKey: " + from + ".");
        return {};
    }
    const auto& [kind, country, city, category, server] = *parts;
    StoredItems items;
    if (country != absentPart) items.countryItem = using_.country(country);
    if (city != absentPart) items.cityItem = using_.city(city);
    // No test for "-" is needed here: a lone minus sign is not a number, so the lookup is skipped.
    if (const auto id = decimalInteger(category)) items.category = using_.category(*id);
    if (const auto id = decimalInteger(server)) items.serverItem = using_.findServer(*id);
    return items;
}

ConnectionTarget ConnectionTargetFactory::create(const std::optional<CountryItem>& countryItem,
                                                 const std::optional<CityItem>& cityItem,
                                                 const std::optional<ServerCategory>& category,
                                                 const std::optional<ServerItem>& serverItem) {
    // At most one place (country, city or server), with or without a category.
    const int places = int{countryItem.has_value()} + int{cityItem.has_value()} + int{serverItem.has_value()};
    // The result follows from what was found, not from what was asked for: a key with category 7
    // and server 42 whose server is not found has no place left and yields a plain category
    // target. A country together with a city counts as two places and yields quick.
    if (places > 1 || (places == 0 && !category)) return ConnectionTarget::quick();
    if (!category) {
        if (serverItem) return ConnectionTarget::server(Server::mapModel(*serverItem));
        if (cityItem) return ConnectionTarget::city(City::mapModel(*cityItem));
        // Exactly one place is present at this point, so once server and city are ruled out the
        // country must hold a value.
        return ConnectionTarget::country(Country::mapModel(*countryItem));
    }
    const auto categoryValue = ZelkServerCategory::mapModel(*category);
    if (serverItem) return ConnectionTarget::categoryServer(categoryValue, Server::mapModel(*serverItem));
    if (cityItem) return ConnectionTarget::categoryCity(categoryValue, City::mapModel(*cityItem));
    if (countryItem) return ConnectionTarget::categoryCountry(categoryValue, Country::mapModel(*countryItem));
    return ConnectionTarget::category(categoryValue);
}

ConnectionTargetFactory::StoredItems ConnectionTargetFactory::storedItems(const ConnectionTarget& for_,
                                                                          const RealmHelper& using_) {
    requireInitializedStore(using_);
    StoredItems items;
    if (const auto& country = for_.countryPayload()) items.countryItem = using_.country(country->code);
    if (const auto& city = for_.cityPayload()) items.cityItem = using_.city(city->name);
    if (const auto& category = for_.categoryPayload()) items.category = using_.category(category->id);
    if (const auto& server = for_.serverPayload()) items.serverItem = using_.findServer(server->id);
    return items;
}

}  // namespace zelk::core
