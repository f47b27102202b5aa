/*
 * Checks how opening a store file with another schema or version number carries the stored records
 * over, is refused, or fails without changing the file. The helpers build two schemas and a
 * configuration with one fixed key, and fillVersionOne writes the file that the migrations start
 * from. A migration block runs inside ObjectStore::open, so its effects are gathered in captured
 * locals and compared once open has returned or thrown. The tests close a store before opening its
 * file with another schema or version, hence the inner scopes and the reset.
 */
#include <gtest/gtest.h>

#include "platform/objectstore/ObjectStore.h"
#include "platform/objectstore/tests/TestSupport.h"

using namespace zelk::platform;
using namespace zelk::platform::testing;
using Code = ObjectStoreErrorCode;

namespace {

ObjectSchema person(std::vector<Property> properties) { return {"Person", "id", std::move(properties)}; }

std::shared_ptr<const Schema> versionOne() {
    return std::make_shared<const Schema>(std::vector<ObjectSchema>{
        person({Property::integer("id"), Property::string("serviceUsername"), Property::integer("age"),
                Property::list("pets", "Pet")}),
        {"Pet", std::nullopt, {Property::string("name")}},
        {"History", std::nullopt, {Property::string("label"), Property::link("person", "Person")}},
        {"Feature", std::nullopt, {Property::string("label")}},
    });
}

// Compared with version one, Person trades serviceUsername for usernameHash, turns age from an
// integer into a string and gains nickname with the default "none". History and Feature are
// dropped and Recent is new, so one migration meets a rename, a type change, a default, removed
// types and an added one.
std::shared_ptr<const Schema> versionTwo() {
    return std::make_shared<const Schema>(std::vector<ObjectSchema>{
        person({Property::integer("id"), Property::string("usernameHash"), Property::string("age"),
                Property::string("nickname", "none"), Property::list("pets", "Pet")}),
        {"Pet", std::nullopt, {Property::string("name")}},
        {"Recent", "id", {Property::integer("id"), Property::list("people", "Person")}},
    });
}

StoreConfiguration configuration(const std::filesystem::path& path, std::shared_ptr<const Schema> schema,
                                 std::uint64_t version, MigrationBlock block = {}) {
    auto config = storeConfiguration(path, std::move(schema), hexKey('5'), version);
    config.migrationBlock = std::move(block);
    return config;
}

// Ids 1 and 2 give user1 aged 31 with h1 and user2 aged 32 with h2. The store closes on return,
// leaving the file free for another configuration.
void fillVersionOne(const std::filesystem::path& path) {
    auto store = ObjectStore::open(configuration(path, versionOne(), 1));
    store->write([&] {
        for (std::int64_t id : {1, 2}) {
            Object p("Person", {{"id", id}, {"serviceUsername", "user" + std::to_string(id)}, {"age", 30 + id}});
            p.list("pets").append(Object("Pet", {{"name", "pet of " + std::to_string(id)}}));
            Object history("History", {{"label", "h" + std::to_string(id)}});
            history.setLink("person", p);
            // Only the history is added by hand: the person it links to and that person's pet are
            // stored with it.
            store->add(history);
        }
        store->add(Object("Feature", {{"label", "old feature"}}));
    });
}

}  // namespace

