/*
 * Checks which servers and recommendation filters a search gives for each kind of connection
 * target, and which default category a country gets. One fixture fills the database from a
 * generated list of 6,000 servers, the other from a few entries built by hand. Both store the
 * servers and then the locations from the same list before searching. Searches go through a helper
 * that runs them on a serial queue, because the search throws on the main one. The filters are
 * then compared as ordered pairs and the returned servers are tested with a condition for each
 * case.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "ZelkAppCore/connection/ServerCandidates.h"
#include "ZelkAppCore/database/DBHelperServerCategory.h"
#include "ZelkAppCore/database/tests/ServerEntries.h"
#include "platform/dispatch/DispatchQueue.h"
#include "tests/fixtures/ServerListGenerator.h"

using namespace zelk::core;
using namespace zelk::core::testing;
using zelk::xpc::VPNProtocol;
using Filter = ServerRecommendationFilter::Case;

namespace {

const VPNProtocol kUDP = VPNProtocol::ovpn(VPNProtocol::CommunicationProtocol::udp);

/// The search as the handler runs it: on a serial queue, never on the main one.
ServerCandidates searchOffMain(const DBHelper& db, const ConnectionTarget& target, const VPNProtocol& protocol) {
    ServerCandidates result;
    // sync returns after the block has run, so capturing the locals by reference is sound and
    // result is filled before it is returned.
    zelk::platform::DispatchQueue::serial("tests.candidates")->sync([&] {
        // The search gets its default category through this callback, here answered from the same
        // database that is being searched.
        result = ServerCandidates::search(target, protocol, db, [&db](const std::string& code) {
            return ServerCandidates::defaultCategoryName(db, code);
        });
    });
    return result;
}

// Flattens the filters to pairs of case and number in their original order, so comparing two
// results also checks the order of the filters.
std::vector<std::pair<Filter, std::int64_t>> filters(const ServerCandidates& found) {
    std::vector<std::pair<Filter, std::int64_t>> result;
    for (const auto& filter : found.filters)
        result.emplace_back(filter.filterCase(), filter.queryValue().get<std::int64_t>());
    return result;
}

bool hasCategory(const Server& server, const std::string& part) {
    return std::any_of(server.categories.begin(), server.categories.end(),
                       [&](const ZelkServerCategory& c) { return c.name.find(part) != std::string::npos; });
}

/// The generated 6,000-server catalogue, stored once for the suite.
class GeneratedCatalogueTest : public ServerStoreFixture {
protected:
    // GoogleTest calls this before each test. The base fixture is set up first, ahead of the first
    // use of db.
    void SetUp() override {
        ServerStoreFixture::SetUp();
        const auto list =
            JSONCodable::decodeObject<std::vector<ServerDecodable>>(zelk::testing::serverList(6000), false);
        db->replaceServers(list);
        db->replaceLocations(list);
    }
    // at(0) throws when no category matches, so a change in the generated list fails the test here
    // instead of reading past the end.
    ZelkServerCategory category(const std::string& part) const { return db->categoriesWith(part).at(0); }
    City city(const std::string& name) const {
        for (const auto& candidate : db->cities())
            if (candidate.name == name) return candidate;
        // Throwing lets the helper return a plain City, and GoogleTest reports the exception as a
        // failure of the calling test.
        throw std::runtime_error("no city " + name);
    }
};

TEST_F(GeneratedCatalogueTest, EachTargetGivesItsFiltersAndCandidates) {
    const auto germany = db->country("de").value();
    const auto p2p = category("P2P");
    // Built by hand instead of being read from the database. Its id is still expected among the
    // filters, although the search then offers the whole city.
    const ZelkServerCategory hubs{21, "Hubs"};
    const auto berlin = city("Berlin");
    const auto server = db->findServer(42).value();
    struct Case {
        const char* name;
        ConnectionTarget target;
        VPNProtocol protocol;
        ServerCandidates::Kind kind;
        std::vector<std::pair<Filter, std::int64_t>> filters;
        // Left empty for the direct cases, where the loop moves on before it would be called.
        std::function<bool(const Server&)> qualifies;
    };
    const auto inGermany = [](const Server& s) { return s.countryCode == "de"; };
    // No German server of the generated list is a standard one: the country uses another known category.
    const auto germanCategory = ServerCandidates::defaultCategoryName(*db, "de");
    // Guards the premise of the two country cases: they are meant to cover a country whose default
    // category is not "standard".
    EXPECT_NE(germanCategory, "standard");
    const auto ofGermanCategory = [&](const Server& s) {
        return std::any_of(s.categories.begin(), s.categories.end(), [&](const ZelkServerCategory& category) {
            // Turns the stored name into a known category and compares raw values, because
            // defaultCategoryName returns the raw value and not the stored name. Names that are
            // not known never match.
            const auto known = DBHelperServerCategory::category(category.name);
            return known && known->rawValue() == germanCategory;
        });
    };
    // The order inside each filter list matters. The technology filter comes before the country,
    // and a category comes before its country, but for the unknown category the city comes first.
    const std::vector<Case> cases{
        {"country over OpenVPN",
         ConnectionTarget::country(germany),
         kUDP,
         ServerCandidates::Kind::candidates,
         {{Filter::countryId, 81}},
         [&](const Server& s) { return inGermany(s) && ofGermanCategory(s); }},
        {"country over Tessel",
         ConnectionTarget::country(germany),
         VPNProtocol::wireguard,
         ServerCandidates::Kind::candidates,
         {{Filter::technologyId, 35}, {Filter::countryId, 81}},
         [&](const Server& s) { return inGermany(s) && ofGermanCategory(s); }},
        {"city",
         ConnectionTarget::city(berlin),
         kUDP,
         ServerCandidates::Kind::candidates,
         {{Filter::cityId, berlin.id}},
         [](const Server& s) { return s.cityName == "Berlin"; }},
        {"category",
         ConnectionTarget::category(p2p),
         kUDP,
         ServerCandidates::Kind::candidates,
         {{Filter::categoryId, 15}},
         [](const Server& s) { return hasCategory(s, "P2P"); }},
        {"category in a country",
         ConnectionTarget::categoryCountry(p2p, germany),
         kUDP,
         ServerCandidates::Kind::candidates,
         {{Filter::categoryId, 15}, {Filter::countryId, 81}},
         [&](const Server& s) { return inGermany(s) && hasCategory(s, "P2P"); }},
        {"unknown category in a city: the whole city",
         ConnectionTarget::categoryCity(hubs, berlin),
         kUDP,
         ServerCandidates::Kind::candidates,
         {{Filter::cityId, berlin.id}, {Filter::categoryId, hubs.id}},
         [](const Server& s) { return s.cityName == "Berlin"; }},
        {"server", ConnectionTarget::server(server), kUDP, ServerCandidates::Kind::direct, {}, {}},
        {"category server",
         ConnectionTarget::categoryServer(p2p, server),
         kUDP,
         ServerCandidates::Kind::direct,
         {},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto found = searchOffMain(*db, c.target, c.protocol);
        // Ends the test on a wrong kind, so found.server is not read below unless the search
        // really gave a direct result.
        ASSERT_EQ(found.kind, c.kind);
        EXPECT_EQ(filters(found), c.filters);
        if (c.kind == ServerCandidates::Kind::direct) {
            EXPECT_EQ(found.server->id, 42);
            continue;
        }
        // Without this an empty result would pass, since the loop below would have nothing to
        // check.
        ASSERT_FALSE(found.servers.empty());
        for (const auto& s : found.servers) {
            ASSERT_TRUE(c.qualifies(s)) << s.id;
        }
    }
    // The whole city: Hubs servers and others alike.
    const auto wholeCity = searchOffMain(*db, ConnectionTarget::categoryCity(hubs, berlin), kUDP);
    // The condition in the table proves that each server is in Berlin, not that none is left out.
    // Equal sizes with the plain city search cover that half.
    EXPECT_EQ(wholeCity.servers.size(), searchOffMain(*db, ConnectionTarget::city(berlin), kUDP).servers.size());
}

TEST_F(GeneratedCatalogueTest, QuickOffersEveryServerOfTheProtocolWithTheStandardFilter) {
    const auto found = searchOffMain(*db, ConnectionTarget::quick(), kUDP);
    ASSERT_EQ(found.kind, ServerCandidates::Kind::candidates);
    // The filter names category 11 while the offered servers are not limited to it, which the
    // special categories below show.
    EXPECT_EQ(filters(found), (std::vector<std::pair<Filter, std::int64_t>>{{Filter::categoryId, 11}}));
    for (const char* special : {"Double", "Onion", "Obfuscated"}) {
        EXPECT_TRUE(std::any_of(found.servers.begin(), found.servers.end(), [&](const Server& s) {
            return hasCategory(s, special);
        })) << special;
    }
    std::set<std::int64_t> ids;
    for (const auto& s : found.servers) ids.insert(s.id);
    // A server can belong to several categories. Equal sizes mean that no id was offered twice.
    EXPECT_EQ(ids.size(), found.servers.size());
    EXPECT_GT(found.servers.size(), 3000U);
}

TEST_F(GeneratedCatalogueTest, TheSearchRefusesTheMainQueue) {
    // The test body itself runs on the main queue. The category callback is empty because the
    // refusal has to come before it is needed.
    EXPECT_THROW(ServerCandidates::search(ConnectionTarget::quick(), kUDP, *db, {}), std::logic_error);
}

class SmallCatalogueTest : public ServerStoreFixture {};

TEST_F(SmallCatalogueTest, DefaultCategoryAndQuickWithoutStandard) {
    Entry p2p, obfuscated, other;
    p2p.groups = {{15, "P2P"}};
    obfuscated.id = 2;
    obfuscated.groups = {{17, "Obfuscated Servers"}};
    other.id = 3;
    other.code = "NL";
    other.countryID = 153;
    other.groups = {{19, "Europe"}};
    const auto entries = decodables({p2p, obfuscated, other});
    db->replaceServers(entries);
    db->replaceLocations(entries);

    const auto german = ServerCandidates::defaultCategoryName(*db, "de");
    // Germany has one server in each of the two categories, so the test accepts either and fixes
    // no order between them.
    EXPECT_TRUE(german == "p2p" || german == "obfuscated") << german;
    EXPECT_EQ(ServerCandidates::defaultCategoryName(*db, "nl"), "standard");  // no known name
    EXPECT_EQ(ServerCandidates::defaultCategoryName(*db, "jp"), "standard");  // no servers
    // The country is built by hand, as the database holds no Japanese server. The result is of
    // kind candidates with an empty list, so a caller cannot take that kind as a promise of
    // servers.
    const auto japan = searchOffMain(*db, ConnectionTarget::country(Country{106, "Japan", "jp", 0, 0}), kUDP);
    EXPECT_EQ(japan.kind, ServerCandidates::Kind::candidates);
    EXPECT_TRUE(japan.servers.empty());

    // No entry is in a standard category yet, so quick connect gives nothing, unlike the country
    // search above with its empty candidates.
    EXPECT_EQ(searchOffMain(*db, ConnectionTarget::quick(), kUDP).kind, ServerCandidates::Kind::nothing);

    // Copies the Dutch country from other, then replaces the id and the groups.
    Entry standard = other;
    standard.id = 4;
    standard.groups = {{11, "Standard VPN servers"}, {15, "P2P"}};
    const auto withStandard = decodables({p2p, obfuscated, other, standard});
    // Replaces the whole catalogue, which is why the list repeats the three earlier entries.
    db->replaceServers(withStandard);
    db->replaceLocations(withStandard);
    // The same answer as before but for another reason: a Dutch server now really is standard, and
    // that wins over its P2P group.
    EXPECT_EQ(ServerCandidates::defaultCategoryName(*db, "nl"), "standard");
}

}  // namespace
