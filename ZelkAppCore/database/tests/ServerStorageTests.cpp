/*
 * Exercises storing, replacing, querying and refreshing the server catalogue through DBHelper on a
 * real store. Most tests load entries with replace(), run queries and compare sets of ids, names
 * or record counts. Faults armed through ObjectStoreFaults make a chosen write or commit fail, and
 * the tests then check that the earlier catalogue is intact and that the error was logged. The
 * fixture gives each test a fresh store, so the ids used in one test mean nothing in another.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "ZelkAppCore/account/UserSession.h"
#include "ZelkAppCore/connection/ConnectionIntent.h"
#include "ZelkAppCore/database/StoreWrite.h"
#include "ZelkAppCore/database/tests/ServerEntries.h"
#include "ZelkAppCore/database/tests/StoreFixture.h"
#include "ZelkAppCore/servers/ServerFactory.h"
#include "ZelkAppCore/servers/VPNStateServer.h"
#include "ZelkVPNManager/VPNState.h"
#include "platform/defaults/UserDefaults.h"
#include "tests/fixtures/ServerListGenerator.h"

namespace zelk::core::testing {

namespace {

using platform::ObjectStoreFaults;
using xpc::VPNProtocol;

class ServerStorage : public ServerStoreFixture {
protected:
    // Collecting into a set drops order and repeats, so comparisons made with it tell which
    // servers were returned, not in what order or how often.
    std::set<std::int64_t> ids(const std::vector<Server>& servers) {
        std::set<std::int64_t> result;
        for (const auto& server : servers) result.insert(server.id);
        return result;
    }
    // Reads the records straight from the store rather than through DBHelper, so leftovers that no
    // query would return still show up. The type must have a string property called name.
    std::set<std::string> names(const char* type) {
        std::set<std::string> result;
        for (const auto& object : store()->objects(type).objects()) result.insert(object.get<std::string>("name"));
        return result;
    }

    // Feeds one list to both calls, locations before servers, the same order that the transaction
    // test uses for its two steps.
    void replace(const std::vector<Entry>& entries) {
        const auto list = decodables(entries);
        db->replaceLocations(list);
        db->replaceServers(list);
    }
};

/// Servers 1 to 6, each offering one technology.
std::vector<Entry> oneTechnologyEach() {
    // Ids follow the order of everyProtocol(): 1 openvpn_udp, 2 openvpn_tcp, 3 openvpn_xor_udp, 4
    // openvpn_xor_tcp, 5 ikev2, 6 wireguard_udp. The protocol test's expected sets rest on this
    // numbering.
    std::vector<Entry> entries;
    std::int64_t id = 1;
    for (const auto& identifier : everyProtocol()) {
        Entry entry;
        entry.id = id;
        entry.name = "Server #" + std::to_string(id);
        entry.technologies = {identifier};
        entries.push_back(entry);
        ++id;
    }
    return entries;
}

TEST_F(ServerStorage, ProtocolFilterTakesTheObfuscatedCounterpart) {
    replace(oneTechnologyEach());
    using CP = VPNProtocol::CommunicationProtocol;
    // The widening goes one way. Asking for udp returns server 1 and its xor counterpart 3, while
    // asking for xorUDP returns 3 alone. No protocol means no filter.
    const std::vector<std::pair<std::optional<VPNProtocol>, std::set<std::int64_t>>> cases{
        {VPNProtocol::ovpn(CP::udp), {1, 3}},
        {VPNProtocol::ovpn(CP::tcp), {2, 4}},
        {VPNProtocol::ovpn(CP::xorUDP), {3}},
        {VPNProtocol::ovpn(CP::xorTCP), {4}},
        {VPNProtocol::ike, {5}},
        {VPNProtocol::wireguard, {6}},
        {std::nullopt, {1, 2, 3, 4, 5, 6}},
    };
    // The three queries must apply the protocol in the same way, so their other filters are left
    // empty: no categories, no country or city, no text.
    for (const auto& [vpnProtocol, expected] : cases) {
        SCOPED_TRACE(vpnProtocol ? vpnProtocol->rawValue() : "none");
        EXPECT_EQ(ids(db->servers(vpnProtocol, {}, "")), expected);
        EXPECT_EQ(ids(db->serversWithCountryCode(vpnProtocol, std::nullopt, std::nullopt)), expected);
        EXPECT_EQ(ids(db->serversWithCityName(vpnProtocol, "", std::nullopt)), expected);
    }
}

TEST_F(ServerStorage, CategoryAndSearchFilters) {
    // All three entries keep the default city Frankfurt, which lets the city query at the end show
    // the effect of its category filter.
    Entry p2p{.id = 1, .name = "Deutschland #1", .code = "DE", .groups = {{15, "P2P"}}};
    Entry doubleVPN{.id = 2,
                    .name = "Italy #2",
                    .countryName = "Italy",
                    .code = "IT",
                    .countryID = 2,
                    .groups = {{1, "Double VPN"}, {11, "Standard VPN servers"}}};
    Entry hostile{.id = 3,
                  .name = R"(Odd 50% off_'x"\ #3)",
                  .countryName = "Spain",
                  .code = "ES",
                  .countryID = 3,
                  .groups = {{11, "Standard VPN servers"}}};
    replace({p2p, doubleVPN, hostile});
    using C = DBHelperServerCategory;
    struct Case {
        std::vector<DBHelperServerCategory> categories;
        std::string text;
        std::set<std::int64_t> expected;
    };
    // Several categories widen the result: p2p together with double_ returns servers 1 and 2.
    // Category and text narrow each other, so standard with "es" leaves server 3, found by its
    // code. Unlike the word-splitting search predicates, the text here is one piece.
    const std::vector<Case> cases{
        {{C::p2p}, "", {1}},
        {{C::standard}, "", {2, 3}},
        {{C::p2p, C::double_}, "", {1, 2}},
        {{C::onion}, "", {}},
        {{}, "de", {1}},  // name "Deutschland" or code "de"
        {{}, "it", {2}},
        {{}, "italy #2", {2}},
        {{}, "italy  #2", {}},         // not split at blanks
        {{}, R"(50% off_'x"\)", {3}},  // matched literally
        {{}, "%", {3}},
        {{}, "_", {3}},
        {{}, "' OR 1=1 --", {}},
        {{C::standard}, "es", {3}},
    };
    for (const auto& [categories, text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(ids(db->servers(std::nullopt, categories, text)), expected);
    }
    // Neither the name of server 3 nor Spain contains an e, so it is found through its code ES;
    // server 2, with Italy and IT, has none.
    EXPECT_EQ(ids(db->serversWithCountryCode(std::nullopt, "e", std::nullopt)), (std::set<std::int64_t>{1, 3}));
    // The last argument is matched against category titles: "double" reaches server 2 through
    // "Double VPN".
    EXPECT_EQ(ids(db->serversWithCountryCode(std::nullopt, std::nullopt, "double")), (std::set<std::int64_t>{2}));
    EXPECT_EQ(ids(db->serversWithCityName(std::nullopt, "frank", C::standard)), (std::set<std::int64_t>{2, 3}));
}

TEST_F(ServerStorage, WalksFindTheFirstByCountryThenNumber) {
    replace({{.id = 1, .name = "Germany #2", .countryName = "Germany", .station = "10.9.9.9", .hostname = "same"},
             {.id = 2,
              .name = "Austria #5",
              .countryName = "Austria",
              .code = "AT",
              .countryID = 2,
              .station = "10.9.9.9",
              .hostname = "same"},
             {.id = 3,
              .name = "Austria #1",
              .countryName = "Austria",
              .code = "AT",
              .countryID = 2,
              .station = "10.9.9.9",
              .hostname = "x"},
             {.id = 4, .name = "Name", .station = "10.0.0.4", .hostname = "h4"},
             {.id = 5,
              .name = "Name",
              .countryName = "Belgium",
              .code = "BE",
              .countryID = 5,
              .station = "10.0.0.5",
              .hostname = "h5"}});
    EXPECT_EQ(db->findServerWith("10.9.9.9")->id, 3);
    EXPECT_EQ(db->findServerByDomain("same")->id, 2);
    EXPECT_EQ(db->findServer(std::string("Name"))->id, 5);
    EXPECT_EQ(db->findServer(std::int64_t{4})->name, "Name");
    // Addresses must be equal as a whole: a blank at either end, a mere prefix or an empty string
    // finds nothing.
    for (const char* missing : {" 10.9.9.9", "10.9.9.9 ", "10.9.9.", ""})
        EXPECT_FALSE(db->findServerWith(missing)) << missing;
    // These lookups respect case, unlike the text searches.
    EXPECT_FALSE(db->findServerByDomain("SAME"));
    EXPECT_FALSE(db->findServer(std::string("name")));
    EXPECT_FALSE(db->findServer(std::int64_t{99}));

    // The tunnel state's server is the stored one at its server address.
    using vpnmanager::VPNState;
    const auto connected = VPNState::ConnectionState::connected;
    const auto found = server(VPNState("10.9.9.9", connected, std::nullopt), *db);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->id, 3);
    // A state without an address, with an unknown one or with an empty one maps to no server.
    EXPECT_FALSE(server(VPNState(std::nullopt, connected, std::nullopt), *db));
    EXPECT_FALSE(server(VPNState("10.1.1.1", connected, std::nullopt), *db));
    EXPECT_FALSE(server(VPNState("", connected, std::nullopt), *db));
}

TEST_F(ServerStorage, ReplacementKeepsSupportedEntriesWithALocation) {
    db->realmHelper()->supportedProtocols = std::vector<std::string>{"openvpn_udp"};
    // One supported technology is enough: server 2 stays although ikev2 isn't supported here.
    // Servers 1 and 3 offer nothing supported, 4 has no location, and 5 passes with the defaults.
    replace({{.id = 1, .technologies = {"ikev2"}},
             {.id = 2, .technologies = {"ikev2", "openvpn_udp"}},
             {.id = 3, .technologies = {}},
             {.id = 4, .withLocation = false},
             {.id = 5}});
    EXPECT_EQ(ids(db->servers(std::nullopt, {}, "")), (std::set<std::int64_t>{2, 5}));
    EXPECT_TRUE(logged("Skipping server without location: 4"));
    // Every server's technologies are its own records; the unsupported ones are kept too.
    EXPECT_EQ(count(ServerTechnology::className), 3u);
}

TEST_F(ServerStorage, ReplacementThatKeepsNothingTouchesNothing) {
    replace({{.id = 1, .groups = {{15, "P2P"}}}});
    db->realmHelper()->supportedProtocols = std::vector<std::string>{"wireguard_udp"};
    int refusals = 0;
    // An empty list and a list whose single server is unsupported are refused alike. The counter
    // is raised inside the comparison, so the first pass expects one logged error and the second
    // expects two.
    for (const auto& list : {std::vector<Entry>{}, std::vector<Entry>{{.id = 2, .technologies = {"ikev2"}}}}) {
        db->replaceServers(decodables(list));
        EXPECT_EQ(logger->count("error", "Replace servers error: Retrieved server count is zero."), ++refusals);
        EXPECT_EQ(ids(db->servers(std::nullopt, {}, "")), (std::set<std::int64_t>{1}));
        EXPECT_EQ(count(ServerCategory::className), 1u);
    }
    // With no protocol list at all the replacement is refused as well; a missing list doesn't mean
    // that everything is supported. The shorter text matches all three errors logged so far.
    db->realmHelper()->supportedProtocols.reset();
    db->replaceServers(decodables({{.id = 3, .technologies = {"wireguard_udp"}}}));
    EXPECT_EQ(logger->count("error", "Replace servers error: "), 3);
    EXPECT_EQ(ids(db->servers(std::nullopt, {}, "")), (std::set<std::int64_t>{1}));
}

TEST_F(ServerStorage, AFailureAfterTheDeletionLeavesTheCatalogueWhole) {
    // The two old servers differ in country, city and category, so that each kind of record can be
    // checked for survival on its own.
    replace({{.id = 1, .name = "Old #1", .groups = {{15, "P2P"}}},
             {.id = 2,
              .name = "Old #2",
              .countryName = "Italy",
              .code = "IT",
              .countryID = 2,
              .cityName = "Rome",
              .cityID = 3,
              .groups = {{1, "Double VPN"}}}});
    const std::vector<Entry> next{{.id = 7, .name = "New #7", .groups = {{9, "Dedicated IP"}}}};

    // The replacement alone: the first add after deleting servers and technologies fails.
    ObjectStoreFaults::failWrite(2);
    db->replaceServers(decodables(next));
    // Proves that the fault was really triggered. If it were still armed, the checks below would
    // pass without any failure having happened.
    EXPECT_FALSE(ObjectStoreFaults::isArmed());
    EXPECT_EQ(logger->count("error", "Replace servers error: "), 1);

    // Locations and servers as steps of one transaction of the caller, failing at its commit.
    ObjectStoreFaults::failCommit();
    auto helper = db->realmHelper();
    // writeIn returns a value that tests true on failure, so the expectation here is that the
    // commit failed. Both steps run inside one write, so neither may leave a trace.
    EXPECT_TRUE(writeIn(store(), [&] {
        helper->replaceLocationsInTransaction(decodables(next));
        helper->replaceServersInTransaction(decodables(next));
    }));

    for (const auto& server : db->servers(std::nullopt, {}, "")) {
        // A match at position 0 means the name starts with "Old".
        EXPECT_TRUE(server.name.rfind("Old", 0) == 0) << server.name;
        EXPECT_EQ(server.location.lat, 50.0) << "its location record is kept";
        EXPECT_EQ(server.technologies.size(), 1u);
    }
    EXPECT_EQ(names(ServerCategory::className), (std::set<std::string>{"P2P", "Double VPN"}));
    EXPECT_EQ(names(CountryItem::className), (std::set<std::string>{"Germany", "Italy"}));
    EXPECT_EQ(names(CityItem::className), (std::set<std::string>{"Frankfurt", "Rome"}));
    EXPECT_EQ(count(locationItemClassName), 2u);

    // Without a fault the same transaction replaces everything and drops the orphaned categories.
    EXPECT_FALSE(writeIn(store(), [&] {
        helper->replaceLocationsInTransaction(decodables(next));
        helper->replaceServersInTransaction(decodables(next));
    }));
    // The new entry keeps the default country, so Germany remains while Italy goes, and the counts
    // fall to the single server's own location and technology.
    EXPECT_EQ(ids(db->servers(std::nullopt, {}, "")), (std::set<std::int64_t>{7}));
    EXPECT_EQ(names(ServerCategory::className), (std::set<std::string>{"Dedicated IP"}));
    EXPECT_EQ(names(CountryItem::className), (std::set<std::string>{"Germany"}));
    EXPECT_EQ(count(locationItemClassName), 1u);
    EXPECT_EQ(count(ServerTechnology::className), 1u);
}

TEST_F(ServerStorage, SavingWritesEveryChunkInOneTransaction) {
    // Builds fresh records for every save, so a retry doesn't reuse objects that took part in a
    // failed write. 1001 records make two chunks of 500 with one left over.
    auto records = [] {
        std::vector<ServerItem> result;
        for (std::int64_t id = 1; id <= 1001; ++id)
            result.push_back(ServerFactory::create(Entry{.id = id}.decodable()));
        return result;
    };
    // The one record of the third chunk fails: the first two go too.
    ObjectStoreFaults::failWrite(1000);
    db->saveServers(records());
    EXPECT_EQ(count(ServerItem::className), 0u);
    EXPECT_EQ(logger->count("error", "Save server error: "), 1);

    // The same save succeeds once the fault has been used up, so the failed attempt left nothing
    // behind that blocks a retry.
    db->saveServers(records());
    EXPECT_EQ(count(ServerItem::className), 1001u);
    // Saving again overwrites by id; categories are shared by id.
    auto again = records();
    // Keeps ids 1 to 3, which are stored already, so the total must stay at 1001.
    again.resize(3);
    db->saveServers(again);
    EXPECT_EQ(count(ServerItem::className), 1001u);
}

TEST_F(ServerStorage, LoadRefresh) {
    replace({{.id = 1, .groups = {{15, "P2P"}}},
             {.id = 2, .groups = {{1, "Double VPN"}}},
             {.id = 3, .groups = {{15, "P2P"}}}});
    // An empty list changes nothing; it isn't read as "no server exists any more".
    db->updateServersLoad({});
    EXPECT_EQ(count(ServerItem::className), 3u);
    EXPECT_EQ(count(ServerCategory::className), 2u);

    // The list also decides which servers remain. Server 2 isn't in it and is removed, along with
    // the category that no other server uses. Id 99 is unknown and creates no server. Id 1 appears
    // twice and the later value, 77, wins over 40.
    db->updateServersLoad({{1, 40}, {99, 10}, {3, 55}, {1, 77}});
    const auto servers = db->servers(std::nullopt, {}, "");
    ASSERT_EQ(ids(servers), (std::set<std::int64_t>{1, 3}));
    EXPECT_EQ(db->findServer(std::int64_t{1})->load, 77);
    EXPECT_EQ(db->findServer(std::int64_t{3})->load, 55);
    EXPECT_FALSE(db->findServer(std::int64_t{99}));
    EXPECT_EQ(names(ServerCategory::className), (std::set<std::string>{"P2P"}));
}

TEST_F(ServerStorage, CountryQueryTakesTheFavouriteFromTheFavourites) {
    replace({{.id = 1}, {.id = 2}, {.id = 3}});
    // Sets up two conflicting sources: server 2 has the flag on its own record, while server 3 is
    // a favourite just through a connection in the favourites object. The queries below differ in
    // which source they follow.
    ASSERT_FALSE(writeIn(store(), [&] {
        ServerItem(*store()->object(ServerItem::className, std::int64_t{2})).setFavourite(true);
        ConnectionIntentItem intent;
        intent.setPrimaryKey("server:de:-:-:3");
        intent.setServer(ServerItem(*store()->object(ServerItem::className, std::int64_t{3})));
        FavoriteConnections favourites;
        favourites.appendConnection(intent);
        store()->add(favourites.object());
    }));
    std::set<std::int64_t> countryFavourites;
    for (const auto& s : db->serversWithCountryCode(std::nullopt, "de", std::nullopt)) {
        if (s.isFavourite) countryFavourites.insert(s.id);
    }
    std::set<std::int64_t> storedFavourites;
    for (const auto& s : db->servers(std::nullopt, {}, "")) {
        if (s.isFavourite) storedFavourites.insert(s.id);
    }
    // The country query reports 3, from the favourites, and ignores the flag on 2. The plain query
    // reports 2, from the record.
    EXPECT_EQ(countryFavourites, (std::set<std::int64_t>{3}));
    EXPECT_EQ(storedFavourites, (std::set<std::int64_t>{2}));
}

TEST_F(ServerStorage, MapsWithTheSessionsPosition) {
    replace({{.id = 1, .latitude = 50.0, .longitude = 9.0}});
    // The distance found while the session has no position.
    EXPECT_EQ(db->findServer(std::int64_t{1})->distance.value, 10000.0);
    UserSession::current()->setLocation(platform::Position{50.0, 8.0});
    // The distance is worked out when a server is read, so the new position takes effect without
    // storing again. One degree of longitude at latitude 50 is about 111.3 km times cos 50°, or
    // 0.643, which is roughly 71.5 km; the expected value is in metres.
    EXPECT_NEAR(db->findServer(std::int64_t{1})->distance.value, 71500, 1000);
    EXPECT_NEAR(db->servers(std::nullopt, {}, "").at(0).distance.value, 71500, 1000);
}

TEST_F(ServerStorage, StoresTheGeneratedList) {
    const auto list =
        JSONCodable::decodeString<std::vector<ServerDecodable>>(zelk::testing::serverListJSON(1200), false);
    db->replaceLocations(list);
    db->replaceServers(list);
    EXPECT_EQ(count(ServerItem::className), 1200u);
    // A public key that is present and one that is absent must both survive the way from JSON
    // through the store to the mapped server.
    EXPECT_EQ(db->findServer(std::int64_t{4})->technologies.back().publicKey, "key4=");
    EXPECT_FALSE(db->findServer(std::int64_t{6})->technologies.back().publicKey);
    EXPECT_EQ(db->cities().size(), 12u);  // one of the two Georgetowns
}

}  // namespace
}  // namespace zelk::core::testing
