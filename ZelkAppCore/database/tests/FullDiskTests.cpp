// The store on a disk that is full, read-only or out of descriptors: a real
// SQLCipher file on a small tmpfs that the test mounts in a mount namespace of
// its own (root; skipped otherwise).
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "ZelkAppCore/database/tests/ServerEntries.h"
#include "tests/support/PrivateMounts.h"
#include "tests/support/TestSupport.h"

namespace zelk::core::testing {
namespace {

using platform::ObjectStore;
using platform::ObjectStoreErrorCode;
using xpc::VPNProtocol;

// Favourites and recents are read back for this one protocol in contents().
const VPNProtocol udp = VPNProtocol::ovpn(VPNProtocol::CommunicationProtocol::udp);

/// What the user keeps in the store, as the operations read it.
struct Contents {
    std::optional<ZelkUser> user;
    std::optional<UserAuthData> authData;
    std::vector<std::string> favourites;
    std::vector<std::string> recents;
    std::vector<std::string> notifications;
    std::vector<std::string> servers;
    // Compares the lists element by element, so their order counts too: a recent stored in the
    // wrong place makes two snapshots unequal.
    bool operator==(const Contents&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Contents. A user without a username prints as "?", and no user at all as "none".
void PrintTo(const Contents& contents, std::ostream* out) {
    auto list = [&](const char* name, const std::vector<std::string>& items) {
        *out << name << " [";
        for (const auto& item : items) *out << item << " ";
        *out << "] ";
    };
    *out << "user " << (contents.user ? contents.user->username.value_or("?") : "none") << ", tokens "
         << (contents.authData ? contents.authData->token : "none") << ", ";
    list("favourites", contents.favourites);
    list("recents", contents.recents);
    list("notifications", contents.notifications);
    list("servers", contents.servers);
}

// Runs the store on a disk that a test can fill, remount or free at will. A test calls
// startOnASmallDisk() first and goes on only if it returns true, because until then `disk` is
// empty and file() would dereference nothing. `seeded` then holds the snapshot that later reads
// are compared with.
class StoreOnASmallDisk : public ServerStoreFixture {
protected:
    /// Mounts the disk and starts a store on it with the user's data; false in the
    /// parent process, where the test has already run (or skips).
    bool startOnASmallDisk() {
        // Has to come before the disk is created, so that the mount is made inside the private
        // namespace.
        const auto mounts = testsupport::privateMountNamespace();
        // GTEST_SKIP returns from a void function, so it can't be used here; the reason is handed
        // to the test body, which skips with it.
        if (mounts.skipReason) {
            skipReason = mounts.skipReason;
            return false;
        }
        if (!mounts.inside) return false;
        disk.emplace(16 << 20);
        // The directory is redirected after the mount exists and before start() builds the
        // DBHelper, so that the store file is created below the mount, where file() looks for it.
        setApplicationSupportDirectoryOverride(disk->path());
        start();
        EXPECT_TRUE(db->initiliazeRealm());
        const std::vector<std::pair<std::int64_t, std::string>> standard{{11, "Standard VPN servers"}};
        // Servers 1 and 2 leave the country to the defaults of Entry, which the tests look up as
        // "de"; server 3 brings the second country, looked up as "it".
        const auto list =
            decodables({{.id = 1, .name = "DE#1", .cityName = "Frankfurt", .cityID = 10, .groups = standard},
                        {.id = 2, .name = "DE#2", .cityName = "Berlin", .cityID = 11, .groups = standard},
                        {.id = 3,
                         .name = "IT#3",
                         .countryName = "Italy",
                         .code = "IT",
                         .countryID = 2,
                         .cityName = "Rome",
                         .cityID = 12,
                         .groups = standard}});
        // The list must be stored before the intents below are built, since they look up server 1
        // and country "it" and throw if these are absent.
        db->replaceLocations(list);
        db->replaceServers(list);
        ZelkUser user(std::vector<UserService>{});
        user.id = 7;
        user.username = "ann";
        user.email = "ann@example.test";
        db->saveUser(user);
        db->setUserAuthData(UserAuthData{.token = "access-token", .renewToken = "renew-token"});
        db->favoriteAdd(intentOfServer(1));
        db->update(intentOfCountry("it"));
        db->add(MQTTNotification(MQTTNotification::Message{{std::nullopt, {false, "note-1", "user"}},
                                                           MQTTNotification::Notification{"Title", "Body", {}}}));
        seeded = contents();
        // Guards the later comparisons: an empty snapshot would equal an emptied store, and a test
        // could then pass although the data was lost.
        EXPECT_TRUE(seeded.user && seeded.authData);
        EXPECT_EQ(seeded.favourites, std::vector<std::string>{keyOf(intentOfServer(1))});
        EXPECT_EQ(seeded.recents, std::vector<std::string>{keyOf(intentOfCountry("it"))});
        EXPECT_EQ(seeded.notifications, std::vector<std::string>{"note-1"});
        EXPECT_EQ(seeded.servers.size(), 3U);
        return true;
    }

    /// A new DBHelper on the store file, as a new start of the application makes it.
    void start() {
        // The old helper is released first; a plain assignment would build the new one while the
        // old one is still alive, which is no new start.
        db.reset();
        db = std::make_shared<DBHelper>(std::vector<std::string>{"openvpn_udp"}, key, logger);
        // Belongs to the helper's own RealmHelper, so it is set again for each new DBHelper.
        db->realmHelper()->supportedProtocols = everyProtocol();
    }

    /// A new start opens the store without deleting it and finds `expected` there.
    void expectANewStartKeeps(const Contents& expected) {
        start();
        // Counts how often start-up calls the handler it is given for a deletion; an unchanged 0
        // shows that the data found was not created anew.
        int deletions = 0;
        EXPECT_TRUE(db->initiliazeRealm([&] { ++deletions; }));
        EXPECT_EQ(deletions, 0);
        EXPECT_EQ(contents(), expected);
    }

    // Reads the server from the store, so the store must be readable at this moment; value()
    // throws if the id is unknown. The same holds for intentOfCountry and its code.
    ConnectionIntent intentOfServer(std::int64_t id) {
        return ConnectionIntent(ConnectionTarget::server(db->findServer(id).value()));
    }
    ConnectionIntent intentOfCountry(const std::string& code) {
        return ConnectionIntent(ConnectionTarget::country(db->country(code).value()));
    }
    static std::string keyOf(const ConnectionIntent& intent) { return intent.target().primaryKey(); }

    // Takes the snapshot through the public reads of DBHelper. Notifications and servers are
    // probed by the ids that startOnASmallDisk() stored, so a record with another id would not
    // show up. With a store that can't be opened, missing values are left out instead of failing
    // here.
    Contents contents() const {
        Contents read{.user = db->getUser(), .authData = db->userAuthData()};
        for (const auto& intent : db->getUserFavourites(udp)) read.favourites.push_back(intent.target().primaryKey());
        for (const auto& intent : db->getRecentHistory(udp, 100)) read.recents.push_back(intent.target().primaryKey());
        for (const auto* id : {"note-1"}) {
            if (db->notification(id)) read.notifications.emplace_back(id);
        }
        for (const std::int64_t id : {1, 2, 3}) {
            if (const auto server = db->findServer(id)) read.servers.push_back(server->name);
        }
        return read;
    }

    std::filesystem::path file() const { return disk->path() / bundleId / "default.encrypted_v2.realm"; }

    /// How many lines each logger holds now.
    std::pair<std::size_t, std::size_t> logMark() const {
        // Both loggers are counted because messages may go to the one given to the DBHelper or to
        // the default one.
        return {logger->lines().size(), defaultLogger->lines().size()};
    }
    /// The error lines logged since the mark.
    std::vector<std::string> errorsSince(std::pair<std::size_t, std::size_t> mark) const {
        std::vector<std::string> errors;
        // Pairs each logger with its own starting index. The result lists the errors of `logger`
        // first and then those of the default logger, so it is not in order of time across the
        // two.
        for (const auto& [recorder, from] : {std::pair(logger.get(), mark.first), {defaultLogger.get(), mark.second}}) {
            const auto lines = recorder->lines();
            for (std::size_t i = from; i < lines.size(); ++i) {
                if (lines[i].level == "error") errors.push_back(lines[i].message);
            }
        }
        return errors;
    }
    static bool anyContains(const std::vector<std::string>& lines, const std::string& text) {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.find(text) != std::string::npos; });
    }

