/*
 * Checks what the store migrations up to version 53 do to files written at older schema versions.
 * A test writes a file with old types and records, opens it with the full application
 * configuration or with chosen steps, then reads back records, log lines, leftover types and the
 * download time in the user defaults. The fixture supplies one temporary directory, key, logger
 * and defaults object to these stages. Where a file is reused or read directly, the store handle
 * is given up first.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "ZelkAppCore/database/RealmHelper.h"
#include "ZelkAppCore/database/RealmMigrations.h"
#include "ZelkAppCore/database/tests/OldStoreFiles.h"
#include "ZelkAppCore/database/tests/RecordingLogger.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/objectstore/tests/TestSupport.h"

using namespace zelk::core;
using namespace zelk::core::testing;
using namespace zelk::platform;
using zelk::platform::testing::TempDir;

namespace {

constexpr const char* downloadTimeKey = "lastServerDownloadTimeKey";

Object record(const std::string& type, ValueMap values) { return Object(type, std::move(values)); }
// Gives integer literals the 64-bit type with which the tests read integer properties back,
// instead of plain int.
std::int64_t n(std::int64_t value) { return value; }

/// Opens old store files with the store configuration of the application (or with
/// chosen steps alone) and watches the user-defaults value that the steps remove.
class SchemaMigrations : public ::testing::Test {
protected:
    void SetUp() override {
        defaults = std::make_shared<UserDefaults>("schema-migrations", dir.path() / "config");
        // The migration steps are handed a Migration and no defaults object, so the test's own
        // defaults are installed as the standard ones for the steps to act on.
        UserDefaults::setStandard(defaults);
        defaults->set(DefaultsValue(std::string("2020-01-01 00:00:00")), downloadTimeKey);
        // Registered after the value is set, so that the initial write is not among the observed
        // changes. A change without a new value is a removal, and that is what the counter counts;
        // overwriting the value leaves it alone.
        observation.emplace(defaults->addObserver(downloadTimeKey, {}, [this](const DefaultsChange& change) {
            if (!change.newValue) ++downloadTimeRemovals;
        }));
    }

    void TearDown() override {
        // The observer's callback captures the fixture, so the observation ends before the
        // standard defaults are taken away and the run loop is drained.
        observation.reset();
        UserDefaults::setStandard(nullptr);
        RunLoop::drain();
    }

    // Writes with the fixture's key, the same one the opening functions use, so the file can be
    // read again.
    void writeOld(std::uint64_t version, std::vector<ObjectSchema> types,
                  const std::function<void(ObjectStore&)>& fill) {
        writeOldStore(file, version, std::move(types), fill, key);
    }

    /// Opens the file as the application does: every step that applies.
    ObjectStore::Ptr open() { return open(file); }
    // Key and logger are read at the time of the call, so a test can replace the logger between
    // openings. The path parameter lets a test open a copy of the file while the fixture's own
    // file goes through other steps.
    ObjectStore::Ptr open(const std::filesystem::path& path) {
        return ObjectStore::open(RealmHelper::storeConfiguration(path, key, logger));
    }

    /// Opens the file running only the given steps; `inspect` runs in the block after them.
    ObjectStore::Ptr openWithSteps(std::initializer_list<unsigned> numbers,
                                   const std::function<void(Migration&)>& inspect = {}) {
        auto configuration = RealmHelper::storeConfiguration(file, key, logger);
        // Copied into a vector because an initializer_list does not own its elements, while the
        // block that captures the numbers is stored in the configuration.
        std::vector<unsigned> chosen(numbers);
        // Replaces the application's block but keeps the rest of its configuration, so the checks
        // made after the block still apply. The old version is ignored: the given steps run
        // whatever the file's version is, in the order listed.
        configuration.migrationBlock = [chosen, inspect](Migration& migration, std::uint64_t) {
            for (unsigned number : chosen) RealmMigrations::performStep(number, migration);
            if (inspect) inspect(migration);
        };
        return ObjectStore::open(configuration);
    }

    // Keeps the order of the results, so a caller that compares several values has to sort them or
    // rely on the order of the store.
    static std::vector<std::string> texts(const Results& results, const std::string& property) {
        std::vector<std::string> values;
        for (const auto& object : results.objects()) values.push_back(object.get<std::string>(property));
        return values;
    }

    /// The primary keys of a connection list's intents, with "->" and the server id when one is linked.
    static std::vector<std::string> intents(ObjectStore& store, const std::string& listType) {
        // Reads the first record of the list type. A missing record and an empty list both give an
        // empty result. With the data of fillCatalogue the recent connections read as
        // "recent-7->7"; an intent without a server gives its bare key, such as "9".
        std::vector<std::string> entries;
        auto owner = store.objects(listType).first();
        if (!owner) return entries;
        for (const auto& intent : owner->list("connections").objects()) {
            std::string entry = intent.get<std::string>("primaryKey");
            if (auto server = intent.link("server")) entry += "->" + std::to_string(server->get<std::int64_t>("id"));
            entries.push_back(entry);
        }
        return entries;
    }

    int migrationLines() const { return logger->count("info", "Will perform migrations from version: "); }

    TempDir dir;
    // Has to stay declared after dir, since members are initialised in declaration order and this
    // initialiser calls dir.path().
    std::filesystem::path file = dir.path() / "old.realm";
    std::vector<std::uint8_t> key = zelk::platform::testing::hexKey('7');
    std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
    std::shared_ptr<UserDefaults> defaults;
    std::optional<DefaultsObservation> observation;
    int downloadTimeRemovals = 0;
};

/// Countries (two named "Germany"), cities and recent and favourite connections, as stored since version 36.
std::vector<ObjectSchema> catalogueTypes() {
    auto types = oldTypes::currentServers();
    for (const auto& type : oldTypes::current(
             {"CountryItem", "CityItem", "ConnectionIntentItem", "RecentConnections", "FavoriteConnections"}))
        types.push_back(type);
    return types;
}

// The cities with ids 1 and 2 have no country code, so a filled code shows that the migration ran;
// "Atlantis" has a code but names a country that does not exist. One server is linked from both a
// recent and a favourite intent, and the tests expect it to be stored once.
void fillCatalogue(ObjectStore& store) {
    store.add(record("CountryItem", {{"id", n(1)}, {"name", "Germany"}, {"code", "XX"}}));
    store.add(record("CountryItem", {{"id", n(2)}, {"name", "Germany"}, {"code", "DE"}}));
    store.add(record("CountryItem", {{"id", n(3)}, {"name", "France"}, {"code", "FR"}}));
    store.add(record("CityItem", {{"id", n(1)}, {"name", "Berlin"}, {"countryName", "Germany"}}));
    store.add(record("CityItem", {{"id", n(2)}, {"name", "Paris"}, {"countryName", "France"}}));
    store.add(
        record("CityItem", {{"id", n(3)}, {"name", "Atlantis"}, {"countryName", "Nowhere"}, {"countryCode", "AT"}}));
    Object server = record("ServerItem", {{"id", n(7)}, {"name", "de7"}});
    Object recent = record("ConnectionIntentItem", {{"primaryKey", "recent-7"}});
    recent.setLink("server", server);
    Object favourite = record("ConnectionIntentItem", {{"primaryKey", "7"}});
    favourite.setLink("server", server);
    Object recents = record("RecentConnections", {{"id", n(0)}});
    recents.list("connections").append(recent);
    Object favourites = record("FavoriteConnections", {{"id", n(0)}});
    favourites.list("connections").append(favourite);
    store.add(recents);
    store.add(favourites);
}

}  // namespace

// Pins the boundary between versions 43 and 42. From 43 on, the records come through untouched,
// including the empty city codes. From 42, the intents and their lists' entries are gone and the
// cities get codes by country name: Berlin matches "Germany" twice and ends with "DE" from id 2,
// not "XX" from id 1. Countries and servers survive in the three cases.
TEST_F(SchemaMigrations, FromVersions52And43NothingChangesAndFrom42CitiesTakeTheirCountryCode) {
    struct Case {
        std::uint64_t version;
        std::vector<std::string> recents, favourites, cityCodes;
    };
    for (const Case& c : std::vector<Case>{
             {52, {"recent-7->7"}, {"7->7"}, {"", "", "AT"}},
             {43, {"recent-7->7"}, {"7->7"}, {"", "", "AT"}},
             {42, {}, {}, {"DE", "FR", "AT"}},  // the last "Germany" wins; no match keeps the code
         }) {
        SCOPED_TRACE(c.version);
        std::filesystem::remove(file);
        // A fresh logger for each case, because the opening is expected to log exactly one line
        // and earlier cases would add theirs.
        logger = std::make_shared<RecordingLogger>();
        writeOld(c.version, catalogueTypes(), fillCatalogue);

        auto store = open();
        EXPECT_EQ(intents(*store, "RecentConnections"), c.recents);
        EXPECT_EQ(intents(*store, "FavoriteConnections"), c.favourites);
        // Counts the intents in the whole store, so one that had dropped out of its list but was
        // not deleted would show up: 1 + 1 for versions 52 and 43, 0 for 42.
        EXPECT_EQ(store->objects("ConnectionIntentItem").count(), c.recents.size() + c.favourites.size());
        EXPECT_EQ(texts(store->objects("CityItem").sorted("id"), "countryCode"), c.cityCodes);
        EXPECT_EQ(store->objects("CountryItem").count(), 3u);
        EXPECT_EQ(store->objects("ServerItem").count(), 1u);
        ASSERT_EQ(logger->lines().size(), 1u);
        EXPECT_EQ(logger->lines()[0].message,
                  "Will perform migrations from version: " + std::to_string(c.version) + " to 53");
    }
    // Checked after the loop, so it covers the three openings together: none of them may touch the
    // download time.
    EXPECT_TRUE(defaults->object(downloadTimeKey));
    EXPECT_EQ(downloadTimeRemovals, 0);
}

// Opens a version 30 file holding both catalogue and history. Servers, their linked categories and
// location, and the intents are expected to be gone, while the account records stay. Both AuthData
// records survive here, since the pruning to one applies below version 26.
TEST_F(SchemaMigrations, FromVersion30TheCatalogueAndTheHistoryGoAndTheDownloadTimeIsRemovedOnce) {
    auto types = catalogueTypes();
    for (auto type : {oldTypes::connectionHistoryItem(), oldTypes::favoriteServerItem(), oldTypes::current("AuthData"),
                      oldTypes::current("UserServiceItem"), oldTypes::current("User")})
        types.push_back(type);
    writeOld(30, types, [](ObjectStore& store) {
        fillCatalogue(store);
        // Extends the server that fillCatalogue already stored, rather than adding another, so the
        // history record below links the same id 7.
        Object server = *store.objects("ServerItem").first();
        server.list("categories").append(record("ServerCategory", {{"id", n(11)}, {"name", "Standard VPN"}}));
        server.setLink("location", record("LocationItem", {{"lat", 52.5}, {"long", 13.4}}));
        Object history = record("ConnectionHistoryItem", {{"primaryKey", "h1"}, {"connectionCount", n(2)}});
        history.setLink("server", server);
        store.add(history);
        // Two without a key: their intents share the empty key until step 12 deletes them.
        store.add(record("ConnectionHistoryItem", {}));
        store.add(record("ConnectionHistoryItem", {}));
        store.add(record("FavoriteServerItem", {{"serverId", n(7)}}));
        store.add(record("AuthData", {{"id", n(1)}, {"token", "first"}}));
        store.add(record("AuthData", {{"id", n(2)}, {"token", "second"}}));
        store.add(record("User", {{"id", n(1)}, {"usernameHash", "kept"}}));
    });

    auto store = open();
    for (const char* type : {"CountryItem", "CityItem", "LocationItem", "ServerCategory", "ServerItem",
                             "ConnectionIntentItem", "RecentConnections", "FavoriteConnections"}) {
        EXPECT_EQ(store->objects(type).count(), 0u) << type;
    }
    EXPECT_EQ(store->objects("AuthData").count(), 2u);
    EXPECT_EQ(texts(store->objects("User"), "usernameHash"), std::vector<std::string>{"kept"});
    EXPECT_FALSE(defaults->object(downloadTimeKey));
    // The count tells one removal from several, which the absent value checked above cannot do.
    EXPECT_EQ(downloadTimeRemovals, 1);
    EXPECT_EQ(logger->count("info", "Will perform migrations from version: 30 to 53"), 1);
    // Releases the store before the file is read directly. The empty result means that no former
    // type, such as ConnectionHistoryItem or FavoriteServerItem, is left in the file.
    store.reset();
    EXPECT_TRUE(formerTypeRecords(file, key).empty());
}

// Pins the boundary between versions 25 and 26 for AuthData. The ids run 3, 1, 2 in insertion
// order, so keeping the highest id would leave "first" and not the expected "third".
TEST_F(SchemaMigrations, FromVersion25OnlyTheLastAuthDataStaysFrom26AllStay) {
    struct Case {
        std::uint64_t version;
        std::vector<std::string> tokens;
    };
    for (const Case& c : std::vector<Case>{{25, {"third"}}, {26, {"first", "second", "third"}}}) {
        SCOPED_TRACE(c.version);
        std::filesystem::remove(file);
        writeOld(c.version,
                 oldTypes::current({"AuthData", "AutoConnectConfigItem", "AckMessageItem", "NotificationActionItem",
                                    "NotificationItem"}),
                 [](ObjectStore& store) {
                     // Ids in another order than the records: the order of the store counts.
                     store.add(record("AuthData", {{"id", n(3)}, {"token", "first"}}));
                     store.add(record("AuthData", {{"id", n(1)}, {"token", "second"}}));
                     store.add(record("AuthData", {{"id", n(2)}, {"token", "third"}}));
                     store.add(record("AutoConnectConfigItem", {{"primaryKey", n(5)}, {"connectRule", n(2)}}));
                     Object notification = record("NotificationItem", {{"messageID", "m1"}, {"title", "Hello"}});
                     notification.list("ackMessages")
                         .append(record("AckMessageItem", {{"primaryKey", "m1-read"}, {"messageID", "m1"}}));
                     store.add(notification);
                 });

        auto store = open();
        EXPECT_EQ(texts(store->objects("AuthData"), "token"), c.tokens);
        // Steps 7 and 8 run for both versions.
        auto config = store->objects("AutoConnectConfigItem").objects();
        ASSERT_EQ(config.size(), 1u);
        // The key 5 written above has become 0 while the rule 2 is kept, so the record was carried
        // over and not replaced by a default one.
        EXPECT_EQ(config[0].get<std::int64_t>("primaryKey"), 0);
        EXPECT_EQ(config[0].get<std::int64_t>("connectRule"), 2);
        auto notification = store->objects("NotificationItem").first();
        ASSERT_TRUE(notification);
        EXPECT_EQ(notification->get<std::string>("title"), "Hello");
        // The link list is emptied, but the notification that owns it keeps its title.
        EXPECT_TRUE(notification->list("ackMessages").empty());
    }
}

// Runs the whole chain on the oldest file used here, with former types next to current ones. The
// catalogue, the intents and the download time go, the last of three AuthData records stays, and
// the user's serviceUsername value turns up as usernameHash beside an unchanged username.
TEST_F(SchemaMigrations, FromVersion18EveryStepRunsAndTheUserKeepsItsServiceUsername) {
    writeOld(18,
             {oldTypes::user(), oldTypes::serverCategory(), oldTypes::serverItem(), oldTypes::connectionHistoryItem(),
              oldTypes::favoriteServerItem(), oldTypes::recentCountry(), oldTypes::geoUnit(), oldTypes::serverFeature(),
              oldTypes::current("AuthData"), oldTypes::current("CountryItem")},
             [](ObjectStore& store) {
                 store.add(record("User", {{"id", n(1)}, {"username", "ann"}, {"serviceUsername", "hash-of-ann"}}));
                 Object server = record("ServerItem", {{"id", n(7)}, {"name", "de7"}, {"ip_address", "192.0.2.7"}});
                 // Both numbered 1 by step 1, then deleted by step 9.
                 server.list("categories").append(record("ServerCategory", {{"name", "Standard Double VPN"}}));
                 server.list("categories").append(record("ServerCategory", {{"name", "Double VPN"}}));
                 // A category without a name must not stop step 1, which chooses numbers by the
                 // words of the name.
                 store.add(record("ServerCategory", {{"name", Value{}}}));
                 Object history = record("ConnectionHistoryItem", {{"primaryKey", "h1"}});
                 history.setLink("server", server);
                 store.add(history);
                 store.add(record("ConnectionHistoryItem", {{"primaryKey", "h2"}}));
                 store.add(record("FavoriteServerItem", {{"serverId", n(7)}}));
                 store.add(record("RecentCountry", {{"code", "DE"}}));
                 store.add(record("GeoUnit", {{"name", "Europe"}}));
                 store.add(record("ServerFeature", {{"name", "p2p"}}));
                 for (std::int64_t id : {1, 2, 3}) store.add(record("AuthData", {{"id", id}}));
                 store.add(record("CountryItem", {{"id", n(1)}, {"name", "Germany"}, {"code", "DE"}}));
             });

    {
        // The inner block ends the life of this handle and of the records read through it before
        // formerTypeRecords reads the file.
        auto store = open();
        auto users = store->objects("User").objects();
        ASSERT_EQ(users.size(), 1u);
        EXPECT_EQ(users[0].get<std::optional<std::string>>("usernameHash"), "hash-of-ann");
        EXPECT_EQ(users[0].get<std::optional<std::string>>("username"), "ann");
        for (const char* type : {"ServerCategory", "ServerItem", "CountryItem", "ConnectionIntentItem",
                                 "RecentConnections", "FavoriteConnections"}) {
            EXPECT_EQ(store->objects(type).count(), 0u) << type;
        }
        auto auth = store->objects("AuthData").objects();
        ASSERT_EQ(auth.size(), 1u);
        EXPECT_EQ(auth[0].get<std::int64_t>("id"), 3);
        EXPECT_FALSE(defaults->object(downloadTimeKey));
        EXPECT_EQ(downloadTimeRemovals, 1);
        EXPECT_EQ(logger->count("info", "Will perform migrations from version: 18 to 53"), 1);
    }
    // The server features are deleted one by one: their type stays, empty.
    EXPECT_EQ(formerTypeRecords(file, key), (std::map<std::string, std::size_t>{{"ServerFeature", 0}}));
}

// Looks at the numbering from inside the migration block, because step 1 alone cannot produce a
// file that opens. The same file is then opened with step 9 added, which shows that the failed
// attempt left it usable.
TEST_F(SchemaMigrations, StepOneNumbersCategoriesByTheWordsOfTheirNames) {
    const std::vector<std::pair<Value, std::optional<std::int64_t>>> table{
        {"Standard Double VPN", 1},  // "double" is tried before "standard"
        {"Double VPN", 1},          {"Standard VPN", 11},      {"P2P", 15},
        {"Onion Over VPN", 3},      {"Dedicated IP", 9},       {"OBFUSCATED servers", 17},
        {"dedicated onion", 9},     {"Mystery", std::nullopt}, {Value{}, std::nullopt},
    };
    writeOld(18, {oldTypes::user(), oldTypes::serverCategory()}, [&](ObjectStore& store) {
        for (const auto& [name, id] : table) store.add(record("ServerCategory", {{"name", name}}));
        store.add(record("User", {{"id", n(1)}, {"serviceUsername", "hash"}}));
    });

    // Alone, step 1 leaves two categories with id 1: the opening fails when the block returns.
    std::map<std::string, std::int64_t> numbered;
    try {
        openWithSteps({1}, [&](Migration& migration) {
            migration.enumerateObjects("ServerCategory", [&](const Object&, std::optional<Object> category) {
                numbered[category->get<std::string>("name")] = category->get<std::int64_t>("id");
            });
        });
        // Reached just when the opening did not throw, which would mean that duplicate primary
        // keys got through.
        ADD_FAILURE() << "two categories with one id were stored";
    } catch (const ObjectStoreError& error) {
        EXPECT_EQ(error.code(), ObjectStoreErrorCode::migrationFailed);
        EXPECT_NE(std::string(error.what()).find("ServerCategory"), std::string::npos) << error.what();
    }
    std::map<std::string, std::int64_t> expected;
    for (const auto& [name, id] : table) {
        // Rows without an id get no entry. Since the callback records each category it is shown,
        // the comparison below also requires that "Mystery" and the nameless one are no longer
        // enumerated after step 1.
        if (id) expected[std::get<std::string>(name)] = *id;
    }
    EXPECT_EQ(numbered, expected);
    // The failed migration must leave the file at version 18; otherwise the second opening below
    // would not start from the original records.
    EXPECT_EQ(ObjectStore::schemaVersionAtPath(file, key), 18u);

    // Step 9 deletes them before the check: the opening succeeds.
    auto store = openWithSteps({1, 9});
    EXPECT_EQ(store->objects("ServerCategory").count(), 0u);
    EXPECT_EQ(store->objects("User").first()->get<std::optional<std::string>>("usernameHash"), "hash");
}

// Runs step 11 alone, because the full migration deletes the intents again in step 12 and would
// hide what step 11 made. The cases cover good data, properties of an unexpected type and a server
// whose id cannot be used.
TEST_F(SchemaMigrations, StepElevenMakesIntentsOfTheHistoryAndTheFavouriteServers) {
    struct Case {
        const char* name;
        std::vector<ObjectSchema> types;
        std::function<void(ObjectStore&)> fill;
        std::vector<std::string> recents, favourites;
    };
    auto withServers = [](std::vector<ObjectSchema> extra) {
        auto types = oldTypes::currentServers();
        types.insert(types.end(), extra.begin(), extra.end());
        return types;
    };
    const std::vector<Case> cases{
        {"well formed",
         withServers({oldTypes::connectionHistoryItem(), oldTypes::favoriteServerItem()}),
         [](ObjectStore& store) {
             // Server 7 is stored through the history record that links it, server 8 by itself,
             // and 9 nowhere. The favourite for 8 therefore becomes "8->8", while the one for 9
             // still becomes an intent, with no link.
             Object seven = record("ServerItem", {{"id", n(7)}});
             store.add(record("ServerItem", {{"id", n(8)}}));
             Object linked = record("ConnectionHistoryItem",
                                    {{"primaryKey", "h1"}, {"connectionCount", n(3)}, {"timestamp", n(100)}});
             linked.setLink("server", seven);
             store.add(linked);
             store.add(record("ConnectionHistoryItem", {{"primaryKey", "h2"}}));
             for (std::int64_t id : {8, 9}) store.add(record("FavoriteServerItem", {{"serverId", id}}));
         },
         {"h1->7", "h2"},
         {"8->8", "9"}},
        {"a text where the server link was, a text server id",
         withServers({oldTypes::connectionHistoryItem(Property::string("server").makeOptional()),
                      oldTypes::favoriteServerItem(Property::string("serverId"))}),
         [](ObjectStore& store) {
             // A text in place of the link makes the step skip the record, even though "7" looks
             // like an id. The next record has no value there and is treated like a history entry
             // without a server, so "h-none" is kept. The favourite with the id "abc" gives no
             // intent.
             store.add(record("ConnectionHistoryItem", {{"primaryKey", "h-text"}, {"server", "7"}}));
             store.add(record("ConnectionHistoryItem", {{"primaryKey", "h-none"}}));
             store.add(record("FavoriteServerItem", {{"serverId", "abc"}}));
         },
         {"h-none"},
         {}},
        {"a server whose id is not an integer",
         {oldTypes::serverCategory(), oldTypes::serverItem(Property::string("id")), oldTypes::connectionHistoryItem(),
          oldTypes::favoriteServerItem()},
         [](ObjectStore& store) {
             // The history entry links a server with the text id "abc" and is dropped. The
             // favourite has a proper integer id, 5, and becomes an intent without a link.
             Object server = record("ServerItem", {{"id", "abc"}});
             Object history = record("ConnectionHistoryItem", {{"primaryKey", "h-abc"}});
             history.setLink("server", server);
             store.add(history);
             store.add(record("FavoriteServerItem", {{"serverId", n(5)}}));
         },
         {},
         {"5"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(file);
        writeOld(35, c.types, c.fill);
        const auto full = dir.path() / "full.realm";
        // copy_file refuses to overwrite by default, so the copy from the previous case has to go
        // first.
        std::filesystem::remove(full);
        // Copied before any opening, since the opening with step 11 migrates the original file and
        // the full migration below needs the version 35 data.
        std::filesystem::copy_file(file, full);
        {
            auto store = openWithSteps({11});
            EXPECT_EQ(intents(*store, "RecentConnections"), c.recents);
            EXPECT_EQ(intents(*store, "FavoriteConnections"), c.favourites);
            // Two recents occur in the well formed case alone. Its first intent comes from "h1"
            // and must have taken over the count 3 and the timestamp 100.
            if (c.recents.size() == 2) {
                auto first = store->objects("RecentConnections").first()->list("connections").objectAt(0);
                EXPECT_EQ(first.get<std::int64_t>("connectionCount"), 3);
                EXPECT_EQ(first.get<std::int64_t>("timestamp"), 100);
            }
        }
        // The old history and favourite types must be gone from the file in each case, also where
        // their records were skipped.
        EXPECT_TRUE(formerTypeRecords(file, key).empty());

        // With steps 11 and 12, as the application opens it, the intents go and the file opens.
        EXPECT_EQ(open(full)->objects("ConnectionIntentItem").count(), 0u);
    }
}
