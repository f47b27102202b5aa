/*
 * Keeps the stored countries, cities and server categories and answers queries about them. On
 * replacement, makeLocations() first reduces the decoded servers to unique records in memory, and
 * these then take the place of the old ones within one write transaction. The RealmHelper queries
 * return store records; several start from the matching servers and work back to their categories,
 * cities or countries. The DBHelper methods at the end run those queries and map the records to
 * model values. Queries that find no open store return an empty result instead of failing.
 */
#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "ZelkAppCore/database/DBHelper.h"
#include "ZelkAppCore/database/DatabaseDefaultLogger.h"
#include "ZelkAppCore/database/StoreWrite.h"
#include "ZelkAppCore/database/UnicodeText.h"
#include "ZelkAppCore/servers/ServerFactory.h"

namespace zelk::core {

using platform::ObjectStore;
using platform::Predicate;

namespace {

// No store and no match both give nullopt, so a caller cannot tell them apart.
template <class Item>
std::optional<Item> firstOf(const RealmHelper& helper, const char* type, const Predicate& predicate) {
    auto store = helper.realm();
    if (!store) return std::nullopt;
    auto first = store->objects(type).filter(predicate).first();
    if (!first) return std::nullopt;
    return Item(*first);
}

template <class Item>
std::vector<Item> all(const RealmHelper& helper, const char* type) {
    auto store = helper.realm();
    if (!store) return {};
    return records<Item>(store->objects(type).objects());
}

/// The categories of the servers, each record once, in the order first met.
std::vector<ServerCategory> categoriesOf(const std::vector<ServerItem>& servers) {
    std::vector<ServerCategory> result;
    std::unordered_set<std::int64_t> seen;
    for (const auto& server : servers) {
        for (auto& category : server.categories()) {
            // insert().second is true only the first time an id is met, so a category shared by
            // ten servers is returned once, at the place of the first server.
            if (seen.insert(category.id()).second) result.push_back(std::move(category));
        }
    }
    return result;
}

}  // namespace

// ---------------------------------------------------------------- RealmHelper: replacing

RealmHelper::Locations RealmHelper::makeLocations(const std::vector<ServerDecodable>& servers) const {
    // Works in memory only, so the store is untouched until the lists are complete. Names and ids
    // are tracked apart: a known name is passed over silently, while a new name with a taken id is
    // logged and dropped. For example, the countries (1, A), (1, B), (2, A) leave just (1, A).
    Locations locations;
    std::set<std::string> countryNames;
    std::set<std::string> cityNames;
    std::unordered_set<std::int64_t> countryIDs;
    std::unordered_set<std::int64_t> cityIDs;
    for (const auto& server : servers) {
        if (server.locations.empty()) {
            logger->info("Skipping server without location: " + std::to_string(server.id));
            continue;
        }
        // Only the first location of a server is used; further ones add no country or city.
        const auto& location = server.locations.front();
        const auto& country = location.country;
        if (!countryNames.count(country.name)) {
            if (countryIDs.insert(country.id).second) {
                // The name is recorded only once its id is accepted, so a dropped name gets
                // another chance: after (1, A) and (1, B), a later (3, B) is still stored.
                countryNames.insert(country.name);
                CountryItem item;
                item.setId(country.id);
                item.setName(country.name);
                item.setCode(ServerFactory::flag(country.code));
                // The coordinates are those of the server that first brought the country in; later
                // servers do not move them.
                item.setLatitude(location.latitude);
                item.setLongitude(location.longitude);
                locations.countries.push_back(std::move(item));
            } else {
                logger->info("Skipping country with a taken id: " + std::to_string(country.id));
            }
        }
        // Runs even when the country was known or dropped. City names are compared without their
        // country, so there is one record for each name, which fits city(), where the name is the
        // whole key.
        if (!cityNames.count(country.city.name)) {
            if (cityIDs.insert(country.city.id).second) {
                cityNames.insert(country.city.name);
                locations.cities.push_back(CityFactory::create(country.city, country.name, country.code));
            } else {
                logger->info("Skipping city with a taken id: " + std::to_string(country.city.id));
            }
        }
    }
    return locations;
}

void RealmHelper::replaceLocations(const std::vector<ServerDecodable>& servers) {
    // Exceptions from opening or writing the store end in the log; the caller is not told that the
    // replacement failed.
    try {
        auto store = openedRealm();
        store->write([&] { replaceLocationsInTransaction(servers); });
    } catch (const std::exception& error) {
        databaseDefaultLogger()->error(std::string("Replace locations error: ") + error.what());
    }
}

// Must run inside a write transaction, which replaceLocations() opens around it. It relies on
// openedRealm() giving the store on which that transaction is open. Removal and refilling belong
// to the same transaction, so that other readers do not see the store between the two.
void RealmHelper::replaceLocationsInTransaction(const std::vector<ServerDecodable>& servers) {
    const auto locations = makeLocations(servers);
    auto store = openedRealm();
    // Removed without replacement: only countries and cities are written back here.
    store->removeAll(locationItemClassName);
    store->removeAll(CountryItem::className);
    for (const auto& country : locations.countries) store->add(country.object());
    store->removeAll(CityItem::className);
    for (const auto& city : locations.cities) store->add(city.object());
}

void RealmHelper::deleteOrphanedCategories() {
    auto store = openedRealm();
    auto removeOrphans = [&] {
        std::vector<platform::Object> orphans;
        for (auto& category : store->objects(ServerCategory::className).objects()) {
            // The link is followed backwards, from the category to the servers that list it; a
            // category that no server lists is an orphan. Orphans are gathered first and removed
            // together after the loop, so the walk does not change what it walks over.
            if (category.linkingObjects("servers").empty()) orphans.push_back(std::move(category));
        }
        store->remove(orphans);
    };
    // Joins a transaction the caller has already opened, so that the clean-up is committed or
    // dropped together with the caller's changes. Otherwise it opens one of its own.
    if (store->isInWriteTransaction()) {
        removeOrphans();
    } else {
        store->write(removeOrphans);
    }
}

// ---------------------------------------------------------------- RealmHelper: queries

std::optional<ServerCategory> RealmHelper::category(std::int64_t withID) const {
    return firstOf<ServerCategory>(*this, ServerCategory::className, Predicate::format("id == %@", {withID}));
}

std::optional<CityItem> RealmHelper::city(const std::string& byName) const {
    return firstOf<CityItem>(*this, CityItem::className, Predicate::format("name == %@", {byName}));
}

std::optional<CountryItem> RealmHelper::country(const std::string& byCode) const {
    // makeLocations() stores the result of ServerFactory::flag() as the code, so the argument has
    // to be in that form, not the raw code the service sent.
    return firstOf<CountryItem>(*this, CountryItem::className, Predicate::format("code == %@", {byCode}));
}

std::vector<ServerCategory> RealmHelper::supportedCategoriesForCountry(const std::string& countryCode) const {
    // Neither a protocol nor a category word is given, so the servers are selected by country code
    // alone.
    return categoriesOf(serversWithCountryCode(std::nullopt, countryCode, std::nullopt));
}

std::vector<ServerCategory> RealmHelper::supportedCategoriesForCity(const std::string& cityName) const {
    return categoriesOf(serversWithCityName(std::nullopt, cityName, std::nullopt));
}

std::vector<ServerCategory> RealmHelper::categoriesFrom(const std::vector<DBHelperServerCategory>& categories) const {
    auto store = realm();
    if (!store) return {};
    std::vector<Predicate> terms;
    for (const auto category : categories) {
        // One term for each category word, joined by OR below: a record that matches two of the
        // words is still returned once.
        terms.push_back(RealmSearchHelper::termPredicate(category.string(), SearchPredicate::category));
    }
    return records<ServerCategory>(store->objects(ServerCategory::className)
                                       .sorted("name")
                                       .filter(Predicate::orPredicate(std::move(terms)))
                                       .objects());
}

std::vector<ServerCategory> RealmHelper::categoriesWith(const std::string& searchText) const {
    const auto predicate = RealmSearchHelper::compoundPredicate(searchText, SearchPredicate::category);
    auto store = realm();
    // A search text that yields no predicate gives an empty list, not the whole table.
    if (!predicate || !store) return {};
    return records<ServerCategory>(store->objects(ServerCategory::className).filter(*predicate).objects());
}

std::vector<CityItem> RealmHelper::citiesByCountryName(const std::string& countryName) const {
    auto store = realm();
    if (!store) return {};
    // The match is a case-insensitive substring, not equality: "guinea" finds the cities of both
    // "Guinea" and "Guinea-Bissau".
    return records<CityItem>(store->objects(CityItem::className)
                                 .filter(Predicate::format("countryName CONTAINS[c] %@", {countryName}))
                                 .sorted("name")
                                 .objects());
}

std::vector<CityItem> RealmHelper::citiesBySearchText(const std::string& searchText,
                                                      const std::optional<xpc::VPNProtocol>& vpnProtocol) const {
    // A city has to pass two tests: a server found by the search must be in it, and its own record
    // must match the search text. This first step collects the city names of those servers, which
    // is also where the protocol comes in. The set makes the test per candidate cheap and absorbs
    // the many servers of one city.
    std::unordered_set<std::string> serverCities;
    for (const auto& server : servers(vpnProtocol, {}, searchText, SearchPredicate::cityServer)) {
        serverCities.insert(server.cityName());
    }
    auto store = realm();
    if (!store) return {};
    std::vector<CityItem> result;
    const auto candidates = store->objects(CityItem::className)
                                .filter(RealmSearchHelper::termPredicate(searchText, SearchPredicate::city))
                                .objects();
    for (const auto& candidate : records<CityItem>(candidates)) {
        // The result keeps the order of the city query; the order of the servers plays no part.
        if (serverCities.count(candidate.name())) result.push_back(candidate);
    }
    return result;
}

std::vector<CityItem> RealmHelper::citiesWithVPNProtocol(const std::optional<xpc::VPNProtocol>& withVPNProtocol,
                                                         const std::optional<DBHelperServerCategory>& category,
                                                         const std::optional<std::string>& countryCode) const {
    std::optional<std::string> word;
    if (category) word = category->string();
    std::vector<CityItem> result;
    std::unordered_set<std::string> seen;
    for (const auto& server : serversWithCountryCode(withVPNProtocol, countryCode, word)) {
        auto name = server.cityName();
        // The name is marked before the look-up, so a city is queried once however many servers it
        // has, even if it has no record.
        if (!seen.insert(name).second) continue;
        // A server can name a city that has no record, for instance one dropped by makeLocations()
        // for a taken id; such a name is left out. The cities come in the order their servers were
        // met.
        if (auto found = city(name)) result.push_back(std::move(*found));
    }
    return result;
}

std::vector<CityItem> RealmHelper::citiesSupporting(const xpc::VPNProtocol& supporting) const {
    return citiesWithVPNProtocol(supporting, std::nullopt, std::nullopt);
}

std::vector<CityItem> RealmHelper::cities() const { return all<CityItem>(*this, CityItem::className); }

std::vector<CountryItem> RealmHelper::countries(const xpc::VPNProtocol& withVPNProtocol,
                                                const std::vector<DBHelperServerCategory>& categories,
                                                const std::string& searchText) const {
    // Protocol, categories and search text are applied to the servers; the countries are then
    // picked by the flags of the servers that remain.
    const auto flags = serverFlags(withVPNProtocol, categories, searchText, SearchPredicate::country);
    if (flags.empty()) return {};
    // The countries are few: read at once and matched here, not looked up one query per flag.
    // The first country of a code is the one a look-up by code finds.
    std::unordered_map<std::string, CountryItem> byCode;
    // try_emplace changes nothing when the code is already present, which is what keeps the first
    // country. code() is read before the item is moved, since the move takes place inside the
    // call.
    for (auto& item : all<CountryItem>(*this, CountryItem::className)) byCode.try_emplace(item.code(), std::move(item));
    std::vector<CountryItem> found;
    std::unordered_set<std::int64_t> taken;
    for (const auto& flag : flags) {
        const auto item = byCode.find(flag);
        // A flag without a country record is skipped, and the id set stops a repeated flag from
        // adding its country again: flags x, y, x with records for x and y give two countries.
        if (item != byCode.end() && taken.insert(item->second.id()).second) found.push_back(item->second);
    }
    // Sorting comes last because the matches were gathered in the order of the flags.
    return sortedByName(found, [](const CountryItem& country) { return country.name(); });
}

std::vector<CountryItem> RealmHelper::allAvailableCountries() const {
    return sortedByName(all<CountryItem>(*this, CountryItem::className),
                        [](const CountryItem& country) { return country.name(); });
}

// ---------------------------------------------------------------- DBHelper

std::vector<ZelkServerCategory> DBHelper::categoriesWith(const std::string& searchText) const {
    // From here on DBHelper runs the RealmHelper query of the same name and maps its records, so
    // that store records do not reach its callers. Filtering, order and the handling of a store
    // that is not open are decided in RealmHelper.
    return ZelkServerCategory::mapModels(realmHelper_->categoriesWith(searchText));
}

std::vector<ZelkServerCategory> DBHelper::supportedCategoriesForCountry(const std::string& countryCode) const {
    return ZelkServerCategory::mapModels(realmHelper_->supportedCategoriesForCountry(countryCode));
}

std::vector<ZelkServerCategory> DBHelper::supportedCategoriesForCity(const std::string& cityName) const {
    return ZelkServerCategory::mapModels(realmHelper_->supportedCategoriesForCity(cityName));
}

std::optional<ZelkServerCategory> DBHelper::category(std::int64_t withID) const {
    auto item = realmHelper_->category(withID);
    // A missing record is passed on as nullopt; mapModel() is given only a record that was found.
    if (!item) return std::nullopt;
    return ZelkServerCategory::mapModel(*item);
}

std::vector<ZelkServerCategory> DBHelper::categoriesFrom(const std::vector<DBHelperServerCategory>& categories) const {
    return ZelkServerCategory::mapModels(realmHelper_->categoriesFrom(categories));
}

std::vector<City> DBHelper::citiesByCountryName(const std::string& countryName) const {
    return City::mapModels(realmHelper_->citiesByCountryName(countryName));
}

std::vector<City> DBHelper::citiesBySearchText(const std::string& searchText,
                                               const std::optional<xpc::VPNProtocol>& vpnProtocol) const {
    return City::mapModels(realmHelper_->citiesBySearchText(searchText, vpnProtocol));
}

std::vector<City> DBHelper::citiesWithVPNProtocol(const std::optional<xpc::VPNProtocol>& withVPNProtocol,
                                                  const std::optional<DBHelperServerCategory>& category,
                                                  const std::optional<std::string>& countryCode) const {
    return City::mapModels(realmHelper_->citiesWithVPNProtocol(withVPNProtocol, category, countryCode));
}

std::vector<City> DBHelper::cities() const { return City::mapModels(realmHelper_->cities()); }

std::optional<Country> DBHelper::country(const std::string& byCode) const {
    auto item = realmHelper_->country(byCode);
    if (!item) return std::nullopt;
    return Country::mapModel(*item);
}

std::vector<Country> DBHelper::countries(const xpc::VPNProtocol& withVPNProtocol,
                                         const std::vector<DBHelperServerCategory>& categories,
                                         const std::string& searchText) const {
    return Country::mapModels(realmHelper_->countries(withVPNProtocol, categories, searchText));
}

std::vector<Country> DBHelper::allAvailableCountries() const {
    return Country::mapModels(realmHelper_->allAvailableCountries());
}

void DBHelper::replaceLocations(const std::vector<ServerDecodable>& servers) {
    // Returns nothing on failure: RealmHelper logs the error and does not pass it on.
    realmHelper_->replaceLocations(servers);
}

}  // namespace zelk::core
