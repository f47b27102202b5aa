/*
 * Exercises the object store on real files: encryption, keyed updates, links and lists, change
 * reports, transactions, threads, copies, key changes and distinct values. The tests build unsaved
 * objects, add them inside a write, and read them back through queries or through handles taken
 * earlier, which follow later commits. A thread shares one store per open file, so a test that
 * needs a second view opens the file on another thread and joins it. Change reports wait for
 * RunLoop::drain, while commit watchers are called during the commit. Where a closed file matters,
 * an inner scope ends the store first.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/objectstore/FaultInjection.h"
#include "platform/objectstore/ObjectStore.h"
#include "platform/objectstore/tests/TestSupport.h"

using namespace zelk::platform;
using namespace zelk::platform::testing;
using Code = ObjectStoreErrorCode;

namespace {

// The static is built once and shared by the stores that configuration opens, also on other
// threads: the language lets one thread initialise it while others wait. Types with a key can be
// updated in place, whereas Location and Technology have none and get a new record with each add.
// Category.servers is the reverse side of Server.categories and is never filled by hand.
std::shared_ptr<const Schema> serverSchema() {
    static auto schema = std::make_shared<const Schema>(std::vector<ObjectSchema>{
        {"Location", std::nullopt, {Property::real("lat"), Property::real("long")}},
        {"Category",
         "id",
         {Property::integer("id"), Property::string("name"),
          Property::linkingObjects("servers", "Server", "categories")}},
        {"Technology", std::nullopt, {Property::string("identifier"), Property::string("publicKey").makeOptional()}},
        {"Server",
         "id",
         {Property::integer("id"), Property::string("name").makeIndexed(), Property::string("flag"),
          Property::link("location", "Location"), Property::integer("load"), Property::boolean("favourite"),
          Property::date("creationDate"), Property::list("categories", "Category"),
          Property::list("technologies", "Technology")}},
        {"Intent",
         "primaryKey",
         {Property::string("primaryKey"), Property::integer("connectionCount"), Property::link("server", "Server"),
          Property::link("category", "Category")}},
        {"Recents", "id", {Property::integer("id"), Property::list("connections", "Intent")}},
        {"Config",
         "primaryKey",
         {Property::integer("primaryKey"), Property::primitiveList("ssids", PropertyType::string)}},
    });
    return schema;
}

// Passing std::nullopt asks for an unencrypted file, while leaving the key out gives hexKey('a').
// A test that reopens a file therefore has to repeat the key only when it chose another one.
StoreConfiguration configuration(const std::filesystem::path& path,
                                 const std::optional<std::vector<std::uint8_t>>& key = hexKey('a')) {
    return storeConfiguration(path, serverSchema(), key);
}

Object category(std::int64_t id, const std::string& name) { return Object("Category", {{"id", id}, {"name", name}}); }

// Returns an unsaved server together with everything it points to; adding it stores the whole
// group. Each call makes a new technology and a new location, so adding the same server id twice
// leaves two technology records, which the update test counts.
Object server(std::int64_t id, const std::string& name, std::vector<Object> categories = {}) {
    Object s("Server", {{"id", id}, {"name", name}, {"flag", std::string("de")}});
    for (auto& c : categories) s.list("categories").append(c);
    Object technology("Technology", {{"identifier", std::string("openvpn_udp")}});
    s.list("technologies").append(technology);
    s.setLink("location", Object("Location", {{"lat", 52.5}, {"long", 13.4}}));
    return s;
}

// lstat looks at the entry itself and does not follow a symbolic link. The mask drops the file
// type and keeps the permission bits with setuid, setgid and sticky, so a plain owner-only file
// gives exactly 0600. If lstat fails, the zeroed struct makes the result 0 and the expectation
// names the path.
mode_t modeOf(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// Gives the code with which open refuses the configuration. A store that does open is closed again
// at once and recorded as a failure; the code returned after that only satisfies the return type.
Code openingError(const StoreConfiguration& config) {
    try {
        ObjectStore::open(config);
    } catch (const ObjectStoreError& error) {
        return error.code();
    }
    ADD_FAILURE() << "opened";
    return Code::storage;
}

std::vector<std::string> names(const std::vector<Object>& objects) {
    std::vector<std::string> result;
    for (const auto& o : objects) result.push_back(o.get<std::string>("name"));
    return result;
}

}  // namespace

// SQLCipher offers the same function names as SQLite, so with both libraries in one process a call
// could bind to the one that cannot encrypt. Looking at what is loaded catches this even when the
// build looks right.
TEST(ObjectStore, ProcessLoadsSqlCipherOnly) {
    EXPECT_TRUE(processMaps("libsqlcipher"));
    EXPECT_FALSE(processMaps("libsqlite3"));
}

TEST(ObjectStore, FileIsEncryptedAndOpensOnlyWithItsKey) {
    TempDir dir;
    const std::string marker = "PlainMarkerServer-4711";
    {
        auto store = ObjectStore::open(configuration(dir / "store.db"));
        store->write([&] { store->add(server(1, marker, {category(3, "Onion Over VPN")})); });
    }
    const std::string bytes = storeBytes(dir / "store.db");
    // An empty or very short read would let the searches below pass without proving anything.
    ASSERT_GT(bytes.size(), 1000u);
    EXPECT_EQ(bytes.find(marker), std::string::npos);
    EXPECT_EQ(bytes.find("Onion"), std::string::npos);
    // The schema's SQL and the header text that begins a plain SQLite file must be hidden as well
    // as the records, so the whole file has to be encrypted and not just its values.
    EXPECT_EQ(bytes.find("CREATE TABLE"), std::string::npos);
    EXPECT_EQ(bytes.find("SQLite format"), std::string::npos);

    // No key at all and a wrong key are reported alike, since in both cases the file's content
    // can't be read as a database.
    for (const auto& key : {std::optional<std::vector<std::uint8_t>>{}, std::optional(hexKey('b'))}) {
        try {
            ObjectStore::open(configuration(dir / "store.db", key));
            ADD_FAILURE() << "opened without the right key";
        } catch (const ObjectStoreError& error) {
            EXPECT_EQ(error.code(), Code::decryptionFailed);
        }
    }
    auto store = ObjectStore::open(configuration(dir / "store.db"));
    EXPECT_EQ(names(store->objects("Server").objects()), std::vector<std::string>{marker});

    // The same content without a key is readable as plain bytes, so the scan above means something.
    {
        auto plain = ObjectStore::open(configuration(dir / "plain.db", std::nullopt));
        plain->write([&] { plain->add(server(1, marker)); });
    }
    EXPECT_NE(storeBytes(dir / "plain.db").find(marker), std::string::npos);
}

TEST(ObjectStore, KeyOfAnotherLengthIsRefused) {
    TempDir dir;
    // A vector without bytes is still a key that was given, unlike std::nullopt. It is refused for
    // its length and does not quietly open an unencrypted store.
    for (const auto& key : {std::vector<std::uint8_t>(32, 1), std::vector<std::uint8_t>{}}) {
        try {
            ObjectStore::open(configuration(dir / "store.db", key));
            ADD_FAILURE();
        } catch (const ObjectStoreError& error) {
            EXPECT_EQ(error.code(), Code::invalidEncryptionKey);
        }
    }
    // The length is checked before the file is created, so a refused key leaves nothing on disk.
    EXPECT_FALSE(std::filesystem::exists(dir / "store.db"));
}

TEST(ObjectStore, AddOrUpdateKeepsLinksToTheUpdatedRecord) {
    TempDir dir;
    auto store = ObjectStore::open(configuration(dir / "store.db"));
    store->write([&] {
        Object stored = server(1, "de1", {category(11, "Standard VPN")});
        store->add(stored);
        Object intent("Intent", {{"primaryKey", std::string("server:-:-:-:1")}});
        intent.setLink("server", stored);
        // The category went in with the server a moment ago. A lookup in the same transaction
        // already finds it, before anything is committed.
        intent.setLink("category", store->object("Category", std::int64_t{11}));
        store->add(intent);
    });
    // A fresh list with the same keys replaces both records in place.
    store->write([&] {
        // Server 1 and category 11 exist and are overwritten; category 15 is new. That leaves one
        // server and two categories.
        store->add(server(1, "de1 renamed", {category(11, "Standard VPN servers"), category(15, "P2P")}),
                   ObjectStore::UpdatePolicy::all);
    });

    // This intent was not written again. Its links can only show the new names if the update kept
    // the identity of both records and did not delete and insert them.
    auto intent = store->object("Intent", std::string("server:-:-:-:1"));
    ASSERT_TRUE(intent);
    ASSERT_TRUE(intent->link("server"));
    EXPECT_EQ(intent->link("server")->get<std::string>("name"), "de1 renamed");
    ASSERT_TRUE(intent->link("category"));
    EXPECT_EQ(intent->link("category")->get<std::string>("name"), "Standard VPN servers");
    EXPECT_EQ(store->objects("Server").count(), 1u);
    EXPECT_EQ(store->objects("Category").count(), 2u);
    auto stored = store->object("Server", std::int64_t{1});
    EXPECT_EQ(names(stored->list("categories").objects()), (std::vector<std::string>{"Standard VPN servers", "P2P"}));
    // Records without a primary key are added anew: the replaced technology record stays behind.
    EXPECT_EQ(stored->list("technologies").size(), 1u);
    // One technology came with the first add and one with the update. The server's list holds just
    // the second, but the first is still a record of its own.
    EXPECT_EQ(store->objects("Technology").count(), 2u);
    EXPECT_EQ(names(store->object("Category", std::int64_t{11})->linkingObjects("servers").objects()),
              std::vector<std::string>{"de1 renamed"});

    // A plain add of a stored key fails, and its transaction leaves nothing behind.
    try {
        // The valid server comes first on purpose: it is added without trouble, and then the
        // duplicate fails. Only a rollback of the whole transaction explains why fr1 is missing
        // afterwards.
        store->write([&] {
            store->add(server(2, "fr1"));
            store->add(server(1, "duplicate"));
        });
        ADD_FAILURE();
    } catch (const ObjectStoreError& error) {
        EXPECT_EQ(error.code(), Code::primaryKeyExists);
    }
    EXPECT_EQ(names(store->objects("Server").objects()), std::vector<std::string>{"de1 renamed"});
}

TEST(ObjectStore, DeletingARecordClearsLinksAndListEntries) {
    TempDir dir;
    auto store = ObjectStore::open(configuration(dir / "store.db"));
    store->write([&] {
        Object intent("Intent", {{"primaryKey", std::string("k")}});
        intent.setLink("server", server(1, "de1", {category(1, "Double VPN"), category(2, "P2P")}));
        intent.setLink("category", store->object("Category", std::int64_t{1}));
        Object recents("Recents", {{"id", std::int64_t{0}}});
        recents.list("connections").append(intent);
        store->add(recents);
    });
    // The [c] makes the comparison ignore case, so "double" finds "Double VPN" and leaves "P2P"
    // alone.
    store->write(
        [&] { store->remove(store->objects("Category").filter("name CONTAINS[c] %@", {std::string("double")})); });

    auto intent = store->object("Intent", std::string("k"));
    EXPECT_FALSE(intent->link("category"));
    // Removing the category also took its entry out of the server's list, which closes up without
    // a gap.
    EXPECT_EQ(names(intent->link("server")->list("categories").objects()), std::vector<std::string>{"P2P"});

    // The handle is taken before the removal so that the test can ask a handle what it says once
    // its record is gone: it reports itself as invalidated, and reading a property throws.
    auto serverRecord = *store->object("Server", std::int64_t{1});
    store->write([&] { store->remove(serverRecord); });
    EXPECT_TRUE(serverRecord.isInvalidated());
    EXPECT_THROW(serverRecord.get<std::string>("name"), ObjectStoreError);
    EXPECT_FALSE(intent->link("server"));

    store->write([&] { store->removeAll("Intent"); });
    // The recents record outlives the intents. Its list is emptied because the entries' records
    // are gone, not because the list was edited.
    EXPECT_EQ(store->object("Recents", std::int64_t{0})->list("connections").size(), 0u);
}

TEST(ObjectStore, ListsKeepTheirOrder) {
    TempDir dir;
    {
        auto store = ObjectStore::open(configuration(dir / "store.db"));
        store->write([&] {
            Object recents("Recents", {{"id", std::int64_t{0}}});
            // Added while still empty, so the appends and the removal below act on a stored list.
            // The Config record further down takes the other way and is filled before it is added.
            store->add(recents);
            for (const char* key : {"a", "b", "c"}) {
                recents.list("connections").append(Object("Intent", {{"primaryKey", std::string(key)}}));
            }
            // Index 1 is b: a, b, c becomes a, c, and the append then gives a, c, d. The next
            // entry has to go behind c even though a position in the middle was freed.
            recents.list("connections").remove(1);
            recents.list("connections").append(Object("Intent", {{"primaryKey", std::string("d")}}));

            Object config("Config", {{"primaryKey", std::int64_t{0}}});
            for (const char* ssid : {"Home", "Office", "Café"}) config.list("ssids").append(std::string(ssid));
            store->add(config);
        });
    }
    // The first store is closed by now, so the order read here comes from the file and not from
    // objects kept in memory.
    auto store = ObjectStore::open(configuration(dir / "store.db"));
    auto list = store->object("Recents", std::int64_t{0})->list("connections");
    std::vector<std::string> keys;
    for (const auto& o : list.objects()) keys.push_back(o.get<std::string>("primaryKey"));
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "c", "d"}));
    EXPECT_EQ(list.indexOf(*store->object("Intent", std::string("d"))), 2u);
    EXPECT_FALSE(list.contains(*store->object("Intent", std::string("b"))));
    EXPECT_EQ(store->objects("Intent").count(), 4u);  // removing an entry keeps the record

    auto ssids = store->object("Config", std::int64_t{0})->list("ssids");
    EXPECT_EQ(ssids.values(), (std::vector<Value>{std::string("Home"), std::string("Office"), std::string("Café")}));
    // Replacing the record replaces the whole list.
    store->write([&] {
        Object config("Config", {{"primaryKey", std::int64_t{0}}});
        config.list("ssids").append(std::string("Office"));
        store->add(config, ObjectStore::UpdatePolicy::all);
    });
    // The list handle was taken before the update and still shows the new content, so it reads the
    // store anew and keeps no copy of the three old values.
    EXPECT_EQ(ssids.values(), std::vector<Value>{std::string("Office")});
}

TEST(ObjectStore, NotificationsArriveOnTheMainQueueAfterCommit) {
    TempDir dir;
    auto store = ObjectStore::open(configuration(dir / "store.db"));
    store->write([&] {
        store->add(server(1, "de1", {category(1, "Standard")}));
        store->add(Object("Config", {{"primaryKey", std::int64_t{0}}}));
    });
    // Delivers whatever the setup commit may have queued, so that it can't be mistaken for a
    // report to the observers registered below.
    RunLoop::drain();

    std::vector<ObservationChange> typeChanges, objectChanges, listChanges;
    int offMain = 0;
    // Makes a callback that appends to the given vector. The callback outlives this call, but it
    // refers to vectors and a counter that belong to the test itself. Deliveries off the main
    // thread are counted and checked once at the end.
    auto record = [&](std::vector<ObservationChange>& into) {
        return [&](ObservationChange change) {
            if (!DispatchQueue::isMainThread()) ++offMain;
            into.push_back(change);
        };
    };
    // The tokens are kept in variables because dropping one ends its observation.
    auto serverToken = store->observe("Server", record(typeChanges));
    auto config = *store->object("Config", std::int64_t{0});
    auto objectToken = store->observe(*store->object("Server", std::int64_t{1}), record(objectChanges));
    auto listToken = store->observe(config, "ssids", record(listChanges));
    RunLoop::drain();
    EXPECT_EQ(typeChanges, std::vector<ObservationChange>{ObservationChange::initial});
    // Observing a type or a list starts with an initial report, whereas observing a single record
    // stays silent until something changes.
    EXPECT_TRUE(objectChanges.empty());
    EXPECT_EQ(listChanges, std::vector<ObservationChange>{ObservationChange::initial});

    store->beginWrite();
    store->object("Server", std::int64_t{1})->set("load", std::int64_t{42});
    config.list("ssids").append(std::string("Home"));
    // Draining in the middle of the transaction gives a report that was sent too early the chance
    // to show up.
    RunLoop::drain();
    EXPECT_EQ(typeChanges.size(), 1u) << "delivered before commit";
    store->commitWrite();
    RunLoop::drain();
    EXPECT_EQ(typeChanges.back(), ObservationChange::update);
    EXPECT_EQ(objectChanges, std::vector<ObservationChange>{ObservationChange::update});
    EXPECT_EQ(listChanges.back(), ObservationChange::update);

    // A cancelled transaction reports nothing; a change of an unrelated type neither.
    store->beginWrite();
    store->object("Server", std::int64_t{1})->set("load", std::int64_t{7});
    store->cancelWrite();
    store->write([&] { store->add(Object("Intent", {{"primaryKey", std::string("x")}})); });
    RunLoop::drain();
    EXPECT_EQ(typeChanges.size(), 2u);
    EXPECT_EQ(objectChanges.size(), 1u);

    // A record written again exactly as it is stored is still reported as changed.
    store->write([&] { store->add(category(1, "Standard"), ObjectStore::UpdatePolicy::all); });
    RunLoop::drain();
    EXPECT_EQ(typeChanges.size(), 3u);
    EXPECT_EQ(store->object("Category", std::int64_t{1})->get<std::string>("name"), "Standard");

    // A commit on another thread is reported on the main queue; a cleared link is a change of the
    // linked category's servers, and a deletion ends the record's observation.
    std::thread([&] {
        // The other thread needs a store of its own, as stores can't be used across threads. After
        // the join its commit is complete, and the drain that follows delivers the report here.
        auto other = ObjectStore::open(configuration(dir / "store.db"));
        other->write([&] { other->remove(*other->object("Server", std::int64_t{1})); });
    }).join();
    RunLoop::drain();
    EXPECT_EQ(typeChanges.back(), ObservationChange::update);
    EXPECT_EQ(objectChanges.back(), ObservationChange::deleted);
    EXPECT_EQ(offMain, 0);

    // After invalidate() (or dropping the token) nothing more arrives.
    serverToken.invalidate();
    // Assigning an empty token drops the old one, the second way to stop besides invalidate().
    listToken = NotificationToken();
    store->write([&] {
        store->add(server(2, "fr1"));
        config.list("ssids").append(std::string("Office"));
    });
    RunLoop::drain();
    // The four are the initial report, the change of load, the rewritten category and the
    // deletion. The list has two, the initial report and the append of "Home"; the append of
    // "Office" came after its token was gone.
    EXPECT_EQ(typeChanges.size(), 4u);
    EXPECT_EQ(listChanges.size(), 2u);
}

TEST(ObjectStore, ACommitWatcherIsToldOnTheCommittingThreadBeforeTheCommitReturns) {
    TempDir dir;
    auto store = ObjectStore::open(configuration(dir / "store.db"));
    std::vector<std::thread::id> commits;
    // The callback runs on whichever thread commits. The vector still needs no lock, because this
    // thread waits in join while the other one commits.
    auto token = store->observeCommits("Server", [&] { commits.push_back(std::this_thread::get_id()); });
    EXPECT_TRUE(commits.empty()) << "no initial report";

    store->write([&] { store->add(server(1, "de1")); });
    // There is no drain before this check: the entry must already be there when write returns,
    // with the id of the writing thread.
    EXPECT_EQ(commits, std::vector<std::thread::id>{std::this_thread::get_id()});

    // A cancelled transaction and a change of an unrelated type tell nothing.
    store->beginWrite();
    store->object("Server", std::int64_t{1})->set("load", std::int64_t{7});
    store->cancelWrite();
    store->write([&] { store->add(Object("Intent", {{"primaryKey", std::string("x")}})); });
    EXPECT_EQ(commits.size(), 1u);

    std::thread::id other;
    std::thread([&] {
        other = std::this_thread::get_id();
        auto elsewhere = ObjectStore::open(configuration(dir / "store.db"));
        elsewhere->write([&] { elsewhere->remove(*elsewhere->object("Server", std::int64_t{1})); });
    }).join();
    // The watcher was registered through this thread's store but also hears of a commit made
    // through another store of the same file. The size is asserted first because back() on an
    // empty vector is undefined.
    ASSERT_EQ(commits.size(), 2u);
    EXPECT_EQ(commits.back(), other);

    token.invalidate();
    store->write([&] { store->add(server(2, "fr1")); });
    EXPECT_EQ(commits.size(), 2u);
}

TEST(ObjectStore, AnArmedFaultFailsOneStepAndTheTransactionLeavesNothing) {
    TempDir dir;
    auto store = ObjectStore::open(configuration(dir / "store.db"));
    store->write([&] { store->add(Object("Config", {{"primaryKey", std::int64_t{0}}})); });
    auto config = *store->object("Config", std::int64_t{0});
    // The list observation sends an initial report, so the count after the first drain is kept as
    // the baseline and later checks compare against it.
    int reports = 0;
    auto token = store->observe(config, "ssids", [&](ObservationChange) { ++reports; });
    RunLoop::drain();
    const int initialReports = reports;

    struct Case {
        const char* name;
        std::function<void()> arm;
    };
    // The argument of failWrite is the number of changes that still go through: 0 fails the first
    // and 2 fails the third. failCommit lets every change pass and fails the last step, when the
    // whole transaction is pending.
    const Case cases[] = {{"first change", [] { ObjectStoreFaults::failWrite(0); }},
                          {"third change, after two went through", [] { ObjectStoreFaults::failWrite(2); }},
                          {"commit", [] { ObjectStoreFaults::failCommit(); }}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arm();
        EXPECT_TRUE(ObjectStoreFaults::isArmed());
        try {
            store->write([&] {
                // The transaction touches a new record and an existing list, so the checks below
                // can see whether both kinds of change were undone.
                store->add(server(9, "nl1"));
                config.list("ssids").append(std::string("Home"));
                config.list("ssids").append(std::string("Office"));
            });
            ADD_FAILURE() << "the write went through";
        } catch (const ObjectStoreError& error) {
            EXPECT_EQ(error.code(), ObjectStoreErrorCode::storage);
        }
        // The fault is used up by the failure it caused, which lets the next case arm its own
        // without a reset.
        EXPECT_FALSE(ObjectStoreFaults::isArmed());
        EXPECT_FALSE(store->isInWriteTransaction());
        EXPECT_FALSE(store->object("Server", std::int64_t{9}));
        // The config handle from before the failed write stays usable, and its list is empty in
        // each round because the earlier rounds were rolled back too.
        EXPECT_TRUE(config.list("ssids").empty());
        RunLoop::drain();
        EXPECT_EQ(reports, initialReports) << "a failed transaction reports nothing";
    }
    // Disarmed after one use: the same write now goes through.
    store->write([&] { config.list("ssids").append(std::string("Home")); });
    EXPECT_EQ(config.list("ssids").size(), 1u);
    ObjectStoreFaults::failWrite(0);
    // Takes back a fault that was armed but never met. Without it, the append of "Lab" would be
    // the change that fails.
    ObjectStoreFaults::reset();
    store->write([&] { config.list("ssids").append(std::string("Lab")); });
    EXPECT_EQ(config.list("ssids").size(), 2u);
}

TEST(ObjectStore, StoresAreConfinedToTheirThread) {
    TempDir dir;
    auto store = ObjectStore::open(configuration(dir / "store.db"));
    store->beginWrite();
    // Opening again on this thread answers the same store, inside the same transaction.
    auto again = ObjectStore::open(configuration(dir / "store.db"));
    EXPECT_TRUE(again->isInWriteTransaction());
    // Added through one pointer and counted through the other before the commit, which works only
    // because both share one transaction.
    again->add(server(1, "de1"));
    EXPECT_EQ(store->objects("Server").count(), 1u);
    try {
        // Write transactions don't nest. The refused attempt leaves the outer one open, and the
        // commit below still saves the server.
        again->beginWrite();
        ADD_FAILURE();
    } catch (const ObjectStoreError& error) {
        EXPECT_EQ(error.code(), Code::alreadyInWriteTransaction);
    }
    store->commitWrite();

    auto record = *store->object("Server", std::int64_t{1});
    try {
        record.set("load", std::int64_t{1});
        ADD_FAILURE();
    } catch (const ObjectStoreError& error) {
        EXPECT_EQ(error.code(), Code::notInWriteTransaction);
    }
    try {
        // The key is compared with that of the store already open on this thread, so the answer is
        // mismatchedConfiguration and not decryptionFailed, which the same wrong key gives on a
        // closed file.
        ObjectStore::open(configuration(dir / "store.db", hexKey('c')));
        ADD_FAILURE();
    } catch (const ObjectStoreError& error) {
        EXPECT_EQ(error.code(), Code::mismatchedConfiguration);
    }

    std::vector<Code> otherThread;
    std::thread([&] {
        // The first round runs a query on the foreign store, the second reads a record that came
        // from it. A round that doesn't throw adds no code, so the comparison after the join would
        // come up short.
        for (auto attempt : {0, 1}) {
            try {
                if (attempt == 0) store->objects("Server").count();
                else record.get<std::string>("name");
            } catch (const ObjectStoreError& error) {
                otherThread.push_back(error.code());
            }
        }
        // The file itself may be used from here: opening it gives this thread its own store, which
        // sees what the first thread committed.
        auto own = ObjectStore::open(configuration(dir / "store.db"));
        EXPECT_NE(own.get(), store.get());
        EXPECT_EQ(own->objects("Server").count(), 1u);
    }).join();
    EXPECT_EQ(otherThread, (std::vector<Code>{Code::wrongThread, Code::wrongThread}));
}

TEST(ObjectStore, AReadSeesOneCommittedStateAndRefusesWrites) {
    TempDir dir;
    auto store = ObjectStore::open(configuration(dir / "store.db"));
    store->write([&] { store->add(server(1, "de1")); });
    // Writes from a new thread because opening the file on this one would answer the same store
    // and its running read.
    const auto writeOnOtherThread = [&](std::int64_t id) {
        std::thread([&] {
            auto own = ObjectStore::open(configuration(dir / "store.db"));
            own->write([&] { own->add(server(id, "fr" + std::to_string(id))); });
        }).join();
    };

    std::size_t before = 0, after = 0;
    store->read([&] {
        before = store->objects("Server").count();
        writeOnOtherThread(2);  // committed meanwhile, after the read began
        // Opened again on this thread inside the read, and nested: the same read.
        auto again = ObjectStore::open(configuration(dir / "store.db"));
        // Server 2 is committed by now, but the nested read joins the outer one and still counts
        // 1. A read with a state of its own would count 2.
        again->read([&] { after = again->objects("Server").count(); });
        EXPECT_TRUE(store->isInReadTransaction());
        try {
            // A write can't start within a read, and the refusal uses the same code as a nested
            // write.
            again->beginWrite();
            ADD_FAILURE();
        } catch (const ObjectStoreError& error) {
            EXPECT_EQ(error.code(), Code::alreadyInWriteTransaction);
        }
    });
    EXPECT_EQ(before, 1u);
    EXPECT_EQ(after, 1u);
    EXPECT_FALSE(store->isInReadTransaction());
    // With the read over, the next query sees the latest commit, and server 2 appears.
    EXPECT_EQ(store->objects("Server").count(), 2u);

    // A read that throws ends its transaction; a read inside a write only runs.
    EXPECT_THROW(store->read([] { throw std::runtime_error("read failed"); }), std::runtime_error);
    EXPECT_FALSE(store->isInReadTransaction());
    // A commit made elsewhere after the failed read, and then a write here, check that the read
    // left nothing behind that holds this store to an old state.
    writeOnOtherThread(3);
    store->write([&] {
        // Inside a write no read transaction is started, so the block may even add records.
        // Servers 1 to 4 then make the final count.
        store->read([&] { store->add(server(4, "nl4")); });
        EXPECT_FALSE(store->isInReadTransaction());
    });
    EXPECT_EQ(store->objects("Server").count(), 4u);
}

TEST(ObjectStore, WritesAnEncryptedCopyAndReadsSchemaVersions) {
    TempDir dir;
    auto source = ObjectStore::open(configuration(dir / "plain.db", std::nullopt));
    source->write([&] {
        source->add(server(1, "CopyMarker-1", {category(1, "Standard")}));
        source->add(server(2, "CopyMarker-2"));
    });
    // Removed before copying, so that the copy can be checked for holding the current records
    // only.
    source->write([&] { source->remove(*source->object("Server", std::int64_t{2})); });

    source->writeCopy(dir / "copy.db", hexKey('b'));
    // The source is a plain file, so the encryption comes from the key given for the copy. The
    // shortened search text covers both markers.
    EXPECT_EQ(storeBytes(dir / "copy.db").find("CopyMarker"), std::string::npos);
    try {
        // An existing target is refused, not overwritten, even when the key is the same.
        source->writeCopy(dir / "copy.db", hexKey('b'));
        ADD_FAILURE();
    } catch (const ObjectStoreError& error) {
        EXPECT_EQ(error.code(), Code::fileExists);
    }

    EXPECT_EQ(ObjectStore::schemaVersionAtPath(dir / "plain.db"), 1u);
    EXPECT_EQ(ObjectStore::schemaVersionAtPath(dir / "copy.db", hexKey('b')), 1u);
    EXPECT_THROW(ObjectStore::schemaVersionAtPath(dir / "copy.db"), ObjectStoreError);
    EXPECT_THROW(ObjectStore::schemaVersionAtPath(dir / "missing.db"), ObjectStoreError);
    // Asking for the version of a missing file must not create one, as simply opening a database
    // at that path might.
    EXPECT_FALSE(std::filesystem::exists(dir / "missing.db"));

    auto copy = ObjectStore::open(configuration(dir / "copy.db", hexKey('b')));
    auto copied = copy->objects("Server").objects();
    ASSERT_EQ(names(copied), std::vector<std::string>{"CopyMarker-1"});
    EXPECT_EQ(names(copied[0].list("categories").objects()), std::vector<std::string>{"Standard"});
}

TEST(ObjectStore, TheFileItsCompanionsAndCopiesAreTheOwnersAlone) {
    TempDir dir;
    // With a umask of 0 the system takes nothing away from the mode a file is created with.
    // Exactly 0600 must then come from the store itself.
    const auto previous = ::umask(0);  // what the files get does not hang on the umask
    {
        auto store = ObjectStore::open(configuration(dir / "store.db"));
        store->write([&] { store->add(server(1, "ModeMarker")); });
        // The suffixes name the write-ahead log and the shared-memory file that SQLite keeps
        // beside the database. They are checked while the store is open, since closing the last
        // connection normally removes them.
        for (const auto& suffix : {"", "-wal", "-shm"}) {
            EXPECT_EQ(modeOf(dir.path().string() + "/store.db" + suffix), 0600u) << suffix;
        }
        store->writeCopy(dir / "copy.db", hexKey('b'));
        store->writeCopy(dir / "plain-copy.db", std::nullopt);
    }
    ::umask(previous);
    EXPECT_EQ(modeOf(dir / "copy.db"), 0600u);
    EXPECT_EQ(modeOf(dir / "plain-copy.db"), 0600u);
}

TEST(ObjectStore, ChangingTheKeyKeepsTheRecordsAndOnlyTheNewKeyOpensTheFile) {
    TempDir dir;
    const auto path = dir / "store.db";
    {
        auto store = ObjectStore::open(configuration(path, hexKey('a')));
        store->write([&] { store->add(server(1, "RekeyMarker-1", {category(4, "P2P")})); });
        store->write([&] { store->add(server(2, "RekeyMarker-2")); });
    }
    // The wrong old key, or a store still open: nothing changes.
    try {
        // The old key is tried against the file before anything is rewritten.
        ObjectStore::changeEncryptionKey(path, hexKey('c'), hexKey('b'));
        ADD_FAILURE();
    } catch (const ObjectStoreError& error) {
        EXPECT_EQ(error.code(), Code::decryptionFailed);
    }
    {
        // A store in use would go on with the old key, so the change is refused while one is open.
        // The count afterwards shows that this store still works.
        auto open = ObjectStore::open(configuration(path, hexKey('a')));
        try {
            ObjectStore::changeEncryptionKey(path, hexKey('a'), hexKey('b'));
            ADD_FAILURE() << "changed under an open store";
        } catch (const ObjectStoreError& error) {
            EXPECT_EQ(error.code(), Code::storage) << error.what();
        }
        EXPECT_EQ(open->objects("Server").count(), 2u);
    }
    // The new key doesn't open the file, which proves that neither refused attempt took effect.
    // The store above must be closed by now, or its key would be compared instead.
    EXPECT_EQ(openingError(configuration(path, hexKey('b'))), Code::decryptionFailed);

    ObjectStore::changeEncryptionKey(path, hexKey('a'), hexKey('b'));
    EXPECT_EQ(openingError(configuration(path, hexKey('a'))), Code::decryptionFailed);
    EXPECT_EQ(modeOf(path), 0600u);
    // No file with .rekey in its name may stay behind in the directory once the change is done.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        EXPECT_EQ(entry.path().filename().string().find(".rekey"), std::string::npos) << entry.path();
    }
    auto store = ObjectStore::open(configuration(path, hexKey('b')));
    const auto servers = store->objects("Server").objects();
    EXPECT_EQ(names(servers), (std::vector<std::string>{"RekeyMarker-1", "RekeyMarker-2"}));
    EXPECT_EQ(names(servers[0].list("categories").objects()), std::vector<std::string>{"P2P"});
    EXPECT_EQ(storeBytes(path).find("RekeyMarker"), std::string::npos);
}

TEST(ObjectStore, DistinctValuesOfAnIndexedColumnAreThoseOfAPlainOne) {
    // The same values, NULL and repeats among them, in an indexed and in a plain column.
    const auto schema = std::make_shared<const Schema>(
        std::vector<ObjectSchema>{{"Tag",
                                   std::nullopt,
                                   {Property::string("indexed").makeOptional().makeIndexed(),
                                    Property::string("plain").makeOptional(), Property::integer("n")}}});
    TempDir dir;
    auto store = ObjectStore::open(storeConfiguration(dir / "tags.db", schema, hexKey('a')));
    const auto tags = store->objects("Tag");
    // A multiset keeps repeats, so a value returned twice would show up as a difference. NULL is
    // written as "<null>" to let it be compared along with the texts.
    auto texts = [](const std::vector<Value>& values) {
        std::multiset<std::string> result;
        for (const auto& value : values) {
            result.insert(std::holds_alternative<std::monostate>(value) ? "<null>" : std::get<std::string>(value));
        }
        return result;
    };
    EXPECT_TRUE(tags.distinctValues("indexed").empty());

    // The positions become n, so each lower bound used below cuts the list at a known place: from
    // 5 on there are NULL, c and a, from 7 on just a, and from 8 on nothing.
    const std::vector<std::optional<std::string>> labels{"b", std::nullopt, "a", "b", "", std::nullopt, "c", "a"};
    store->write([&] {
        std::int64_t n = 0;
        for (const auto& label : labels) {
            const Value value = label ? Value(*label) : Value(std::monostate{});
            store->add(Object("Tag", {{"indexed", value}, {"plain", value}, {"n", n++}}));
        }
    });
    EXPECT_EQ(texts(tags.distinctValues("indexed")), (std::multiset<std::string>{"<null>", "", "a", "b", "c"}));
    // The plain column serves as the reference for the indexed one. The bounds cover all records,
    // cuts that remove some of the repeats, a single record and an empty result.
    for (const std::int64_t from : {0, 2, 5, 7, 8}) {
        const auto some = tags.filter("n >= %@", {from});
        EXPECT_EQ(texts(some.distinctValues("indexed")), texts(some.distinctValues("plain"))) << from;
    }
}

TEST(ObjectStore, DistinctValuesFollowTheFiltersWithoutLoadingRecords) {
    TempDir dir;
    auto store = ObjectStore::open(configuration(dir / "distinct.db"));
    store->write([&] {
        for (std::int64_t id = 1; id <= 4; ++id) {
            auto s = server(id, "Server-" + std::to_string(id));
            // Servers 1 and 2 share "de", 3 has "fr" and 4 has "ch": four records with three
            // distinct flags.
            s.set("flag", std::string(id == 3 ? "fr" : id == 4 ? "ch" : "de"));
            // Changes the technology before the server is added, which makes server 4 the one
            // without openvpn_udp.
            if (id == 4) s.list("technologies").objectAt(0).set("identifier", std::string("ikev2"));
            store->add(s);
        }
    });
    // A set would hide repeated values, so the number of values is checked separately below.
    auto flags = [](const std::vector<Value>& values) {
        std::set<std::string> texts;
        for (const auto& value : values) texts.insert(std::get<std::string>(value));
        return texts;
    };
    const auto servers = store->objects("Server");
    EXPECT_EQ(flags(servers.distinctValues("flag")), (std::set<std::string>{"ch", "de", "fr"}));
    EXPECT_EQ(servers.distinctValues("flag").size(), 3u);
    // Servers 1 to 3 pass the filter, and their flags de, de and fr come down to two.
    EXPECT_EQ(
        flags(servers.filter("ANY technologies.identifier == %@", {std::string("openvpn_udp")}).distinctValues("flag")),
        (std::set<std::string>{"de", "fr"}));
    // NOT applies to the whole ANY test: it selects servers with no matching technology at all,
    // which is server 4 alone.
    EXPECT_EQ(flags(servers.filter("NOT ANY technologies.identifier == %@", {std::string("openvpn_udp")})
                        .distinctValues("flag")),
              (std::set<std::string>{"ch"}));
    // An indexed column's values come from its index and are tested against the filters one by one.
    EXPECT_EQ(
        flags(servers.filter("ANY technologies.identifier == %@", {std::string("openvpn_udp")}).distinctValues("name")),
        (std::set<std::string>{"Server-1", "Server-2", "Server-3"}));
    EXPECT_TRUE(servers.filter("name == %@", {std::string("none of them")}).distinctValues("name").empty());
    // Both bounds are exclusive, so ids 2 and 3 remain. The values are bound to the %@ marks in
    // the order given.
    EXPECT_EQ(flags(servers
                        .filter("name BEGINSWITH %@ AND id > %@ AND id < %@",
                                {std::string("Server-"), std::int64_t(1), std::int64_t(4)})
                        .distinctValues("name")),
              (std::set<std::string>{"Server-2", "Server-3"}));
    // A link, a list and an unknown name are all refused with the same code, as none of them is a
    // column with a single value per record.
    for (const char* notAScalar : {"location", "technologies", "missing"}) {
        try {
            servers.distinctValues(notAScalar);
            ADD_FAILURE() << notAScalar;
        } catch (const ObjectStoreError& error) {
            EXPECT_EQ(error.code(), Code::invalidProperty) << notAScalar;
        }
    }
}

TEST(ObjectStore, CommitsNotForcedToTheDiskAreThereWhenTheFileIsOpenedAgain) {
    TempDir dir;
    auto config = configuration(dir / "events.db");
    config.durableCommits = false;
    {
        auto store = ObjectStore::open(config);
        // Each pass is a commit of its own, so the reopened file has to show three of them and not
        // one combined write.
        for (std::int64_t id = 1; id <= 3; ++id) store->write([&] { store->add(server(id, "Queued")); });
    }
    auto reopened = ObjectStore::open(configuration(dir / "events.db"));
    EXPECT_EQ(reopened->objects("Server").count(), 3u);
}

TEST(ObjectStore, AWriteTheFileSystemRefusesFailsAsAWriteAndLeavesTheStoreAsItWas) {
    TempDir dir;
    auto store = ObjectStore::open(configuration(dir / "store.db"));
    store->write([&] { store->add(server(1, "de1")); });
    // No file of this process may grow past the log's size now: the next commit's
    // first byte is refused (EFBIG, not a lack of room).
    const auto logSize = std::filesystem::file_size(dir / "store.db-wal");
    // The log must already hold the first commit, so that the limit falls at its end and blocks
    // only what is added.
    ASSERT_GT(logSize, 0u);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Passing the limit raises SIGXFSZ, which ends the process by default. When it is ignored, the
    // write call fails with EFBIG instead, and the store gets the chance to report it.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved;
    // Only the soft limit is lowered. With the hard limit untouched, the process may raise it
    // again without extra rights.
    limited.rlim_cur = logSize;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    // The error is kept and examined later, because a failing ASSERT leaves the test at once and
    // would leave the limit in place for the tests that follow.
    std::optional<ObjectStoreError> failure;
    try {
        store->write([&] { store->add(server(2, "de2")); });
    } catch (const ObjectStoreError& error) {
        failure = error;
    }
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    std::signal(SIGXFSZ, previousHandler);

    ASSERT_TRUE(failure) << "the write went through";
    EXPECT_EQ(failure->code(), Code::writeFailed) << failure->what();
    // rfind with position 0 tests for a prefix: the result is 0 only if the message begins with
    // this text.
    EXPECT_EQ(std::string(failure->what()).rfind("Unable to write to the store file: ", 0), 0u) << failure->what();
    EXPECT_FALSE(store->isInWriteTransaction());
    EXPECT_EQ(names(store->objects("Server").objects()), std::vector<std::string>{"de1"});
    // The very record that failed goes in once the limit is lifted, so the store recovers without
    // being reopened.
    store->write([&] { store->add(server(2, "de2")); });
    EXPECT_EQ(store->objects("Server").count(), 2u);
}