    // Releases the helper while the override still points to the disk; `disk` itself goes later,
    // with the fixture.
    void TearDown() override {
        db.reset();
        setApplicationSupportDirectoryOverride(std::nullopt);
        ServerStoreFixture::TearDown();
    }

    std::optional<testsupport::SmallFilesystem> disk;
    // Set only when the test must skip. If startOnASmallDisk() returns false and this is empty,
    // the process is the parent and the test body just returns.
    std::optional<std::string> skipReason;
    Contents seeded;
};

/// The lowest descriptor number free now: a limit of it lets no file be opened.
rlim_t lowestFreeDescriptor() {
    // dup() gives the lowest free number and close() frees it again. The limit is one above the
    // highest number allowed: with 0 to 6 open this yields 7, and a limit of 7 permits just 0 to
    // 6, all in use. Descriptor 0 has to be open for this.
    const int fd = ::dup(0);
    ::close(fd);
    return static_cast<rlim_t>(fd);
}

// Goes through three reasons why the file can't be opened. In each one start-up must fail without
// deleting or changing the file, and the same helper must read the data again as soon as the cause
// is gone.
TEST_F(StoreOnASmallDisk, AStoreThatCannotBeOpenedForWantOfRoomAccessOrDescriptorsIsKeptAndUsedOnceItOpens) {
    if (!startOnASmallDisk()) {
        if (skipReason) GTEST_SKIP() << *skipReason;
        return;
    }
    // Kept to put the limit back after the descriptor case.
    rlimit descriptors{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &descriptors), 0);
    const struct {
        const char* name;
        std::function<void()> prepare;
        std::function<void()> restore;
        /// Why start-up could not open the store.
        ObjectStoreErrorCode failure;
    } cases[] = {
        {"a full disk", [&] { disk->fill(); }, [&] { disk->makeRoom(); }, ObjectStoreErrorCode::diskFull},
        {"a read-only mount", [&] { disk->remount(true); }, [&] { disk->remount(false); },
         ObjectStoreErrorCode::fileAccess},
        {"no descriptor left",
         [&] {
             // Lowers the soft limit alone; the hard limit stays, so the old value can be set
             // again without privileges. The free number is taken at the last moment, so that
             // descriptors opened earlier in the case are counted.
             rlimit none = descriptors;
             none.rlim_cur = lowestFreeDescriptor();
             ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
         },
         [&] { ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &descriptors), 0); }, ObjectStoreErrorCode::fileAccess},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every connection of the last run is closed: its log is folded into the file.
        start();
        // The reference for the byte comparison below, taken before the fault. An empty result
        // would make that comparison worthless, hence the assertion.
        const std::string before = testsupport::readFile(file());
        ASSERT_FALSE(before.empty());
        // Looked up while the store still opens; after prepare() the lookup would find no country
        // and throw.
        const auto favourite = intentOfCountry("de");
        const auto mark = logMark();
        c.prepare();

