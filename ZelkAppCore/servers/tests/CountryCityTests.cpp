/*
 * Checks the country and city values: image names made from the country code, equality together
 * with hashing, and the mapping from stored records. The records are built in memory, so no
 * database is opened.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "ZelkAppCore/servers/Country.h"

namespace zelk::core {
namespace {

TEST(CountryCity, FlagImageNames) {
    const Country germany{81, "Germany", "de", 8.0, 50.0};
    EXPECT_EQ(germany.flagCircle(), "de_flag");
    EXPECT_EQ(germany.flag4x3(), "de_4x3");
    EXPECT_EQ(Country{}.flagCircle(), "_flag");
    EXPECT_EQ(Country{}.flag4x3(), "_4x3");
}

TEST(CountryCity, CountriesEqualOverEveryField) {
    const Country a{81, "Germany", "de", 8.0, 50.0};
    Country b = a;
    EXPECT_EQ(a, b);
    // Equal countries must hash alike, otherwise the set below could hold both copies and its size
    // would be 2.
    EXPECT_EQ(std::hash<Country>{}(a), std::hash<Country>{}(b));
    EXPECT_EQ((std::unordered_set<Country>{a, b}.size()), 1u);
    b.latitude = 50.5;
    EXPECT_NE(a, b);
}

TEST(CountryCity, CityFactoryKeepsTheCodeAndTheCitysCoordinates) {
    // The city takes latitude before longitude, while Country takes longitude first (8.0, then
    // 50.0). The two numbers differ, so a swap in the factory shows up below.
    const ServerDecodable::Location::Country::City decoded{2, "Frankfurt", 50.1, 8.6, "frankfurt"};
    const CityItem item = CityFactory::create(decoded, "Germany", "DE");
    const City city = City::mapModel(item);
    EXPECT_EQ(city.id, 2);
    EXPECT_EQ(city.name, "Frankfurt");
    EXPECT_EQ(city.dnsName, "frankfurt");
    EXPECT_EQ(city.countryName, "Germany");
    // The code stays in capitals here, unlike the flag of a server record, which the factory
    // writes as "de".
    EXPECT_EQ(city.countryCode, "DE");
    EXPECT_EQ(city.lat, 50.1);
    EXPECT_EQ(city.long_, 8.6);
}

TEST(CountryCity, CountryMapsFieldByField) {
    CountryItem item;
    item.setId(81);
    item.setName("Germany");
    item.setCode("de");
    item.setLongitude(8.0);
    item.setLatitude(50.0);
    EXPECT_EQ(Country::mapModel(item), (Country{81, "Germany", "de", 8.0, 50.0}));
}

}  // namespace
}  // namespace zelk::core