TEST(Migration, RunsOnceWithTheOldVersionAndMovesData) {
    TempDir dir;
    fillVersionOne(dir / "store.db");

    int calls = 0;
    std::vector<std::string> historySeen;
    auto block = [&](Migration& migration, std::uint64_t oldVersion) {
        ++calls;
        EXPECT_EQ(oldVersion, 1u);
        EXPECT_EQ(migration.newSchemaVersion(), 2u);
        EXPECT_NE(migration.oldSchema().find("History"), nullptr);
        // The rename carries the stored texts over to usernameHash. Old objects still answer to
        // serviceUsername afterwards, which the History pass below relies on.
        migration.renameProperty("Person", "serviceUsername", "usernameHash");
        migration.enumerateObjects("Person", [&](const Object& oldObject, std::optional<Object> newObject) {
            ASSERT_TRUE(newObject);
            EXPECT_EQ(oldObject.get<std::int64_t>("age"), 30 + oldObject.get<std::int64_t>("id"));
            // The type of age changed, so the block converts each value itself: 31 becomes "31
            // years".
            newObject->set("age", std::to_string(oldObject.get<std::int64_t>("age")) + " years");
            EXPECT_THROW(oldObject.list("pets").append(Object("Pet")), ObjectStoreError);
        });
        auto recent = migration.createObject("Recent", {{"id", std::int64_t{0}}});
        migration.enumerateObjects("History", [&](const Object& oldObject, std::optional<Object> newObject) {
            EXPECT_FALSE(newObject);  // no longer in the schema
            auto linked = oldObject.link("person");
            ASSERT_TRUE(linked);
            historySeen.push_back(oldObject.get<std::string>("label") + "->" +
                                  linked->get<std::string>("serviceUsername"));
            if (linked->get<std::int64_t>("id") == 2) {
                // The link yields the old person, so a nested pass finds its new counterpart by id
                // for the list. Only h2 gets here, which leaves user2 alone in recent.
                migration.enumerateObjects("Person", [&](const Object& old, std::optional<Object> current) {
                    if (old.get<std::int64_t>("id") == 2) recent.list("people").append(*current);
                });
            }
        });
        EXPECT_TRUE(migration.deleteData("History"));
        // The first call has already dropped the data, so a second one reports false, as does a
        // name the file never held.
        EXPECT_FALSE(migration.deleteData("History"));
        EXPECT_FALSE(migration.deleteData("NeverStored"));
        // Deleting records one by one empties Feature but leaves the type in the file, unlike
        // deleteData.
        migration.enumerateObjects(
            "Feature", [&](const Object& oldObject, std::optional<Object>) { migration.deleteObject(oldObject); });
    };
    {
        auto store = ObjectStore::open(configuration(dir / "store.db", versionTwo(), 2, block));
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(historySeen, (std::vector<std::string>{"h1->user1", "h2->user2"}));
        auto people = store->objects("Person").sorted("id").objects();
        ASSERT_EQ(people.size(), 2u);
        EXPECT_EQ(people[0].get<std::string>("usernameHash"), "user1");
        EXPECT_EQ(people[0].get<std::string>("age"), "31 years");
        EXPECT_EQ(people[0].get<std::string>("nickname"), "none");
        EXPECT_EQ(people[0].list("pets").size(), 1u);
        EXPECT_THROW(people[0].value("serviceUsername"), ObjectStoreError);
        auto recent = store->object("Recent", std::int64_t{0});
        ASSERT_TRUE(recent);
        EXPECT_EQ(recent->list("people").objectAt(0).get<std::string>("usernameHash"), "user2");
    }
    EXPECT_EQ(ObjectStore::schemaVersionAtPath(dir / "store.db", hexKey('5')), 2u);

    // Reopening at the same version runs nothing; a type the block kept without deleting it
    // (Feature, emptied) is still there for a later migration; History is gone.
    auto store = ObjectStore::open(configuration(dir / "store.db", versionTwo(), 2, block));
    EXPECT_EQ(calls, 1);
    // The version 2 store is released first, because a thread that opens an already open file gets
    // the same store back.
    store.reset();
    bool sawFeature = false;
    // The schema is unchanged; the higher version number alone makes the block run, now with 2 as
    // the old version.
    auto later = ObjectStore::open(
        configuration(dir / "store.db", versionTwo(), 3, [&](Migration& migration, std::uint64_t old) {
            EXPECT_EQ(old, 2u);
            EXPECT_EQ(migration.oldSchema().find("History"), nullptr);
            sawFeature = migration.oldSchema().find("Feature") != nullptr;
        }));
    EXPECT_TRUE(sawFeature);
}

TEST(Migration, NewFilesAndAdditionsNeedNoBlock) {
    TempDir dir;
    int calls = 0;
    auto count = [&](Migration&, std::uint64_t) { ++calls; };
    ObjectStore::open(configuration(dir / "store.db", versionOne(), 1, count));
    EXPECT_EQ(calls, 0);

    // Same version with an added property: added in place, no block.
    auto extended = std::make_shared<const Schema>([] {
        auto types = versionOne()->types();
        // The first type in versionOne is Person. Records already stored take the default, true.
        types[0].properties.push_back(Property::boolean("active", true));
        return types;
    }());
    fillVersionOne(dir / "other.db");
    {
        auto store = ObjectStore::open(configuration(dir / "other.db", extended, 1, count));
        EXPECT_EQ(calls, 0);
        EXPECT_TRUE(store->object("Person", std::int64_t{1})->get<bool>("active"));
    }
    // Same version with a removed property needs a new version.
    try {
        // The file gained active in the step above and versionOne lacks it, which counts as a
        // removal.
        ObjectStore::open(configuration(dir / "other.db", versionOne(), 1, count));
        ADD_FAILURE();
    } catch (const ObjectStoreError& error) {
        EXPECT_EQ(error.code(), Code::migrationRequired);
    }
}

TEST(Migration, FailuresLeaveTheFileAsItWas) {
    TempDir dir;
    fillVersionOne(dir / "store.db");
    try {
        ObjectStore::open(configuration(dir / "store.db", versionTwo(), 2, [](Migration& migration, std::uint64_t) {
            // Deleting before throwing gives the failed migration a change to undo.
            migration.deleteData("History");
            throw std::runtime_error("step failed");
        }));
        ADD_FAILURE();
    } catch (const ObjectStoreError& error) {
        EXPECT_EQ(error.code(), Code::migrationFailed);
        EXPECT_NE(std::string(error.what()).find("step failed"), std::string::npos);
    }
    {
        // Opening with the old schema at version 1 shows that neither the version nor the data
        // moved on.
        auto store = ObjectStore::open(configuration(dir / "store.db", versionOne(), 1));
        EXPECT_EQ(store->objects("History").count(), 2u);
        EXPECT_EQ(store->objects("Person").filter("serviceUsername == 'user2'").count(), 1u);
    }
    try {
        // The file is at version 1, so asking for 0 would take it backwards.
        ObjectStore::open(configuration(dir / "store.db", versionOne(), 0));
        ADD_FAILURE();
    } catch (const ObjectStoreError& error) {
        EXPECT_EQ(error.code(), Code::schemaVersionMismatch);
    }
}