        int deletions = 0;
        const bool opened = db->initiliazeRealm([&] { ++deletions; });
        // What the session sees meanwhile: no store, and a write that says why it failed.
        const auto user = db->getUser();
        // Starts as true, so the check below fails both if the write succeeds and if the callback
        // is never called.
        bool favourited = true;
        db->realmHelper()->add(favourite, [&](bool done) { favourited = done; });
        const auto failure = db->realmHelper()->startUpFailure();
        // Results are gathered before this and judged after it: readFile() needs a descriptor of
        // its own, which the third case does not leave.
        c.restore();

        EXPECT_FALSE(opened);
        EXPECT_EQ(deletions, 0);
        EXPECT_EQ(failure, c.failure) << (failure ? platform::description(*failure) : "none");
        // Compared inside EXPECT_TRUE so that a mismatch doesn't print the bytes of the whole
        // file.
        EXPECT_TRUE(testsupport::readFile(file()) == before) << "the file is kept as it was";
        EXPECT_FALSE(user);
        EXPECT_FALSE(favourited);
        const auto errors = errorsSince(mark);
        EXPECT_TRUE(anyContains(errors, "The store is kept")) << ::testing::PrintToString(errors);
        // For a full disk the failed write must name its cause, and the general message about a
        // file that can't be opened must not appear in its place.
        if (c.failure == ObjectStoreErrorCode::diskFull) {
            EXPECT_TRUE(anyContains(errors, "Failed to add favorite ConnectionItem. Primary key: " + keyOf(favourite) +
                                                ". the store cannot be opened: The disk is full: "))
                << ::testing::PrintToString(errors);
            EXPECT_FALSE(anyContains(errors, "Unable to open the store file")) << ::testing::PrintToString(errors);
        }

        // The next use opens it, without a new start.
        EXPECT_EQ(contents(), seeded);
    }
    // And the next start opens it as it is.
    expectANewStartKeeps(seeded);
}

