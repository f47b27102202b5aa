/*
 * Tests the life of the store file: where it is made, which key opens it, how files of earlier
 * versions are taken over, when a file that does not open is deleted or kept, and who may read it.
 * The store tests run in a temporary data folder with a bundle set for the process. Constructing
 * DBHelper makes the folder and handles earlier files; initiliazeRealm then opens, re-encrypts or
 * replaces the store and reports a deletion. Files are therefore laid out before the construction,
 * and the outcome is checked in the files themselves as well as in the logs.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <set>

#include "ZelkAppCore/database/ApplicationSupport.h"
#include "ZelkAppCore/database/DBHelper.h"
#include "ZelkAppCore/database/DatabaseDefaultLogger.h"
#include "ZelkAppCore/database/RealmFilesRemover.h"
#include "ZelkAppCore/database/tests/OldStoreFiles.h"
#include "ZelkAppCore/database/tests/RecordingLogger.h"
#include "platform/bundle/Bundle.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/objectstore/ObjectStore.h"
#include "platform/objectstore/tests/TestSupport.h"
#include "platform/process/Process.h"

using namespace zelk::core;
using namespace zelk::platform;
using zelk::core::testing::RecordingLogger;
using zelk::platform::testing::TempDir;

namespace {

// Each key is 64 characters long and its characters are the key bytes themselves; the text is not
// decoded as hex.
const std::string kKey = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";
const std::string kOtherKey = "aa55aa55aa55aa55aa55aa55aa55aa55aa55aa55aa55aa55aa55aa55aa55aa55";
const std::string kOlderKey = "older-key-for-tests-0123456789-abcdefghijklmnopqrstuvwxyz-ABCDEF";
/// The key earlier versions derived from the machine and the user.
const std::string kDeviceKey = "de71ce0de71ce0de71ce0de71ce0de71ce0de71ce0de71ce0de71ce0de71ce00";
constexpr uid_t kNobody = 65534;
const std::string kBundle = "com.zelkvpn.tests.database";

// Registered before main runs, so the process's own schema includes notes. Tests can then follow
// one plain record without relying on the application's types.
const ObjectSchemaRegistration noteType{
    ObjectSchema{"DatabaseTestNote", "id", {Property::integer("id"), Property::string("text")}}};

std::vector<std::uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

// Gives each test its own data folder, bundle and two recorded logs, and writes and reads the
// store files around the helpers. The folder, bundle and default logger are process-wide settings,
// so TearDown has to put them back for the next test.
class StoreFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // A key of another length opens nothing, so the tests of the older key would fail for the
        // wrong reason.
        ASSERT_EQ(kOlderKey.size(), 64u);
        setApplicationSupportDirectoryOverride(root.path());
        setMainBundle(true);
        setDatabaseDefaultLogger(defaultLogger);
    }

    void TearDown() override {
        setApplicationSupportDirectoryOverride(std::nullopt);
        setDatabaseDefaultLogger(nullptr);
        Bundle::setMain(nullptr);
        // Runs after each test, so a log line that names a key, on success or failure, is caught.
        for (const auto& recorder : {logger, defaultLogger}) {
            for (const auto& secret : {kKey, kOtherKey, kOlderKey, kDeviceKey})
                EXPECT_FALSE(recorder->mentions(secret));
        }
    }

    // The older key is read from the bundle's info; leaving it out is how a test makes the older
    // file unreadable.
    void setMainBundle(bool withOlderKey) {
        Bundle::Descriptor descriptor{.identifier = kBundle, .name = std::string("Tests")};
        if (withOlderKey) descriptor.extraInfo[RealmHelper::EncryptionMigrator::olderKeyInfoKey] = kOlderKey;
        Bundle::setMain(Bundle::make(descriptor));
    }

    std::filesystem::path container() const { return root.path() / kBundle; }
    std::filesystem::path current() const { return container() / "default.encrypted_v2.realm"; }

    /// Writes a store file holding one note, at a schema version, with a key or none.
    void makeStore(const std::filesystem::path& path, const std::optional<std::string>& key, const std::string& note,
                   std::uint64_t version = RealmHelper::schemaVersion) {
        std::filesystem::create_directories(path.parent_path());
        // Takes the current configuration and changes the version alone, so an "old" file from
        // here has today's record shapes under an earlier number; writeOldStore is for files with
        // earlier shapes.
        auto config = RealmHelper::storeConfiguration(path, key ? std::optional(bytes(*key)) : std::nullopt, logger);
        config.schemaVersion = version;
        auto store = ObjectStore::open(config);
        // The note's id is fixed at 1, so call this for a path that holds no store yet.
        store->write([&] { store->add(Object("DatabaseTestNote", {{"id", std::int64_t{1}}, {"text", note}})); });
    }

    // Opens the file directly, without the repair of initiliazeRealm: a wrong key throws and fails
    // the test rather than losing the file.
    std::vector<std::string> notes(const std::filesystem::path& path, const std::string& key) {
        auto store = ObjectStore::open(RealmHelper::storeConfiguration(path, bytes(key), logger));
        std::vector<std::string> texts;
        for (const auto& note : store->objects("DatabaseTestNote").objects())
            texts.push_back(note.get<std::string>("text"));
        return texts;
    }

    // Opening for output truncates: use it for empty companions, not on a file whose content
    // matters.
    static void touch(const std::filesystem::path& path) { std::ofstream(path).flush(); }

    /// A store with tokens, made as earlier versions made it: with the device key,
    /// its folder and file with the umask's modes.
    void makeDeviceKeyStore() {
        {
            // The modes are loosened after this helper is gone, because it sets the folder to 0700
            // and the files to 0600 itself.
            DBHelper db({}, kDeviceKey, logger);
            ASSERT_TRUE(db.initiliazeRealm());
            db.setUserAuthData(UserAuthData{.token = "access-token", .renewToken = "renew-token"});
        }
        ::chmod(container().c_str(), 0755);
        ::chmod(current().c_str(), 0644);
    }
    static std::optional<std::string> token(const DBHelper& db) {
        const auto data = db.userAuthData();
        return data ? std::optional(data->token + "/" + data->renewToken) : std::nullopt;
    }
    // Reading the schema version already needs the right key (a wrong one throws), so the records
    // need not be opened.
    static bool opensWith(const std::filesystem::path& path, const std::string& key) {
        try {
            ObjectStore::schemaVersionAtPath(path, bytes(key));
            return true;
        } catch (const ObjectStoreError&) {
            return false;
        }
    }

    TempDir root;
    // Passed to the helpers; defaultLogger below is the process-wide one, where construction and
    // the take-over of earlier files report their errors.
    std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
    std::shared_ptr<RecordingLogger> defaultLogger = std::make_shared<RecordingLogger>();
};

class FakeFileManager final : public FileManaging {
public:
    bool fileExists(const std::string& path) override { return existing.count(path) > 0; }
    // Throws before it changes anything: the failing path is missing from removed and still counts
    // as existing.
    void removeItem(const std::string& path) override {
        if (path == failOn) {
            throw std::filesystem::filesystem_error("cannot remove", path,
                                                    std::make_error_code(std::errc::permission_denied));
        }
        removed.push_back(path);
        existing.erase(path);
    }
    std::set<std::string> existing;
    std::vector<std::string> removed;
    std::string failOn;
};

}  // namespace

TEST_F(StoreFiles, FirstRunMakesAnEncryptedStoreInTheBundleFolder) {
    EXPECT_FALSE(std::filesystem::exists(container()));
    DBHelper db({"openvpn_udp", "ikev2"}, kKey, logger);
    EXPECT_TRUE(std::filesystem::is_directory(container()));
    EXPECT_EQ(db.realmHelper()->containerPath, root.path().string() + "/" + kBundle + "/");
    EXPECT_EQ(db.realmHelper()->supportedProtocols, (std::vector<std::string>{"openvpn_udp", "ikev2"}));
    EXPECT_FALSE(std::filesystem::exists(current())) << "construction opens no store";
    EXPECT_EQ(
        defaultLogger->count("debug", R"(Initializing DBHelper with supportedProtocols: ["openvpn_udp", "ikev2"])"), 1);

    int deletions = 0;
    db.initiliazeRealm([&] { ++deletions; });
    EXPECT_EQ(deletions, 0);
    {
        auto realm = db.realmHelper()->realm();
        ASSERT_TRUE(realm);
        realm->write([&] {
            realm->add(Object("DatabaseTestNote", {{"id", std::int64_t{7}}, {"text", std::string("NoteMarker-0815")}}));
        });
    }
    const std::string contents = zelk::platform::testing::storeBytes(current());
    EXPECT_EQ(contents.find("NoteMarker-0815"), std::string::npos);
    EXPECT_EQ(ObjectStore::schemaVersionAtPath(current(), bytes(kKey)), 53u);
    EXPECT_THROW(ObjectStore::schemaVersionAtPath(current()), ObjectStoreError);
    EXPECT_THROW(ObjectStore::schemaVersionAtPath(current(), bytes(kOtherKey)), ObjectStoreError);
    EXPECT_EQ(notes(current(), kKey), std::vector<std::string>{"NoteMarker-0815"});
}

TEST_F(StoreFiles, WithoutAMainBundleIdentifierTheCoreBundleNamesTheFolder) {
    Bundle::setMain(Bundle::make({.identifier = "", .name = std::string("Tests")}));
    DBHelper db({"openvpn_udp"}, kKey, logger);
    EXPECT_EQ(db.realmHelper()->containerPath, root.path().string() + "/com.zelkvpn.ZelkAppCore/");
}

TEST_F(StoreFiles, AStoreOfAnotherKeyIsDeletedOnceAndMadeAnew) {
    makeStore(current(), kOtherKey, "unreadable now");
    // Made after the store is closed, to show that a deletion takes the companions along: left
    // beside a new store, an old -wal would not belong to it.
    for (const auto& suffix : ObjectStore::companionSuffixes()) touch(current().string() + suffix);

    DBHelper db({}, kKey, logger);
    int deletions = 0;
    db.initiliazeRealm([&] { ++deletions; });
    EXPECT_EQ(deletions, 1);
    EXPECT_EQ(logger->count("error", "Failed to ensureAvailableRealm "), 1);
    EXPECT_EQ(logger->count("info", "Will delete default.encrypted_v2.realm"), 1);
    for (const auto& suffix : ObjectStore::companionSuffixes()) {
        EXPECT_FALSE(std::filesystem::exists(current().string() + suffix)) << suffix;
    }
    EXPECT_TRUE(notes(current(), kKey).empty());

    db.initiliazeRealm([&] { ++deletions; });
    EXPECT_EQ(deletions, 1) << "a store that opens is left alone";
}

TEST_F(StoreFiles, AStoreWhosePagesAreDamagedIsDeletedOnceAndMadeAnew) {
    makeStore(current(), kKey, "damaged");
    // Every page but the first garbled: the key reads the header, and the store's own tables fail their checks.
    std::string bytes = zelk::testsupport::readFile(current());
    ASSERT_GT(bytes.size(), 8192u);
    // Flips one byte in every 256 from 4096 on, at 4096, 4352, 4608 and so forth: 16 in each page
    // of 4096 bytes.
    for (std::size_t at = 4096; at < bytes.size(); at += 256) bytes[at] = static_cast<char>(~bytes[at]);
    zelk::testsupport::writeFile(current(), bytes);

    DBHelper db({}, kKey, logger);
    int deletions = 0;
    ASSERT_TRUE(db.initiliazeRealm([&] { ++deletions; }));
    EXPECT_EQ(deletions, 1);
    EXPECT_EQ(logger->count("error", "Failed to ensureAvailableRealm The store file is damaged"), 1);
    EXPECT_TRUE(notes(current(), kKey).empty());
}

TEST_F(StoreFiles, OperationsOnAStoreThatDoesNotOpenGetNone) {
    makeStore(current(), kOtherKey, "kept");
    RealmHelper helper({}, kKey, logger);
    EXPECT_EQ(helper.realm(), nullptr);
    EXPECT_EQ(logger->count("error", "Error opening realm: "), 1);
    EXPECT_EQ(notes(current(), kOtherKey), std::vector<std::string>{"kept"}) << "only start-up repairs";

    // A key that is not 64 bytes opens no file at all: the store is not deleted for it.
    DBHelper shortKey({}, "0123456789abcdef", logger);
    int deletions = 0;
    shortKey.initiliazeRealm([&] { ++deletions; });
    EXPECT_EQ(deletions, 0);
    EXPECT_EQ(notes(current(), kOtherKey), std::vector<std::string>{"kept"});
}

TEST_F(StoreFiles, StartUpHandsOverTheStoreItOpenedAndNoneWhenItCannotOpenOne) {
    struct Case {
        const char* what;
        std::optional<std::string> earlierStoreKey;
        std::string key;
        bool opens;
    };
    // Each row gives the key of the store found at the start (none for no store), the key the
    // helper gets and whether it can open one.
    for (const auto& [what, earlierStoreKey, key, opens] : {
             Case{"no store yet", std::nullopt, kKey, true},
             Case{"a store of the same key", kKey, kKey, true},
             Case{"a store of another key, made anew", kOtherKey, kKey, true},
             Case{"a key of the wrong length", std::nullopt, "0123456789abcdef", false},
         }) {
        SCOPED_TRACE(what);
        std::filesystem::remove_all(container());
        if (earlierStoreKey) makeStore(current(), *earlierStoreKey, "earlier");
        DBHelper db({}, key, logger);
        ObjectStore::Ptr opened;
        EXPECT_EQ(db.initiliazeRealm({}, &opened), opens);
        EXPECT_EQ(opened != nullptr, opens);
        if (!opened) continue;
        // Writes through the store handed over and reads by path: the record is found there only
        // if both are the same file. In the second case the note "earlier" is there as well, hence
        // the search instead of a comparison.
        opened->write([&] {
            opened->add(Object("DatabaseTestNote", {{"id", std::int64_t{9}}, {"text", std::string("handed over")}}));
        });
        const auto written = notes(current(), key);
        EXPECT_NE(std::find(written.begin(), written.end(), "handed over"), written.end()) << "it is the store file";
    }
}

// SQLCipher is a build of SQLite with the same function names. Were both loaded, calls could reach
// the library that knows no encryption.
TEST(DatabaseProcess, LoadsSqlCipherAndNoOtherSqlite) {
    EXPECT_TRUE(zelk::platform::testing::processMaps("libsqlcipher"));
    EXPECT_FALSE(zelk::platform::testing::processMaps("libsqlite3"));
}

TEST_F(StoreFiles, AnUnencryptedFileOfVersion18OrLaterReplacesTheCurrentFile) {
    // The steps remove a user-defaults value: keep them off the user's own defaults.
    struct TemporaryStandardDefaults {
        // The object is declared before db, so it is destroyed after it, and the defaults go back
        // even when an ASSERT ends the test early.
        explicit TemporaryStandardDefaults(const std::filesystem::path& root) {
            UserDefaults::setStandard(std::make_shared<UserDefaults>("store-files", root));
        }
        ~TemporaryStandardDefaults() { UserDefaults::setStandard(nullptr); }
    } defaults{root.path() / "config"};
    // This store opens with the current key, yet the unencrypted file wins: its note replaces
    // "current before".
    makeStore(current(), kKey, "current before");
    const auto legacy = container() / "default.realm";
    namespace old = zelk::core::testing::oldTypes;
    // Version 18 is the lowest that is taken over; 17 is deleted in the next test. The file has no
    // key and holds records in their earlier shapes, so both the encryption and the migration have
    // work to do.
    zelk::core::testing::writeOldStore(
        legacy, 18,
        {old::current("DatabaseTestNote"), old::user(), old::serverCategory(), old::serverItem(),
         old::connectionHistoryItem(), old::recentCountry()},
        [](ObjectStore& store) {
            store.add(Object("DatabaseTestNote", {{"id", std::int64_t{1}}, {"text", "LegacyNote-18"}}));
            store.add(Object("User", {{"id", std::int64_t{1}}, {"serviceUsername", "LegacyHash-18"}}));
            Object history("ConnectionHistoryItem", {{"primaryKey", "LegacyHistory"}});
            history.setLink("server", Object("ServerItem", {{"id", std::int64_t{7}}, {"ip_address", "192.0.2.7"}}));
            store.add(history);
            store.add(Object("RecentCountry", {{"code", "DE"}}));
        });
    touch(legacy.string() + "-shm");

    DBHelper db({}, kKey, logger);
    // Construction alone is enough: initiliazeRealm is not called in this test.
    EXPECT_FALSE(std::filesystem::exists(legacy));
    for (const auto& suffix : ObjectStore::companionSuffixes())
        EXPECT_FALSE(std::filesystem::exists(legacy.string() + suffix));
    // The note, the hash and the history key above begin with "Legacy", so one search finds any of
    // them left unencrypted.
    EXPECT_EQ(zelk::platform::testing::storeBytes(current()).find("Legacy"), std::string::npos);
    EXPECT_EQ(notes(current(), kKey), std::vector<std::string>{"LegacyNote-18"});
    {
        auto store = ObjectStore::open(RealmHelper::storeConfiguration(current(), bytes(kKey), logger));
        auto users = store->objects("User").objects();
        ASSERT_EQ(users.size(), 1u);
        // The value written as serviceUsername comes out as usernameHash; username was left unset
        // in the old record.
        EXPECT_EQ(users[0].get<std::optional<std::string>>("usernameHash"), "LegacyHash-18");
        EXPECT_EQ(store->objects("ServerItem").count(), 0u);
    }
    EXPECT_EQ(ObjectStore::schemaVersionAtPath(current(), bytes(kKey)), 53u);
    EXPECT_EQ(logger->count("info", "Will perform migrations from version: 18 to 53"), 1);
    EXPECT_TRUE(defaultLogger->lines().size() == 1) << "only the construction line";
    // Has to come last, as it raises the file to version 1000, above the 53 that the helpers open.
    // An empty map means that no former type is left.
    EXPECT_TRUE(zelk::core::testing::formerTypeRecords(current(), bytes(kKey)).empty());
}

TEST_F(StoreFiles, AnUnencryptedFileOfVersion17OrUnreadableIsDeleted) {
    const auto legacy = container() / "default.realm";
    // Variant 0 is a real store one version below the limit of 18; variant 1 is text that no store
    // can be read from. Both are deleted, and the current file stays.
    for (int variant : {0, 1}) {
        SCOPED_TRACE(variant);
        makeStore(current(), kKey, "current stays");
        if (variant == 0) {
            makeStore(legacy, std::nullopt, "too old", 17);
        } else {
            std::ofstream(legacy) << "not a database at all, just some text that is long enough to look like a header";
        }
        touch(legacy.string() + "-wal");
        DBHelper db({}, kKey, logger);
        EXPECT_FALSE(std::filesystem::exists(legacy));
        EXPECT_FALSE(std::filesystem::exists(legacy.string() + "-wal"));
        EXPECT_EQ(notes(current(), kKey), std::vector<std::string>{"current stays"});
        std::filesystem::remove(current());
    }
}

TEST_F(StoreFiles, TheOlderKeyFileIsCarriedOverAfterTheUnencryptedOne) {
    // Two earlier files at once, of versions 30 and 45. One construction takes over one of them:
    // the first takes the unencrypted file and leaves the other, the second takes the older-key
    // file, whose note then replaces the first.
    makeStore(container() / "default.realm", std::nullopt, "from unencrypted", 30);
    makeStore(container() / "default.encrypted.realm", kOlderKey, "from older key", 45);

    { DBHelper first({}, kKey, logger); }
    EXPECT_EQ(notes(current(), kKey), std::vector<std::string>{"from unencrypted"});
    EXPECT_TRUE(std::filesystem::exists(container() / "default.encrypted.realm"));

    { DBHelper second({}, kKey, logger); }
    EXPECT_EQ(notes(current(), kKey), std::vector<std::string>{"from older key"});
    EXPECT_FALSE(std::filesystem::exists(container() / "default.encrypted.realm"));
    EXPECT_EQ(defaultLogger->count("error", ""), 0);
}

TEST_F(StoreFiles, AnOlderKeyFileStaysWhenItCannotBeRead) {
    makeStore(container() / "default.encrypted.realm", kOlderKey, "from older key");
    setMainBundle(false);  // no older key configured
    { DBHelper db({}, kKey, logger); }
    EXPECT_EQ(defaultLogger->count("error", "Error realm migration: "), 1);
    EXPECT_TRUE(std::filesystem::exists(container() / "default.encrypted.realm"));
    // Construction makes no store in its place, so the next one still finds the older file and no
    // current one.
    EXPECT_FALSE(std::filesystem::exists(current()));

    // With the key it is carried over at the next construction.
    setMainBundle(true);
    { DBHelper db({}, kKey, logger); }
    EXPECT_EQ(notes(current(), kKey), std::vector<std::string>{"from older key"});
}

TEST_F(StoreFiles, AStoreLeftInTheDataFolderMovesInWithItsCompanions) {
    const auto stray = root.path() / "default.encrypted_v2.realm";
    makeStore(stray, kKey, "stray store");
    touch(stray.string() + "-wal");
    { DBHelper db({}, kKey, logger); }
    EXPECT_FALSE(std::filesystem::exists(stray));
    EXPECT_FALSE(std::filesystem::exists(stray.string() + "-wal"));
    // The companion has to move too: a -wal may hold changes not yet in the main file.
    EXPECT_TRUE(std::filesystem::exists(current().string() + "-wal"));
    EXPECT_EQ(notes(current(), kKey), std::vector<std::string>{"stray store"});

    // A store already in the bundle folder is never replaced: both stay.
    makeStore(stray, kKey, "second stray");
    { DBHelper db({}, kKey, logger); }
    EXPECT_EQ(defaultLogger->count("error", "Can't move default.realm file "), 1);
    EXPECT_TRUE(std::filesystem::exists(stray));
    EXPECT_EQ(notes(current(), kKey), std::vector<std::string>{"stray store"});
}

// lstat looks at a link itself, not at its target, and the mask drops the file type. info starts
// zeroed, so a missing file fails the check and gives 0. EXPECT is used because ASSERT cannot
// stand in a function that returns a value.
mode_t modeOf(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

TEST_F(StoreFiles, AStoreOfTheDeviceKeyIsReEncryptedWithTheKeychainsKeyOnceAndKeepsItsRecords) {
    makeDeviceKeyStore();
    // text is the key the store should end with, previous the one it may still have.
    const DatabaseKey key{.text = kKey, .previous = kDeviceKey};
    int deletions = 0;
    // The first start re-encrypts, the second has to open the result with kKey at once; the counts
    // after the loop cover both.
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        DBHelper db({}, key, logger);
        ASSERT_TRUE(db.initiliazeRealm([&] { ++deletions; }));
        EXPECT_EQ(token(db), "access-token/renew-token");
    }
    EXPECT_EQ(deletions, 0);
    EXPECT_EQ(logger->count("info", "The store was re-encrypted with the current key"), 1) << "once";
    EXPECT_EQ(logger->count("error", ""), 0);
    EXPECT_FALSE(opensWith(current(), kDeviceKey));
    EXPECT_TRUE(opensWith(current(), kKey));
    EXPECT_EQ(zelk::platform::testing::storeBytes(current()).find("access-token"), std::string::npos);
}

TEST_F(StoreFiles, AStoreThatCannotBeReEncryptedNowKeepsTheDeviceKeyForThisRun) {
    makeDeviceKeyStore();
    // Something in the way of the new file.
    const auto blocker = current().string() + ".rekey";
    // A folder that is not empty can be neither overwritten by a file nor removed by a plain
    // delete. It stands at the store's name plus ".rekey", where the new file would go.
    std::filesystem::create_directories(std::filesystem::path(blocker) / "inside");
    {
        DBHelper db({}, DatabaseKey{.text = kKey, .previous = kDeviceKey}, logger);
        ASSERT_TRUE(db.initiliazeRealm());
        EXPECT_EQ(token(db), "access-token/renew-token");
        // Written under the old key, to show below that the next start re-encrypts this run's data
        // as well and not a copy from before.
        db.setUserAuthData(UserAuthData{.token = "written-this-run", .renewToken = "renew"});
    }
    EXPECT_EQ(logger->count("error", "Failed to re-encrypt the store, it keeps its earlier key for this run: "), 1);
    EXPECT_TRUE(opensWith(current(), kDeviceKey));

    // The next start, with nothing in the way, re-encrypts it.
    std::filesystem::remove_all(blocker);
    DBHelper db({}, DatabaseKey{.text = kKey, .previous = kDeviceKey}, logger);
    ASSERT_TRUE(db.initiliazeRealm());
    EXPECT_EQ(token(db), "written-this-run/renew");
    EXPECT_TRUE(opensWith(current(), kKey));
}

TEST_F(StoreFiles, WithoutTheKeychainsKeyAStoreThatDoesNotOpenIsKept) {
    // The keychain could not be read: the device key stands in, and is not to be trusted
    // to tell a damaged store from one of the keychain's key.
    const DatabaseKey standIn{.text = kDeviceKey, .previous = std::nullopt, .authoritative = false};
    makeStore(current(), kKey, "encrypted with the keychain's key");
    // The raw bytes, since equal notes alone would not show that the file was left untouched.
    const auto before = zelk::platform::testing::storeBytes(current());
    {
        DBHelper db({}, standIn, logger);
        int deletions = 0;
        // The store does not open and is not deleted: with an authoritative key the same call
        // makes the store anew, as the next test shows.
        EXPECT_FALSE(db.initiliazeRealm([&] { ++deletions; }));
        EXPECT_EQ(deletions, 0);
        EXPECT_EQ(token(db), std::nullopt);
    }
    EXPECT_EQ(logger->count("info", "Will delete "), 0);
    EXPECT_EQ(zelk::platform::testing::storeBytes(current()), before);
    EXPECT_EQ(notes(current(), kKey), std::vector<std::string>{"encrypted with the keychain's key"});

    // A store of the device key opens with it (and a later start with the keychain re-encrypts it).
    std::filesystem::remove(current());
    makeDeviceKeyStore();
    DBHelper db({}, standIn, logger);
    ASSERT_TRUE(db.initiliazeRealm());
    EXPECT_EQ(token(db), "access-token/renew-token");
}

TEST_F(StoreFiles, AStoreThatOpensWithNeitherKeyIsMadeAnewWhenTheKeyIsTheKeychains) {
    makeStore(current(), kOtherKey, "unreadable");
    // authoritative is left at its default here, so a store that neither key opens counts as lost
    // and may be replaced.
    DBHelper db({}, DatabaseKey{.text = kKey, .previous = kDeviceKey}, logger);
    int deletions = 0;
    ASSERT_TRUE(db.initiliazeRealm([&] { ++deletions; }));
    EXPECT_EQ(deletions, 1);
    EXPECT_TRUE(notes(current(), kKey).empty());
}

TEST_F(StoreFiles, TheFolderAndTheFilesOfAnEarlierVersionBecomeTheUsersAlone) {
    makeDeviceKeyStore();
    for (const auto* suffix : {"-wal", "-shm"}) {
        touch(current().string() + suffix);
        ::chmod((current().string() + suffix).c_str(), 0644);
    }
    DBHelper db({}, DatabaseKey{.text = kKey, .previous = kDeviceKey}, logger);
    // The modes change at construction, before any store is opened: 0755 becomes 0700 for the
    // folder and 0644 becomes 0600 for the files.
    EXPECT_EQ(modeOf(container()), 0700u);
    for (const auto* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(modeOf(current().string() + suffix), 0600u) << suffix;

    // The re-encrypted file, and the companions the open store makes beside it.
    ASSERT_TRUE(db.initiliazeRealm());
    // Kept open through the loop, because SQLite normally removes -wal and -shm when the last
    // connection closes.
    const auto open = db.realmHelper()->realm();
    ASSERT_TRUE(open);
    for (const auto* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(modeOf(current().string() + suffix), 0600u) << suffix;
    EXPECT_EQ(token(db), "access-token/renew-token");
}

TEST_F(StoreFiles, AFolderOrFileThatIsALinkOrAnotherUsersIsNotUsed) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path& elsewhere)> prepare;
        // Giving a file to another user takes root, so these cases are passed over in an ordinary
        // run.
        bool needsRoot;
    };
    const Case cases[] = {
        {"the folder is a link",
         [&](const auto& elsewhere) {
             // The store is still reachable under its usual path with the right key, so it is the
             // link alone that makes the helper refuse.
             std::filesystem::rename(container(), elsewhere);
             std::filesystem::create_directory_symlink(elsewhere, container());
         },
         false},
        {"the store is a link",
         [&](const auto& elsewhere) {
             std::filesystem::create_directories(elsewhere);
             std::filesystem::rename(current(), elsewhere / "store");
             std::filesystem::create_symlink(elsewhere / "store", current());
         },
         false},
        {"the folder is another user's",
         [&](const auto&) { ASSERT_EQ(::chown(container().c_str(), kNobody, kNobody), 0); }, true},
        {"the store is another user's",
         [&](const auto&) { ASSERT_EQ(::chown(current().c_str(), kNobody, kNobody), 0); }, true},
        {"a companion is another user's",
         [&](const auto&) {
             // The main file and the folder stay the user's own: one foreign companion is enough
             // to refuse the store.
             touch(current().string() + "-wal");
             ASSERT_EQ(::chown((current().string() + "-wal").c_str(), kNobody, kNobody), 0);
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && ::geteuid() != 0) continue;
        const auto elsewhere = root.path() / "elsewhere";
        std::filesystem::remove_all(container());
        // remove_all takes away a link but not what it points to, so the folder behind an earlier
        // case's link has to be cleared on its own.
        std::filesystem::remove_all(elsewhere);
        makeStore(current(), kKey, "kept");
        c.prepare(elsewhere);
        const int failures = logger->count("error", "Error opening realm: ");

        DBHelper db({}, kKey, logger);
        int deletions = 0;
        EXPECT_FALSE(db.initiliazeRealm([&] { ++deletions; }));
        EXPECT_EQ(deletions, 0);
        EXPECT_EQ(db.realmHelper()->realm(), nullptr);
        EXPECT_EQ(logger->count("error", "Error opening realm: "), failures + 1);
        // Opened past the helper's checks: the links still lead to the store, and root can read
        // the other user's files.
        EXPECT_EQ(notes(current(), kKey), std::vector<std::string>{"kept"}) << "left in place";
    }
}

TEST_F(StoreFiles, AnotherUserCannotReadTheStoreOrItsCompanions) {
    if (::geteuid() != 0) GTEST_SKIP() << "reading as another user needs root";
    ::chmod(root.path().c_str(), 0755);  // the data folder is open to others, as homes often are
    DBHelper db({}, kKey, logger);
    ASSERT_TRUE(db.initiliazeRealm());
    db.setUserAuthData(UserAuthData{.token = "access-token", .renewToken = "renew-token"});
    const auto open = db.realmHelper()->realm();  // keeps the companions
    ASSERT_TRUE(open);
    EXPECT_EQ(modeOf(container()), 0700u);
    EXPECT_EQ(modeOf(current()), 0600u);

    // Runs cat as user and group 65534. Clearing the supplementary groups matters, as root's own
    // could still grant access, and LC_ALL=C keeps the error text in English for the search below.
    auto readAsNobody = [](const std::string& path) {
        return run({.arguments = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--",
                                  "/usr/bin/cat", path},
                    .environment = {"LC_ALL=C"},
                    .output = Stream::pipe(),
                    .error = Stream::pipe()},
                   std::chrono::seconds(30));
    };
    // Closed by the folder, and by each file even when the folder is opened to others.
    for (const mode_t folder : {mode_t{0700}, mode_t{0711}}) {
        ::chmod(container().c_str(), folder);
        // With 0700 the folder already stops the reader. With 0711 others may pass through it but
        // not list it, so the path resolves and the file's own 0600 has to refuse.
        for (const auto* suffix : {"", "-wal", "-shm"}) {
            // The trace shows the mode in decimal: 448 for 0700 and 457 for 0711.
            SCOPED_TRACE(std::to_string(folder) + suffix);
            const auto result = readAsNobody(current().string() + suffix);
            EXPECT_FALSE(result.status.success());
            EXPECT_TRUE(result.output.empty());
            EXPECT_NE(result.error.find("Permission denied"), std::string::npos) << result.error;
        }
    }
    // The same reader gets the bytes of a file that others may read: the denial above is the files'.
    const auto readable = root.path() / "readable";
    touch(readable);
    ::chmod(readable.c_str(), 0644);
    EXPECT_TRUE(readAsNobody(readable.string()).status.success());
}

TEST(RealmFilesRemover, RemovesTheFileThenItsCompanionsAndStopsAtTheFirstFailure) {
    auto logger = std::make_shared<RecordingLogger>();
    auto files = std::make_shared<FakeFileManager>();
    const std::string path = "/data/default.realm";
    // No -shm exists here: a companion that is not there is passed over, without a removal or an
    // error.
    files->existing = {path, path + "-wal", path + "-journal"};
    RealmFilesRemover{files, logger}.removeFiles(path);
    EXPECT_EQ(files->removed, (std::vector<std::string>{path, path + "-wal", path + "-journal"}));
    EXPECT_EQ(logger->count("info", "Will delete default.realm"), 1);

    files->removed.clear();
    files->existing = {path, path + "-wal", path + "-shm"};
    // The second removal fails. The main file is already gone by then, and -shm, still there
    // afterwards, is not tried.
    files->failOn = path + "-wal";
    try {
        RealmFilesRemover{files, logger}.removeFiles(path);
        ADD_FAILURE();
    } catch (const RealmFilesRemover::DeletionError& error) {
        EXPECT_NE(std::string(error.what()).find("cannot remove"), std::string::npos);
        EXPECT_TRUE(error.error);
    }
    EXPECT_EQ(files->removed, std::vector<std::string>{path});
    EXPECT_TRUE(files->existing.count(path + "-shm"));
}
