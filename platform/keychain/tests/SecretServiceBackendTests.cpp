// What only the Secret Service backend does: being chosen where it keeps the user's
// items, and a locked keyring.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/keychain/FileKeychainBackend.h"
#include "platform/keychain/SecretServiceKeychainBackend.h"
#include "platform/keychain/tests/KeychainTestSupport.h"

namespace zelk::platform::testing {
namespace {

KeychainBytes bytes(std::string_view text) { return KeychainBytes(text.begin(), text.end()); }

class SecretServiceBackendTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto reason = secretServiceSkipReason()) GTEST_SKIP() << "Secret Service not available: " << *reason;
        backend = SecretServiceKeychainBackend::make();
    }
    void TearDown() override {
        if (backend) removeAllItems(*backend);
    }
    KeychainBackend::Ptr backend;
};

// The backend that holds the user's items keeps them; with none, the Secret Service
// is chosen only where it keeps an item for real.
TEST_F(SecretServiceBackendTest, ChosenWhereTheUsersItemsAreElseWhereARoundTripWorks) {
    ::unsetenv(kKeychainBackendSetting);
    const auto fileStore = FileKeychainBackend::defaultSettings().storeFile;
    KeychainQuery ours{.itemClass = ItemClass::genericPassword};
    ours.attributes.account = "alice";
    ours.attributes.data = bytes("one");
    struct Case {
        std::string name;
        bool itemInSecretService;
        bool fileStore;
        bool locked;
        KeychainBackendKind expected;
    };
    const std::vector<Case> cases{
        {"nothing anywhere", false, false, false, KeychainBackendKind::secretService},
        {"a locked keyring that cannot be asked to open", false, false, true, KeychainBackendKind::file},
        {"the user's items in a locked keyring", true, false, true, KeychainBackendKind::secretService},
        {"the user's items in the file store", false, true, false, KeychainBackendKind::file},
        {"items in both", true, true, false, KeychainBackendKind::secretService},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.itemInSecretService) {
            ASSERT_EQ(backend->add(ours, nullptr), errSecSuccess);
        }
        if (c.fileStore) {
            ASSERT_EQ(FileKeychainBackend::make()->add(ours, nullptr), errSecSuccess);
        }
        if (c.locked) {
            ASSERT_TRUE(lockDefaultCollection());
        }

        const auto choice = chooseKeychainBackend();
        EXPECT_EQ(choice.kind, c.expected) << choice.reason;
        EXPECT_FALSE(choice.reason.empty());

        if (c.locked) {
            ASSERT_TRUE(restartKeyringDaemon());
        }
        // The check leaves no item behind.
        KeychainQuery probes{.itemClass = ItemClass::genericPassword};
        probes.attributes.service = kKeychainProbeService;
        EXPECT_EQ(backend->copyMatching(probes, nullptr), errSecItemNotFound);
        removeAllItems(*backend);
        std::filesystem::remove(fileStore);
    }

    ::setenv(kKeychainBackendSetting, "file", 1);
    EXPECT_EQ(detectKeychainBackendKind(), KeychainBackendKind::file);
    ::unsetenv(kKeychainBackendSetting);
    EXPECT_EQ(makeKeychainBackend(KeychainBackendKind::secretService)->name(), "secret-service");
}

// The application does not link libsecret: the store loads it when the service is first
// looked for. A program linked like it keeps an item in the session's keyring.
TEST_F(SecretServiceBackendTest, AProgramThatLoadsTheLibraryOnFirstUseKeepsAnItem) {
    ::unsetenv(kKeychainBackendSetting);
    std::FILE* program = ::popen(ZELK_SECRET_SERVICE_ROUND_TRIP, "r");
    ASSERT_TRUE(program);
    std::string output;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, program)) output += buffer;
    EXPECT_EQ(::pclose(program), 0);
    EXPECT_EQ(output, "stored and read\n");
}

TEST_F(SecretServiceBackendTest, LockedKeyringRefusesReadsThatMayNotAsk) {
    KeychainQuery item{.itemClass = ItemClass::genericPassword};
    item.attributes.account = "alice";
    item.attributes.data = bytes("one");
    ASSERT_EQ(backend->add(item, nullptr), errSecSuccess);

    ASSERT_TRUE(lockDefaultCollection());
    KeychainQuery query{.itemClass = ItemClass::genericPassword, .returnData = true, .failIfInteractionNeeded = true};
    query.attributes.account = "alice";
    KeychainResult read;
    EXPECT_EQ(backend->copyMatching(query, &read), errSecInteractionNotAllowed);
    item.attributes.account = "bob";
    item.failIfInteractionNeeded = true;
    EXPECT_EQ(backend->add(item, nullptr), errSecInteractionNotAllowed);

    // The items are kept by the keyring: a restarted, unlocked daemon still has them.
    ASSERT_TRUE(restartKeyringDaemon());
    ASSERT_EQ(backend->copyMatching(query, &read), errSecSuccess);
    EXPECT_EQ(read.data, bytes("one"));
}

}  // namespace
}  // namespace zelk::platform::testing
