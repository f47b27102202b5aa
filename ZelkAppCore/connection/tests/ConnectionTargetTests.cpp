/*
 * Checks how connection targets become text keys and how keys become targets again by way of the
 * store. A key has five parts split by colons: kind, country code, city name, category id and
 * server id, with "-" for an absent one. Decoding looks up the last four and lets the records it
 * finds decide the kind, falling back to quick when they fit no target. Tests add records inside
 * writeIn and compare the resulting keys. Saved intents follow the same idea with links to records
 * in place of text.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "ZelkAppCore/connection/ConnectionIntent.h"
#include "ZelkAppCore/connection/ConnectionTarget.h"
#include "ZelkAppCore/database/StoreWrite.h"
#include "ZelkAppCore/database/tests/ServerEntries.h"

namespace zelk::core::testing {
namespace {

using Case = ConnectionTarget::Case;

/// Country FR (74), city Paris (5), category 11 and server 947, stored as records.
class ConnectionTargets : public ServerStoreFixture {
protected:
    void SetUp() override {
        ServerStoreFixture::SetUp();
        // writeIn returns something that tests true on failure, so ASSERT_FALSE stops the test
        // when the records were not stored.
        ASSERT_FALSE(writeIn(store(), [&] {
            addCountry(74, "France", "FR");
            addCity(5, "Paris", "FR");
            addCategory(11, "P2P");
            addServer(947, "FR#947");
        }));
    }

    // This and the other add helpers open no write transaction themselves, so they have to be
    // called inside writeIn.
    void addCountry(std::int64_t id, const std::string& name, const std::string& code) {
        CountryItem item;
        item.setId(id);
        item.setName(name);
        item.setCode(code);
        store()->add(item.object());
    }
    void addCity(std::int64_t id, const std::string& name, const std::string& countryCode) {
        CityItem item;
        item.setId(id);
        item.setName(name);
        item.setCountryCode(countryCode);
        store()->add(item.object());
    }
    void addCategory(std::int64_t id, const std::string& name) {
        ServerCategory item;
        item.setId(id);
        item.setName(name);
        store()->add(item.object());
    }
    // The server gets no link to a category or country. Targets that pair it with category 11
    // still decode, so decoding does not check that the two belong together.
    void addServer(std::int64_t id, const std::string& name) {
        ServerItem item;
        item.setId(id);
        item.setName(name);
        store()->add(item.object());
    }

    ConnectionTarget decoded(const std::string& primaryKey) { return ConnectionTargetFactory::create(primaryKey, *db); }

    // These getters dereference the lookup unchecked, so they work just as long as the seeded
    // record is in the store.
    Server server() { return *db->findServer(std::int64_t{947}); }
    City paris() { return City::mapModel(*db->realmHelper()->city("Paris")); }
    Country france() { return *db->country("FR"); }
    ZelkServerCategory p2p() { return *db->category(11); }
};

TEST_F(ConnectionTargets, ExampleKeysAreBuiltExactlyAndDecodeToEqualTargets) {
    // Countries are keyed by code, cities by name, categories and servers by id. The pair of
    // category 11 and server 947 thus fills the last two parts and gives
    // "categoryServer:-:-:11:947".
    const std::pair<ConnectionTarget, const char*> cases[] = {
        {ConnectionTarget::server(server()), "server:-:-:-:947"},
        {ConnectionTarget::city(paris()), "city:-:Paris:-:-"},
        {ConnectionTarget::country(france()), "country:FR:-:-:-"},
        {ConnectionTarget::category(p2p()), "category:-:-:11:-"},
        {ConnectionTarget::categoryServer(p2p(), server()), "categoryServer:-:-:11:947"},
        {ConnectionTarget::categoryCity(p2p(), paris()), "categoryCity:-:Paris:11:-"},
        {ConnectionTarget::categoryCountry(p2p(), france()), "categoryCountry:FR:-:11:-"},
        {ConnectionTarget::quick(), "quick:-:-:-:-"},
    };
    for (const auto& [target, text] : cases) {
        const std::string primaryKey = text;
        EXPECT_EQ(target.primaryKey(), primaryKey);
        const auto back = decoded(primaryKey);
        EXPECT_EQ(back.targetCase(), target.targetCase()) << primaryKey;
        EXPECT_EQ(back.primaryKey(), primaryKey);
        EXPECT_EQ(back.rawValue(), primaryKey.substr(0, primaryKey.find(':')));

        // A second way back that parses no text: the target's records are fetched and a target is
        // built from them, which must have the same key.
        const auto items = ConnectionTargetFactory::storedItems(target, *db->realmHelper());
        EXPECT_EQ(ConnectionTargetFactory::create(items).primaryKey(), primaryKey) << "stored items of " << primaryKey;
    }
    // The key carries just "FR", so the name proves that the payload was loaded from the store.
    EXPECT_EQ(decoded("country:FR:-:-:-").countryPayload()->name, "France");
    // A proper quick key must not count as a decoding error, though errors also end in quick.
    EXPECT_FALSE(logged("Could not decode primaryKey"));
}

TEST_F(ConnectionTargets, EqualityIsEqualityOfKeys) {
    // The load and name differ but the id is still 947, so both keys are "server:-:-:-:947".
    // Adding a category changes the key and with it the equality.
    auto busy = server();
    busy.load = 99;
    busy.name = "another copy";
    EXPECT_EQ(ConnectionTarget::server(server()), ConnectionTarget::server(busy));
    EXPECT_NE(ConnectionTarget::server(server()), ConnectionTarget::categoryServer(p2p(), server()));

    // A city name is the whole of a city target's key.
    auto lyon = paris();
    // The name is still "Paris"; just the id and country change, and neither is part of a city
    // key.
    lyon.id = 99;
    lyon.countryCode = "CA";
    EXPECT_EQ(ConnectionTarget::city(paris()), ConnectionTarget::city(lyon));
}

TEST_F(ConnectionTargets, KindIsIgnoredAndMissingRecordsDegradeTheTarget) {
    ASSERT_FALSE(writeIn(store(), [&] { addServer(948, "FR#948"); }));
    // A part whose record is missing is dropped and the rest decides: with server 12345 unknown,
    // category 11 remains. When all parts are found but fit no target, as with FR, Paris and 11
    // together, nothing is dropped and the result is quick.
    const std::pair<const char*, const char*> cases[] = {
        {"server:FR:-:-:-", "country:FR:-:-:-"},
        {"quick:-:-:11:947", "categoryServer:-:-:11:947"},
        {"categoryServer:-:-:11:12345", "category:-:-:11:-"},  // server left the list
        {"server:-:-:-:12345", "quick:-:-:-:-"},
        {"city:-:Lyon:-:-", "quick:-:-:-:-"},
        {"country:fr:-:-:-", "quick:-:-:-:-"},            // codes compare exactly
        {"categoryCity:FR:Paris:11:-", "quick:-:-:-:-"},  // no target has three parts
        {"server:-:-:-:948", "server:-:-:-:948"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(decoded(text).primaryKey(), expected) << text;
}

TEST_F(ConnectionTargets, BadKeysGiveQuickOrWhatIsFound) {
    // These names collide with the key's own syntax: the separator, the absence mark, quotes and
    // an empty part.
    ASSERT_FALSE(writeIn(store(), [&] {
        addCity(6, "Par:is", "FR");
        addCity(7, "-", "FR");
        addCity(8, "Paris' OR '1'='1", "FR");
        addCity(9, "", "FR");
    }));
    struct BadKey {
        std::string key;
        const char* expected;
        // True where the key does not split into five parts. A well-formed key whose values are
        // unusable or unknown falls back silently.
        bool logged;
    };
    // The city "Par:is" yields a six-part key, which cannot be read back. Ids may have a leading
    // plus or zeros, so "+947" gives 947 and "011" gives 11, while spaces, hex and values beyond
    // 64 bits match nothing. Names are compared whole, so quotes and wildcards have no special
    // meaning. The last two strings state their lengths because the constructor would otherwise
    // stop at the embedded zero byte.
    const BadKey cases[] = {
        {ConnectionTarget::city(City{.id = 6, .name = "Par:is"}).primaryKey(), "quick:-:-:-:-", true},
        {"server:-:-:-:947:extra", "quick:-:-:-:-", true},
        {"server:-:-:947", "quick:-:-:-:-", true},
        {"", "quick:-:-:-:-", true},
        {"server:-:-:-:abc", "quick:-:-:-:-", false},
        {"server:-:-:-:99999999999999999999", "quick:-:-:-:-", false},
        {"categoryServer:-:-:11:-99999999999999999999", "category:-:-:11:-", false},
        {"server:-:-:-:947 ", "quick:-:-:-:-", false},
        {"server:-:-:-:0x3B3", "quick:-:-:-:-", false},
        {"server:-:-:-:+947", "server:-:-:-:947", false},
        {"server:-:-:-:+-947", "quick:-:-:-:-", false},
        {"server:-:-:-:+", "quick:-:-:-:-", false},
        {"category:-:-:011:-", "category:-:-:11:-", false},
        {"city:-:-:-:-", "quick:-:-:-:-", false},  // "-" is absence, even with a city named "-"
        {"city::::", "city:-::-:-", false},        // empty parts are parts; a city named "" is stored
        {"city:-:Paris' OR '1'='1:-:-", "city:-:Paris' OR '1'='1:-:-", false},
        {"city:-:Paris\" OR name LIKE \"%:-:-", "quick:-:-:-:-", false},
        {"city:-:%:-:-", "quick:-:-:-:-", false},
        {"city:-:Par*:-:-", "quick:-:-:-:-", false},
        {std::string("city:-:Paris\0x:-:-", 18), "quick:-:-:-:-", false},
        {std::string("country:FR\0:-:-:-", 17), "quick:-:-:-:-", false},
    };
    for (const auto& c : cases) {
        // The logger counts across the whole loop, so each case compares the count before and
        // after its own decode.
        const int before = logger->count("error", "Could not decode primaryKey: ");
        EXPECT_EQ(decoded(c.key).primaryKey(), c.expected) << c.key;
        EXPECT_EQ(logger->count("error", "Could not decode primaryKey: ") - before, c.logged ? 1 : 0) << c.key;
        if (c.logged) {
            EXPECT_TRUE(logger->mentions("Could not decode primaryKey: " + c.key + ".")) << c.key;
        }
    }
}

TEST_F(ConnectionTargets, TwoCitiesOfOneNameGiveTheFirstStored) {
    ASSERT_FALSE(writeIn(store(), [&] {
        addCity(40, "Springfield", "US");
        addCity(41, "Springfield", "CA");
    }));
    // The key holds just the name, which both records match. The one added first wins, so id 40 in
    // the US is expected.
    const auto target = decoded("city:-:Springfield:-:-");
    ASSERT_EQ(target.targetCase(), Case::city);
    EXPECT_EQ(target.cityPayload()->id, 40);
    EXPECT_EQ(target.cityPayload()->countryCode, "US");
}

TEST_F(ConnectionTargets, IntentLinksAreClearedWhenTheirRecordGoes) {
    ASSERT_FALSE(writeIn(store(), [&] {
        const auto target = ConnectionTarget::categoryServer(p2p(), server());
        const auto items = ConnectionTargetFactory::storedItems(target, *db->realmHelper());
        ConnectionIntentItem item;
        item.setPrimaryKey(target.primaryKey());
        item.setConnectionCount(3);
        item.setCategory(items.category);
        item.setServer(items.serverItem);
        RecentConnections recents;
        // Only the list is added to the store below, yet the intent is later found by its own key,
        // so adding the list stores its members as well.
        recents.appendConnection(item);
        store()->add(recents.object());
    }));
    // Reads the intent afresh on each call, so the checks after the removal see the current links.
    const auto stored = [&] {
        return ConnectionIntentItem(*store()->object(ConnectionIntentItem::className, "categoryServer:-:-:11:947"));
    };
    EXPECT_EQ(stored().connectionIntent().target().targetCase(), Case::categoryServer);
    EXPECT_EQ(stored().connectionIntent().connectionCount(), 3);

    // Removing the server clears the intent's link but not its saved key. The target is rebuilt
    // from the links, so it shrinks to "category:-:-:11:-" while the key still names 947, and the
    // intent keeps its place in the recents.
    ASSERT_FALSE(
        writeIn(store(), [&] { store()->remove(*store()->object(ServerItem::className, std::int64_t{947})); }));
    EXPECT_FALSE(stored().server());
    EXPECT_EQ(stored().primaryKey(), "categoryServer:-:-:11:947");
    EXPECT_EQ(stored().connectionIntent().target().primaryKey(), "category:-:-:11:-");
    const auto recents = RecentConnections(*store()->objects(RecentConnections::className).first());
    EXPECT_EQ(recents.connections().size(), 1u);
}

TEST_F(ConnectionTargets, UseBeforeTheStoreIsInitializedIsALogicError) {
    // Constructed but not initialized. Decoding must throw here instead of giving quick, or a
    // store that is not open would look like an unknown record.
    const DBHelper unopened({"openvpn_udp"}, key, logger);
    EXPECT_THROW(ConnectionTargetFactory::create("server:-:-:-:947", unopened), std::logic_error);
    // Even quick, which has no records to fetch, needs an initialized store.
    EXPECT_THROW(ConnectionTargetFactory::storedItems(ConnectionTarget::quick(), *unopened.realmHelper()),
                 std::logic_error);
}

}  // namespace
}  // namespace zelk::core::testing