// Here the store is already open when room runs out. Writes may fail one by one, but what was
// reported as done must be there after a new start, and what was reported as failed must not.
TEST_F(StoreOnASmallDisk, WritesOnADiskThatFillsUpFailAsWritesAndEveryAcknowledgedOneStays) {
    if (!startOnASmallDisk()) {
        if (skipReason) GTEST_SKIP() << *skipReason;
        return;
    }
    Contents expected = seeded;
    const auto mark = logMark();
    int failed = 0;
    {
        // The application holds the store open while the disk fills up.
        const auto held = db->openStore();
        // `held` lives to the end of the block, so the lookups, writes and reads on the full disk
        // find the store open. It is gone before makeRoom() and the new start.
        ASSERT_TRUE(held);
        disk->fill();
        const auto country = intentOfCountry("de");
        const auto server = intentOfServer(2);
        const auto seededFavourite = intentOfServer(1);
        const auto seededRecent = intentOfCountry("it");
        // Pairs each write with the change it makes to `expected` if it is acknowledged. New
        // favourites go to the back and new recents to the front, as contents() reads them: if all
        // four succeed, the favourites end as server 2 alone and the recents as "de" alone.
        const struct {
            std::function<void(std::function<void(bool)>)> write;
            std::function<void()> acknowledged;
        } writes[] = {
            {[&](auto done) { db->realmHelper()->add(server, done); },
             [&] { expected.favourites.push_back(keyOf(server)); }},
            {[&](auto done) { DBHelper::ConnectionHistory(db->realmHelper()).add(country, done); },
             [&] { expected.recents.insert(expected.recents.begin(), keyOf(country)); }},
            {[&](auto done) { db->realmHelper()->remove(seededFavourite, done); },
             [&] { std::erase(expected.favourites, keyOf(seededFavourite)); }},
            {[&](auto done) { DBHelper::ConnectionHistory(db->realmHelper()).remove(seededRecent, done); },
             [&] { std::erase(expected.recents, keyOf(seededRecent)); }},
        };
        for (const auto& write : writes) {
            // A callback that is never called leaves this false and counts as a failure.
            bool done = false;
            write.write([&](bool result) { done = result; });
            if (done) {
                write.acknowledged();
            } else {
                ++failed;
            }
        }
        EXPECT_EQ(contents(), expected) << "reads go on while the disk is full";
    }
    // Just a lower bound: how many of the four writes fail depends on the room that earlier ones
    // leave.
    EXPECT_GE(failed, 1) << "the first write needs room the disk does not have";
    const auto errors = errorsSince(mark);
    EXPECT_TRUE(anyContains(errors, "The disk is full: ")) << ::testing::PrintToString(errors);
    EXPECT_FALSE(anyContains(errors, "Unable to open the store file")) << ::testing::PrintToString(errors);

    // A new start has to open the store for itself, so the room is given back first.
    disk->makeRoom();
    expectANewStartKeeps(expected);
}

// Carrying an older store over needs room for the copy. If there is none, the source must survive
// byte for byte, so that a later start can try again.
TEST_F(StoreOnASmallDisk, AnEarlierUnencryptedStoreStaysOnAFullDiskUntilThereIsRoomToCarryItOver) {
    if (!startOnASmallDisk()) {
        if (skipReason) GTEST_SKIP() << *skipReason;
        return;
    }
    const auto legacy = disk->path() / bundleId / "default.realm";
    {
        // Opened with no key, next to the encrypted file. The block closes this store before its
        // bytes are read as the reference.
        auto store = ObjectStore::open(RealmHelper::storeConfiguration(legacy, std::nullopt, logger));
        ZelkUser user(std::vector<UserService>{});
        user.id = 3;
        user.username = "from an earlier version";
        store->write([&] { store->add(user.dbObject().object()); });
    }
    db.reset();
    const std::string before = testsupport::readFile(legacy);
    const auto mark = logMark();
    disk->fill();
    // The carry-over is tried while the helper is built, so no call to initiliazeRealm() is needed
    // to provoke the failure.
    start();  // carries earlier files over
    disk->makeRoom();
    EXPECT_TRUE(testsupport::readFile(legacy) == before) << "the earlier file is kept as it was";
    const auto errors = errorsSince(mark);
    EXPECT_TRUE(anyContains(errors, "Error realm migration: The disk is full: ")) << ::testing::PrintToString(errors);

    // The second attempt, now with room. The old file must be gone right after this, before the
    // new store is opened through initiliazeRealm().
    start();
    EXPECT_FALSE(std::filesystem::exists(legacy)) << "carried over";
    ASSERT_TRUE(db->initiliazeRealm());
    ASSERT_TRUE(db->getUser());
    // The encrypted store already held "ann" from startOnASmallDisk(), so this name shows that the
    // carried-over user is the one now read.
    EXPECT_EQ(db->getUser()->username, "from an earlier version");
}

}  // namespace
}  // namespace zelk::core::testing
