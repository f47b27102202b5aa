#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ZelkAppCore/database/ServerRecords.h"
#include "ZelkAppCore/servers/ServerDecodable.h"

namespace zelk::core {

/// A country of the server list. Equal and hashed over all five fields.
struct Country {
    std::int64_t id = 0;
    std::string name;
    std::string code;
    double longitude = 0.0;
    double latitude = 0.0;

    static Country mapModel(const CountryItem& item);
    static std::vector<Country> mapModels(const std::vector<CountryItem>& items);

    /// Image names of the flag: the code followed by "_flag" (round) or "_4x3".
    std::string flagCircle() const { return code + "_flag"; }
    std::string flag4x3() const { return code + "_4x3"; }

    bool operator==(const Country&) const = default;
};

/// A city of the server list.
struct City {
    std::int64_t id = 0;
    std::string name;
    std::string countryName;
    std::string countryCode;
    std::string dnsName;
    double lat = 0.0;
    double long_ = 0.0;

    static City mapModel(const CityItem& item);
    static std::vector<City> mapModels(const std::vector<CityItem>& items);
};

struct CityFactory {
    /// A new, unstored city record of a decoded city; the country's name and code are kept as given.
    static CityItem create(const ServerDecodable::Location::Country::City& from, const std::string& countryName,
                           const std::string& countryCode);
};

}  // namespace zelk::core

template <>
struct std::hash<zelk::core::Country> {
    std::size_t operator()(const zelk::core::Country& country) const;
};
