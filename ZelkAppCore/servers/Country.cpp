/*
 * Copies stored country and city records into plain values, and builds new city records from
 * decoded list entries. It also supplies the country hash that unordered containers need.
 */
#include "ZelkAppCore/servers/Country.h"

namespace zelk::core {

Country Country::mapModel(const CountryItem& item) {
    // The values are positional and longitude comes first here, while City takes its latitude
    // first. Both are doubles, so the compiler would not notice a swap.
    return Country{item.id(), item.name(), item.code(), item.longitude(), item.latitude()};
}

std::vector<Country> Country::mapModels(const std::vector<CountryItem>& items) {
    std::vector<Country> result;
    result.reserve(items.size());
    for (const auto& item : items) result.push_back(mapModel(item));
    return result;
}

City City::mapModel(const CityItem& item) {
    return City{item.id(),      item.name(), item.countryName(), item.countryCode(),
                item.dnsName(), item.lat(),  item.long_()};
}

std::vector<City> City::mapModels(const std::vector<CityItem>& items) {
    std::vector<City> result;
    result.reserve(items.size());
    for (const auto& item : items) result.push_back(mapModel(item));
    return result;
}

// A decoded city does not know its country, so the caller passes the name and code along.
CityItem CityFactory::create(const ServerDecodable::Location::Country::City& from, const std::string& countryName,
                             const std::string& countryCode) {
    CityItem item;
    item.setId(from.id);
    item.setName(from.name);
    item.setDnsName(from.dnsName);
    item.setCountryName(countryName);
    item.setCountryCode(countryCode);
    item.setLat(from.latitude);
    item.setLong(from.longitude);
    return item;
}

}  // namespace zelk::core

// Mixes in the same five fields that operator== compares, so equal countries hash alike. The
// shifts of the running seed make the order of the fields count.
std::size_t std::hash<zelk::core::Country>::operator()(const zelk::core::Country& country) const {
    std::size_t seed = 0;
    auto combine = [&seed](std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
    combine(std::hash<std::int64_t>{}(country.id));
    combine(std::hash<std::string>{}(country.name));
    combine(std::hash<std::string>{}(country.code));
    combine(std::hash<double>{}(country.longitude));
    combine(std::hash<double>{}(country.latitude));
    return seed;
}
