/*
 * Checks what the database derives from a server list and how its queries find it again. A test
 * describes servers as entries, replace() decodes them and stores locations and servers from the
 * same list, and the queries are compared by name through namesOf(). Order is part of most
 * expectations: some queries sort by name, others keep the order of the list. Entries leave out
 * fields that don't matter, and the defaults put such a server in Frankfurt, Germany.
 */
#include <gtest/gtest.h>

#include <set>

#include "ZelkAppCore/database/StoreWrite.h"
#include "ZelkAppCore/database/tests/ServerEntries.h"
#include "ZelkAppCore/database/tests/StoreFixture.h"
#include "platform/defaults/UserDefaults.h"

namespace zelk::core::testing {
namespace {

using C = DBHelperServerCategory;
using xpc::VPNProtocol;

class LocationQueries : public ServerStoreFixture {
protected:
    // Decodes once and feeds both calls, so that locations and servers describe the same list. A
    // second call replaces the content of the first.
    void replace(const std::vector<Entry>& entries) {
        const auto list = decodables(entries);
        db->replaceLocations(list);
        db->replaceServers(list);
    }

    // Keeps the order of the values, so a comparison also checks how a query sorts.
    template <class T>
    static std::vector<std::string> namesOf(const std::vector<T>& values) {
        std::vector<std::string> result;
        for (const auto& value : values) result.push_back(value.name);
        return result;
    }
};

TEST(DBHelperServerCategoryCases, FromTextAndPerProtocol) {
    // A text that names two categories still gives one: "p2p and standard" is standard, although
    // p2p comes first in the text. Unknown and empty texts give none.
    const std::vector<std::pair<std::string, std::optional<DBHelperServerCategory>>> cases{
        {"Double VPN", C::double_},        {"P2P", C::p2p},    {"Dedicated IP", C::dedicated},
        {"p2p and standard", C::standard}, {"", std::nullopt}, {"Anti-virus", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(DBHelperServerCategory::category(text), expected) << text;
    // init() wants the exact stored word, so "Double" is refused, while category() finds the word
    // inside a longer text and in any case.
    EXPECT_EQ(DBHelperServerCategory::init("double"), C::double_);
    EXPECT_FALSE(DBHelperServerCategory::init("Double"));
    EXPECT_EQ(DBHelperServerCategory::supported(VPNProtocol::ovpn(VPNProtocol::CommunicationProtocol::xorUDP)).size(),
              7u);
    EXPECT_EQ(DBHelperServerCategory::supported(VPNProtocol::ike),
              (std::vector<DBHelperServerCategory>{C::standard, C::onion, C::p2p, C::ddos}));
    EXPECT_EQ(DBHelperServerCategory::supported(VPNProtocol::wireguard),
              (std::vector<DBHelperServerCategory>{C::standard, C::p2p}));
}

TEST_F(LocationQueries, DerivesCountriesAndCitiesFromTheList) {
    // Servers 1 and 2 share a country but differ in coordinates. Servers 3 and 4 have cities of
    // the same name under different ids. Server 5 reuses country id 94 of Guyana and city id 3 of
    // Berlin, and server 6 has no location at all.
    replace(
        {{.id = 1, .code = "DE", .latitude = 50.0, .longitude = 8.0},
         {.id = 2, .code = "DE", .cityName = "Berlin", .cityID = 3, .latitude = 52.0, .longitude = 13.0},
         {.id = 3, .countryName = "Guyana", .code = "GY", .countryID = 94, .cityName = "Georgetown", .cityID = 301},
         {.id = 4, .countryName = "Malaysia", .code = "MY", .countryID = 131, .cityName = "Georgetown", .cityID = 302},
         {.id = 5, .countryName = "Taken id", .code = "TI", .countryID = 94, .cityName = "Elsewhere", .cityID = 3},
         {.id = 6, .countryName = "Nowhere", .withLocation = false}});
    const auto germany = db->country("de");
    ASSERT_TRUE(germany);
    EXPECT_EQ(germany->latitude, 50.0);  // the first server's location
    EXPECT_EQ(germany->longitude, 8.0);
    // The lookup takes the code in lower case, although the list spells it "DE".
    EXPECT_FALSE(db->country("DE"));
    // A taken id skips the country or city, not the list.
    EXPECT_EQ(namesOf(db->allAvailableCountries()), (std::vector<std::string>{"Germany", "Guyana", "Malaysia"}));
    const auto cities = db->cities();
    // Cities come in the order of the list, not by name. Malaysia's Georgetown is missing despite
    // its own id, because the first city of that name is kept. The assertion protects the indexes
    // used below.
    ASSERT_EQ(namesOf(cities), (std::vector<std::string>{"Frankfurt", "Berlin", "Georgetown"}));
    EXPECT_EQ(cities[2].countryName, "Guyana");
    EXPECT_EQ(cities[2].countryCode, "GY");
    EXPECT_EQ(cities[0].lat, 51.0);  // the city's own coordinates
    EXPECT_TRUE(logged("Skipping server without location: 6"));

    // An empty list is a valid replacement that clears countries and cities, and their location
    // records with them.
    db->replaceLocations({});
    EXPECT_TRUE(db->allAvailableCountries().empty());
    EXPECT_TRUE(db->cities().empty());
    EXPECT_EQ(count(locationItemClassName), 0u);
}

TEST_F(LocationQueries, CategoryQueries) {
    replace({{.id = 1, .code = "DE", .groups = {{15, "P2P"}, {11, "Standard VPN servers"}}},
             {.id = 2,
              .countryName = "Austria",
              .code = "AT",
              .countryID = 2,
              .cityName = "Vienna",
              .cityID = 4,
              .groups = {{1, "Double VPN"}}},
             {.id = 3,
              .countryName = "France",
              .code = "FR",
              .countryID = 3,
              .cityName = "Paris",
              .cityID = 5,
              .groups = {{17, "Obfuscated Servers"}}}});
    EXPECT_TRUE(db->categoriesFrom({}).empty());
    // Sorted by name, not in the order asked for: standard was requested first and comes last.
    EXPECT_EQ(namesOf(db->categoriesFrom({C::standard, C::double_, C::obfuscated})),
              (std::vector<std::string>{"Double VPN", "Obfuscated Servers", "Standard VPN servers"}));
    // A blank search finds nothing rather than everything.
    EXPECT_TRUE(db->categoriesWith("   ").empty());
    EXPECT_EQ(namesOf(db->categoriesWith(" vpn  servers ")), (std::vector<std::string>{"Standard VPN servers"}));
    // The percent sign is taken literally; as an SQL wildcard it would match all the names.
    EXPECT_EQ(namesOf(db->categoriesWith("%")), (std::vector<std::string>{}));
    // "a" is in "at" and, in another case, nowhere else.
    std::set<std::string> forA;
    // The search goes by country code: Germany and France contain an "a" as well, yet their
    // categories don't appear. A set is used because the order is of no interest here.
    for (const auto& c : db->supportedCategoriesForCountry("A")) forA.insert(c.name);
    EXPECT_EQ(forA, (std::set<std::string>{"Double VPN"}));
    EXPECT_EQ(db->supportedCategoriesForCity("PARIS").size(), 1u);
    EXPECT_EQ(db->category(15)->name, "P2P");
    EXPECT_FALSE(db->category(99));
}

TEST_F(LocationQueries, CityQueries) {
    // Server 1 supports IKEv2 alone, while the others keep the default technologies, which include
    // OpenVPN over UDP but not IKEv2. Zürich is stored before Bern, so sorted results can be told
    // from unsorted ones.
    replace({{.id = 1,
              .countryName = "United States",
              .code = "US",
              .countryID = 1,
              .cityName = "New York",
              .cityID = 1,
              .technologies = {"ikev2"}},
             {.id = 2,
              .countryName = "Switzerland",
              .code = "CH",
              .countryID = 2,
              .cityName = "Zürich",
              .cityID = 2,
              .groups = {{15, "P2P"}}},
             {.id = 3, .countryName = "United Kingdom", .code = "GB", .countryID = 3, .cityName = "York", .cityID = 3},
             {.id = 4, .countryName = "Switzerland", .code = "CH", .countryID = 2, .cityName = "Bern", .cityID = 4}});
    EXPECT_EQ(namesOf(db->citiesBySearchText("york", std::nullopt)), (std::vector<std::string>{"New York", "York"}));
    EXPECT_EQ(namesOf(db->citiesBySearchText("york", VPNProtocol::ike)), (std::vector<std::string>{"New York"}));
    EXPECT_EQ(namesOf(db->citiesBySearchText("zürich", std::nullopt)), (std::vector<std::string>{"Zürich"}));
    // Case is ignored beyond ASCII too; a comparison that folds just A to Z would not match Ü with
    // ü.
    EXPECT_EQ(namesOf(db->citiesBySearchText("ZÜRICH", std::nullopt)), (std::vector<std::string>{"Zürich"}));
    EXPECT_EQ(namesOf(db->citiesByCountryName("switz")), (std::vector<std::string>{"Bern", "Zürich"}));
    const auto udp = VPNProtocol::ovpn(VPNProtocol::CommunicationProtocol::udp);
    // This query keeps the order of the list, unlike citiesByCountryName() above, which puts Bern
    // first.
    EXPECT_EQ(namesOf(db->citiesWithVPNProtocol(udp, std::nullopt, "ch")),
              (std::vector<std::string>{"Zürich", "Bern"}));
    // An argument of nullopt leaves its filter out, so here the category alone decides.
    EXPECT_EQ(namesOf(db->citiesWithVPNProtocol(std::nullopt, C::p2p, std::nullopt)),
              (std::vector<std::string>{"Zürich"}));
    EXPECT_EQ(namesOf(City::mapModels(db->realmHelper()->citiesSupporting(VPNProtocol::ike))),
              (std::vector<std::string>{"New York"}));
}

TEST_F(LocationQueries, CountriesSortCanonicallyEqualNamesAsOne) {
    // Two spellings of the same visible name: a plain A followed by a combining ring, and the
    // single character U+00C5. Unicode treats them as canonically equal, but their bytes differ,
    // so the comparisons below can tell which one comes first.
    const std::string decomposed = "A\u030Aland";
    const std::string precomposed = "\u00C5land";
    replace({{.id = 1, .countryName = decomposed, .code = "AX", .countryID = 1, .cityName = "Mariehamn", .cityID = 1},
             {.id = 2, .countryName = "Zimbabwe", .code = "ZW", .countryID = 2, .cityName = "Harare", .cityID = 2},
             {.id = 3, .countryName = "Austria", .code = "AT", .countryID = 3, .cityName = "Vienna", .cityID = 3},
             {.id = 4, .countryName = "Austria", .code = "AT", .countryID = 3, .cityName = "Graz", .cityID = 4},
             {.id = 5, .countryName = precomposed, .code = "XA", .countryID = 5, .cityName = "Other", .cityID = 5},
             {.id = 6, .countryName = "Ghost", .code = "GH", .countryID = 6, .cityName = "Accra", .cityID = 6}});
    // The ghost country's record goes; its server stays and finds none.
    ASSERT_FALSE(writeIn(store(), [&] { store()->remove(*store()->object(CountryItem::className, std::int64_t{6})); }));
    // Compared code by code, the decomposed name starts with a plain A and would land before
    // Zimbabwe. Both spellings are expected behind it, side by side, with the one listed first in
    // front. Austria has two servers but appears once.
    const std::vector<std::string> sorted{"Austria", "Zimbabwe", decomposed, precomposed};
    EXPECT_EQ(namesOf(db->allAvailableCountries()), sorted);
    const auto udp = VPNProtocol::ovpn(VPNProtocol::CommunicationProtocol::udp);
    // No categories and an empty text put no limit on the result, so it equals the full list.
    EXPECT_EQ(namesOf(db->countries(udp, {}, "")), sorted);
    EXPECT_EQ(namesOf(db->countries(udp, {}, "stri")), (std::vector<std::string>{"Austria"}));
    EXPECT_TRUE(db->countries(VPNProtocol::ike, {}, "").empty());
}

}  // namespace
}  // namespace zelk::core::testing
