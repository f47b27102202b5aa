// The encrypted file store's own promises: where its files go, their modes, and
// that a store it cannot read is reported and never overwritten.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>

#include "platform/bundle/UserDirectories.h"
#include "platform/keychain/FileKeychainBackend.h"
#include "platform/keychain/tests/KeychainTestSupport.h"
#include "platform/process/Process.h"
#include "tests/support/ChildWithoutPasswordEntry.h"

namespace zelk::platform::testing {
namespace {

namespace fs = std::filesystem;

KeychainBytes bytes(std::string_view text) { return KeychainBytes(text.begin(), text.end()); }

using testsupport::readBytes;

// Makes the parent folder first, so a test can put a file back or plant one where nothing exists
// yet. The inner call is qualified because the plain name would mean this function.
void writeFile(const fs::path& path, const KeychainBytes& content) {
    fs::create_directories(path.parent_path());
    testsupport::writeFile(path, std::string_view(reinterpret_cast<const char*>(content.data()), content.size()));
}

// The mask drops the file type bits but keeps the set-id and sticky bits, so a comparison with
// 0600 or 0700 is exact. If stat fails, the test is marked failed and the zeroed struct yields 0.
mode_t modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// Leaves label and access group unset. Items made here differ in account and data only, so the
// account alone tells them apart.
KeychainQuery item(std::string account, std::string secret) {
    KeychainQuery query{.itemClass = ItemClass::genericPassword};
    query.attributes.service = "com.zelkvpn.Tests";
    query.attributes.account = std::move(account);
    query.attributes.data = bytes(secret);
    return query;
}

// Names no service, so the account is the only attribute that has to match. Setting returnData is
// what makes a read fill in the secret.
KeychainQuery find(std::string account) {
    KeychainQuery query{.itemClass = ItemClass::genericPassword, .returnData = true};
    query.attributes.account = std::move(account);
    return query;
}

class FileKeychainBackendTest : public ::testing::Test {
protected:
    // Neither folder exists beforehand, so the backend has to create them itself. The paths stay
    // the same within a test, which lets several instances share one store.
    FileKeychainBackend::Settings settings() const {
        return {.storeFile = directory.path() / "data" / "keychain" / "items.zkc",
                .keyFile = directory.path() / "config" / "keychain.key"};
    }
    TemporaryDirectory directory;
};

TEST_F(FileKeychainBackendTest, FilesAreMadeOnFirstWritePrivateAndApart) {
    FileKeychainBackend backend(settings());
    KeychainResult read;
    // A read of a store that does not exist yet reports a missing item and must not create the
    // store or the key as a side effect.
    EXPECT_EQ(backend.copyMatching(find("alice"), &read), errSecItemNotFound);
    EXPECT_FALSE(fs::exists(settings().storeFile));
    EXPECT_FALSE(fs::exists(settings().keyFile));

    ASSERT_EQ(backend.add(item("alice", "correct horse"), nullptr), errSecSuccess);
    EXPECT_EQ(modeOf(settings().storeFile), 0600u);
    EXPECT_EQ(modeOf(settings().keyFile), 0600u);
    // The key file holds exactly 32 bytes. The damage cases further down rely on this: 32 other
    // bytes count as a wrong key, 31 as no usable key.
    EXPECT_EQ(fs::file_size(settings().keyFile), 32u);
    EXPECT_EQ(modeOf(settings().storeFile.parent_path()), 0700u);
    EXPECT_EQ(modeOf(settings().keyFile.parent_path()), 0700u);

    // The secret is not in the store file in the clear.
    auto stored = readBytes(settings().storeFile);
    auto secret = bytes("correct horse");
    // std::search returns the end of the range when the sequence does not occur, so equality here
    // means the plain secret was not found.
    EXPECT_EQ(std::search(stored.begin(), stored.end(), secret.begin(), secret.end()), stored.end());

    // Another instance (another process) reads what the first wrote; no temporary files stay.
    FileKeychainBackend again(settings());
    ASSERT_EQ(again.copyMatching(find("alice"), &read), errSecSuccess);
    EXPECT_EQ(read.data, secret);
    // The lock file may stay beside the store. Any other name would be a leftover of the write.
    for (const auto& entry : fs::directory_iterator(settings().storeFile.parent_path())) {
        auto name = entry.path().filename().string();
        EXPECT_TRUE(name == "items.zkc" || name == "items.zkc.lock") << name;
    }
}

TEST_F(FileKeychainBackendTest, DefaultSettingsKeepKeyAndStoreInDifferentDirectories) {
    ::unsetenv(FileKeychainBackend::kStoreFileSetting);
    ::unsetenv(FileKeychainBackend::kKeyFileSetting);
    // The settings are taken from the environment at each call: the same function gives other
    // paths below once the two variables are set.
    auto defaults = FileKeychainBackend::defaultSettings();
    // Needs XDG_DATA_HOME and XDG_CONFIG_HOME to be set for the test process, since a path cannot
    // be built from the null pointer that getenv returns otherwise.
    EXPECT_EQ(defaults.storeFile, fs::path(std::getenv("XDG_DATA_HOME")) / "zelkvpn" / "keychain" / "items.zkc");
    EXPECT_EQ(defaults.keyFile, fs::path(std::getenv("XDG_CONFIG_HOME")) / "zelkvpn" / "keychain.key");
    EXPECT_NE(defaults.storeFile.parent_path(), defaults.keyFile.parent_path());

    ::setenv(FileKeychainBackend::kStoreFileSetting, "/elsewhere/store", 1);
    ::setenv(FileKeychainBackend::kKeyFileSetting, "/secret/key", 1);
    defaults = FileKeychainBackend::defaultSettings();
    EXPECT_EQ(defaults.storeFile, "/elsewhere/store");
    EXPECT_EQ(defaults.keyFile, "/secret/key");
    ::unsetenv(FileKeychainBackend::kStoreFileSetting);
    ::unsetenv(FileKeychainBackend::kKeyFileSetting);
}

TEST_F(FileKeychainBackendTest, ChoiceOfBackendFollowsTheSettingAndTheBus) {
    // This process has no session bus.
    ::unsetenv(kKeychainBackendSetting);
    EXPECT_FALSE(secretServiceReachable());
    EXPECT_EQ(detectKeychainBackendKind(), KeychainBackendKind::file);
    ::setenv(kKeychainBackendSetting, "secret-service", 1);
    // An explicit choice wins over detection: the service was found unreachable just above, and
    // its kind is still returned.
    EXPECT_EQ(detectKeychainBackendKind(), KeychainBackendKind::secretService);
    ::setenv(kKeychainBackendSetting, "no-such-backend", 1);
    // An unknown value is not an error. Without a bus it ends at the file store, just as an unset
    // one does.
    EXPECT_EQ(detectKeychainBackendKind(), KeychainBackendKind::file);
    ::unsetenv(kKeychainBackendSetting);
    EXPECT_EQ(makeKeychainBackend(KeychainBackendKind::file)->name(), "file");
}

// Each case builds a healthy store with one item, damages it, then runs all four operations
// through a new instance. Every operation must return the expected status, and the store and key
// must be byte for byte what they were after the damage.
TEST_F(FileKeychainBackendTest, UnusableStoreIsReportedAndLeftUntouched) {
    struct Case {
        const char* name;
        std::function<void(const FileKeychainBackend::Settings&)> damage;
        OSStatus expected;
    };
    // Returns a damage step that changes one byte counted from the end: 1 is the last byte, 20 the
    // twentieth from last. 0 would index past the end. The count is captured by value because the
    // returned step outlives this call.
    auto flipByte = [](std::size_t fromEnd) {
        return [fromEnd](const FileKeychainBackend::Settings& s) {
            auto content = readBytes(s.storeFile);
            // Flipping one bit always gives a different byte, whatever the random-looking content
            // held there.
            content[content.size() - fromEnd] ^= 0x01;
            writeFile(s.storeFile, content);
        };
    };
    // The status tells what failed. Content that does not decode gives errSecDecode, also with a
    // key of the right length but other bytes. A key that is missing or 31 bytes long gives
    // errSecAuthFailed, and a store path that is no file gives errSecIO.
    const Case cases[] = {
        {"garbage", [](const auto& s) { writeFile(s.storeFile, bytes("this is not a keychain store")); }, errSecDecode},
        {"empty file", [](const auto& s) { writeFile(s.storeFile, {}); }, errSecDecode},
        {"flipped cipher byte", flipByte(20), errSecDecode},
        {"flipped tag byte", flipByte(1), errSecDecode},
        {"truncated",
         [](const auto& s) {
             auto content = readBytes(s.storeFile);
             content.resize(content.size() / 2);
             writeFile(s.storeFile, content);
         },
         errSecDecode},
        {"other key", [](const auto& s) { writeFile(s.keyFile, KeychainBytes(32, 0x42)); }, errSecDecode},
        {"short key", [](const auto& s) { writeFile(s.keyFile, KeychainBytes(31, 0x42)); }, errSecAuthFailed},
        {"missing key", [](const auto& s) { fs::remove(s.keyFile); }, errSecAuthFailed},
        {"store is a directory",
         [](const auto& s) {
             fs::remove(s.storeFile);
             // The inner folder makes the directory non-empty, so a plain remove of the store path
             // would fail instead of clearing the way for a new file.
             fs::create_directories(s.storeFile / "inside");
         },
         errSecIO},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory for each case keeps the damage of one from reaching the next.
        TemporaryDirectory scratch;
        FileKeychainBackend::Settings s{.storeFile = scratch.path() / "store" / "items.zkc",
                                        .keyFile = scratch.path() / "key" / "keychain.key"};
        {
            // The inner scope ends this instance before the damage, so the later results come from
            // the files and not from anything it held.
            FileKeychainBackend healthy(s);
            ASSERT_EQ(healthy.add(item("alice", "one"), nullptr), errSecSuccess);
        }
        c.damage(s);
        // The state is recorded after the damage, since that is what must survive. Two cases have
        // nothing to read: the store that is a directory and the key that was removed.
        bool storeIsFile = fs::is_regular_file(s.storeFile);
        auto storeBefore = storeIsFile ? readBytes(s.storeFile) : KeychainBytes();
        auto keyExisted = fs::exists(s.keyFile);
        auto keyBefore = keyExisted ? readBytes(s.keyFile) : KeychainBytes();

        FileKeychainBackend backend(s);
        KeychainResult read;
        EXPECT_EQ(backend.copyMatching(find("alice"), &read), c.expected);
        // Adding must fail too, although bob is new: writing a fresh store over one that cannot be
        // read would lose the items in it.
        EXPECT_EQ(backend.add(item("bob", "two"), nullptr), c.expected);
        EXPECT_EQ(backend.update(find("alice"), {.data = bytes("three")}), c.expected);
        EXPECT_EQ(backend.deleteItems(find("alice")), c.expected);
        ASSERT_TRUE(platform::secCopyErrorMessageString(c.expected));

        EXPECT_EQ(fs::is_regular_file(s.storeFile), storeIsFile);
        if (storeIsFile) {
            EXPECT_EQ(readBytes(s.storeFile), storeBefore);
        }
        // In the missing key case this shows that none of the four calls made a new key.
        EXPECT_EQ(fs::exists(s.keyFile), keyExisted);
        if (keyExisted) {
            EXPECT_EQ(readBytes(s.keyFile), keyBefore);
        }
        // Counts direct entries only. In the directory case the store path itself counts as one
        // and the folder inside it is not seen, so the total is 2 there as well.
        std::size_t files = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(s.storeFile.parent_path())) ++files;
        EXPECT_EQ(files, 2u) << "store and lock file only";
    }
}

TEST_F(FileKeychainBackendTest, StoreWithoutKeyFileIsNotReplacedByANewKey) {
    {
        FileKeychainBackend backend(settings());
        ASSERT_EQ(backend.add(item("alice", "one"), nullptr), errSecSuccess);
    }
    // The key is kept in memory so that it can be put back after the refused write.
    auto key = readBytes(settings().keyFile);
    fs::remove(settings().keyFile);
    FileKeychainBackend backend(settings());
    // With a store present, a missing key is an error and not a first use. A new key could never
    // decrypt the items already stored.
    EXPECT_EQ(backend.add(item("bob", "two"), nullptr), errSecAuthFailed);
    EXPECT_FALSE(fs::exists(settings().keyFile));

    // With its key back, the store is whole.
    writeFile(settings().keyFile, key);
    KeychainResult read;
    // The same instance that refused the write now reads the item, so an earlier failure must not
    // be remembered.
    ASSERT_EQ(backend.copyMatching(find("alice"), &read), errSecSuccess);
    EXPECT_EQ(read.data, bytes("one"));
}

TEST_F(FileKeychainBackendTest, DeletedStoreStartsAgainWithTheExistingKey) {
    FileKeychainBackend backend(settings());
    ASSERT_EQ(backend.add(item("alice", "one"), nullptr), errSecSuccess);
    auto key = readBytes(settings().keyFile);
    // The reverse of the test above: a key without a store counts as an empty keychain, and the
    // next write reuses that key.
    fs::remove(settings().storeFile);
    ASSERT_EQ(backend.add(item("bob", "two"), nullptr), errSecSuccess);
    EXPECT_EQ(readBytes(settings().keyFile), key);
    KeychainResult read;
    // The same instance added alice, so this also shows that items are not served from memory once
    // the file is gone.
    EXPECT_EQ(backend.copyMatching(find("alice"), &read), errSecItemNotFound);
}

// Used as both user and group in the chown calls. It only has to differ from the user who runs the
// test, which is root in those cases.
constexpr uid_t kNobody = 65534;

// Each case plants a link or a foreign folder before first use. The write must fail with errSecIO,
// with nothing written through the link and no store file left anywhere.
TEST_F(FileKeychainBackendTest, FoldersAndFilesThatAreLinksOrAnotherUsersAreRefused) {
    struct Case {
        const char* name;
        std::function<void(const FileKeychainBackend::Settings&, const fs::path& elsewhere)> prepare;
        // Giving a folder to another user takes root, so these cases are passed over otherwise.
        bool needsRoot;
        // When only the key's place is refused, a read finds no store yet and reports a missing
        // item without needing the key.
        OSStatus read;  // with the store file's folder refused, reads fail too
    };
    const Case cases[] = {
        {"store folder is a link",
         [](const auto& s, const fs::path& elsewhere) {
             // Creates only the folder above, leaving the store folder's own name free for the
             // link.
             fs::create_directories(s.storeFile.parent_path().parent_path());
             fs::create_directory_symlink(elsewhere, s.storeFile.parent_path());
         },
         false, errSecIO},
        {"key file is a link",
         [](const auto& s, const fs::path& elsewhere) {
             fs::create_directories(s.keyFile.parent_path());
             // The link dangles, since nothing named key exists there. Creating the key through it
             // would leave a file in elsewhere, which the check below would see.
             fs::create_symlink(elsewhere / "key", s.keyFile);
         },
         false, errSecItemNotFound},
        // As another user who made the folder first, where the store would go.
        {"store folder belongs to another user",
         [](const auto& s, const fs::path&) {
             fs::create_directories(s.storeFile.parent_path());
             // Root may write in a folder of any owner, so the refusal has to come from the
             // backend's own check and not from the system.
             ASSERT_EQ(::chown(s.storeFile.parent_path().c_str(), kNobody, kNobody), 0);
             ::chmod(s.storeFile.parent_path().c_str(), 0777);
         },
         true, errSecIO},
        {"key folder belongs to another user",
         [](const auto& s, const fs::path&) {
             fs::create_directories(s.keyFile.parent_path());
             ASSERT_EQ(::chown(s.keyFile.parent_path().c_str(), kNobody, kNobody), 0);
         },
         true, errSecItemNotFound},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && ::geteuid() != 0) continue;
        TemporaryDirectory scratch;
        const FileKeychainBackend::Settings s{.storeFile = scratch.path() / "data" / "store" / "items.zkc",
                                              .keyFile = scratch.path() / "config" / "keychain.key"};
        const auto elsewhere = scratch.path() / "elsewhere";
        // The mode is set explicitly after creation because the umask affects it. A backend that
        // tightened the link's target to 0700 would then show up below.
        fs::create_directories(elsewhere);
        ::chmod(elsewhere.c_str(), 0755);
        c.prepare(s, elsewhere);

        FileKeychainBackend backend(s);
        KeychainResult read;
        EXPECT_EQ(backend.add(item("alice", "secret"), nullptr), errSecIO);
        EXPECT_EQ(backend.copyMatching(find("alice"), &read), c.read);
        EXPECT_TRUE(fs::is_empty(elsewhere)) << "nothing is written where a link points";
        EXPECT_EQ(modeOf(elsewhere), 0755u);
        // Covers the key cases above all: the store's own folder is usable there, but no store may
        // be written without its key. The iterator does not follow directory links by default.
        for (const auto& entry : fs::recursive_directory_iterator(scratch.path())) {
            EXPECT_NE(entry.path().filename(), "items.zkc") << entry.path();
        }
    }
}

