#pragma once

#include <algorithm>
#include <cctype>
#include <concepts>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ZelkAppCore/api/JSONCodable.h"

namespace zelk::core {

/// A latitude and longitude pair.
template <class T>
concept LocationModelProtocol = requires(const T& model) {
    { model.lat } -> std::convertible_to<double>;
    { model.lng } -> std::convertible_to<double>;
};

/// The stored location record of a server (the database keeps these fields).
struct LocationItem {
    double lat = 0;
    double long_ = 0;
};

/// A position; the core's default one unless given. JSON: {"lat": ..., "lng": ...}.
struct Location {
    double lat = 37.647275;
    double lng = -84.553558;

    /// The record's position, or the default one without a record.
    static Location mapModel(const std::optional<LocationItem>& item);

    static Location decode(const Decoder& decoder);
    nlohmann::ordered_json toJSON() const;
    bool operator==(const Location&) const = default;
};
static_assert(LocationModelProtocol<Location>);

/// Units of length; the raw value is the length of one unit in metres.
enum class LengthUnit {
    millimeter,
    centimeter,
    decimeter,
    meter,
    dekameter,
    hectometer,
    kilometer,
    yard,
    parsec,
    mile,
    foot,
    fathom,
    inch,
    league,
};

double rawValue(LengthUnit unit);
/// The unit whose raw value equals `metres` exactly, or none.
std::optional<LengthUnit> lengthUnit(double metres);

/// A distance in a unit.
struct Length {
    double value = 0;
    LengthUnit unit = LengthUnit::meter;

    Length() = default;
    Length(double amount, LengthUnit lengthUnit) : value(amount), unit(lengthUnit) {}
    /// The same length in `unit`.
    Length to(LengthUnit target) const;
};

/// The kind of network connection in use.
enum class ConnectionType { none, wifi, cellular, ethernet };

/// Checks addresses typed by users or downloaded.
struct IPValidator {
    /// True for an IPv6 text or a dotted-quad IPv4 text of four decimal numbers
    /// 0 to 255 without leading zeros; false for anything else.
    static bool validate(const std::string& ip);
};

/// The countries and cities named by a decoded server list, each name once, the
/// first entry that names it deciding its record. Entries without a location
/// are skipped. Country codes are lower-cased on country records and kept as
/// received on city records.
///
/// The types are those of the server list and the database (`ServerDecodable`,
/// `CountryItem`, `CityItem`, `CityFactory`): the server entry gives
/// `locations[0].latitude/longitude/country{id,name,code,city}`, `CountryItem`
/// takes `id, name, code, latitude, longitude`, and
/// `CityFactory::create(city, countryName, countryCode)` makes a `CityItem` with a `name`.
template <class CountryItem, class CityItem, class CityFactory, class ServerDecodable>
std::pair<std::vector<CountryItem>, std::vector<CityItem>> makeLocations(const std::vector<ServerDecodable>& servers) {
    std::vector<CountryItem> countries;
    std::vector<CityItem> cities;
    std::set<std::string> countryNames;
    std::set<std::string> cityNames;
    for (const auto& server : servers) {
        if (server.locations.empty()) continue;
        const auto& location = server.locations.front();
        const auto& country = location.country;
        if (countryNames.insert(country.name).second) {
            CountryItem item;
            item.id = country.id;
            item.name = country.name;
            std::string code = country.code;
            std::transform(code.begin(), code.end(), code.begin(), [](unsigned char c) { return std::tolower(c); });
            item.code = code;
            item.latitude = location.latitude;
            item.longitude = location.longitude;
            countries.push_back(std::move(item));
        }
        if (cityNames.insert(country.city.name).second) {
            cities.push_back(CityFactory::create(country.city, country.name, country.code));
        }
    }
    return {std::move(countries), std::move(cities)};
}

}  // namespace zelk::core