// A folder with loose modes is repaired when it belongs to the user, whereas the foreign folders
// above are refused.
TEST_F(FileKeychainBackendTest, AFolderOfTheUsersOwnIsTightenedOnTheNextWrite) {
    fs::create_directories(settings().storeFile.parent_path());
    ::chmod(settings().storeFile.parent_path().c_str(), 0755);
    FileKeychainBackend backend(settings());
    ASSERT_EQ(backend.add(item("alice", "secret"), nullptr), errSecSuccess);
    EXPECT_EQ(modeOf(settings().storeFile.parent_path()), 0700u);
}

// Runs again as a user that the password database does not know, with no HOME and
// no XDG settings: there is no folder of the user's own, and nothing may be written
// to a shared one instead.
constexpr const char* kWithoutHomeChild = "ZELK_KEYCHAIN_TEST_WITHOUT_HOME";

// The test has two halves. The lower one, run as root, starts this same test in a child process,
// where the variable selects the upper half; it then counts the reports in the child's error
// output.
TEST(FileKeychainBackendWithoutHome, EveryCallFailsAndTheErrorIsReportedOnce) {
    if (std::getenv(kWithoutHomeChild)) {
        // The two path settings are cleared as well, since either would supply a place without any
        // home folder.
        for (const char* variable : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", FileKeychainBackend::kStoreFileSetting,
                                     FileKeychainBackend::kKeyFileSetting}) {
            ::unsetenv(variable);
        }
        EXPECT_FALSE(homeDirectory());
        const auto settings = FileKeychainBackend::defaultSettings();
        // Empty paths are how the settings say that there is no place. The backend is still
        // created, and its calls carry the error.
        EXPECT_TRUE(settings.storeFile.empty());
        EXPECT_TRUE(settings.keyFile.empty());
        auto backend = FileKeychainBackend::make();
        KeychainResult read;
        EXPECT_EQ(backend->add(item("alice", "secret"), nullptr), errSecNotAvailable);
        EXPECT_EQ(backend->copyMatching(find("alice"), &read), errSecNotAvailable);
        EXPECT_EQ(backend->update(find("alice"), {.data = bytes("other")}), errSecNotAvailable);
        EXPECT_EQ(backend->deleteItems(find("alice")), errSecNotAvailable);
        // The child stops here, so it neither reaches the root check nor starts a child of its
        // own.
        return;
    }
    if (::geteuid() != 0) GTEST_SKIP() << "starting a process as a user without a password entry needs root";
    const auto result = testsupport::runCurrentTestWithoutPasswordEntry(kWithoutHomeChild);
    std::size_t reports = 0;
    // Each search resumes one character after the last hit, so every occurrence is counted once.
    for (auto at = result.error.find("no place for the keychain"); at != std::string::npos;
         at = result.error.find("no place for the keychain", at + 1)) {
        ++reports;
    }
    // Four calls fail in the child but share one report. A count of 0 fails too, so a child that
    // never ran cannot pass unnoticed.
    EXPECT_EQ(reports, 1u) << result.error;
}

}  // namespace
}  // namespace zelk::platform::testing
