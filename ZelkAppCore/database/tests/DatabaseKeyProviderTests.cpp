// The store's key in the keychain store, over a real keychain: the encrypted file
// store, or a private gnome-keyring.

#include <gtest/gtest.h>

#include <filesystem>

#include "ZelkAppCore/database/DatabaseKeyProvider.h"
#include "ZelkAppCore/database/tests/RecordingLogger.h"
#include "ZelkKeychain/tests/ZelkKeychainTestSupport.h"

namespace zelk::core::testing {
namespace {

using keychain::KeychainType;
using keychain::ZelkKeychain;
using keychain::testing::kGroup;
using keychain::testing::LogWatch;
using platform::KeychainBackendKind;

const std::string kDeviceKey = "de71ce0de71ce0de71ce0de71ce0de71ce0de71ce0de71ce0de71ce0de71ce00";

// Runs each test once per tested keychain backend. `store` and `backend` reach the same items, so
// a key made through one is found through the other.
class DatabaseKeyProviderTest : public keychain::testing::ZelkKeychainTest {
protected:
    DatabaseKey keyFrom(keychain::KeychainPasswordManaging::Ptr keychain) const {
        return DatabaseKeyProvider(std::move(keychain), kDeviceKey, logger).databaseKey();
    }
    // Puts a new ZelkKeychain over the given backend, which serves both to imitate another start
    // and to slip in a failing backend.
    DatabaseKey keyFrom(platform::KeychainBackend::Ptr over) const {
        return keyFrom(std::make_shared<ZelkKeychain>(std::nullopt, kGroup, std::move(over)));
    }
    /// The item's text as the keychain holds it, or none.
    std::optional<std::string> storedKey() const {
        // An exception counts as no item, so an item that cannot be read looks the same as a
        // missing one. Call this only while `store` is readable.
        try {
            return store->getPassword(KeychainType::password, DatabaseKeyProvider::userName,
                                      DatabaseKeyProvider::service);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    // Checks the fallback: the device key itself, with no previous key and not marked
    // authoritative, which sets it apart from a key held in the keychain.
    static void expectStandIn(const DatabaseKey& key) {
        EXPECT_EQ(key.text, kDeviceKey);
        EXPECT_EQ(key.previous, std::nullopt);
        EXPECT_FALSE(key.authoritative);
    }

    std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
};

TEST_P(DatabaseKeyProviderTest, AKeyIsMadeOnceKeptInTheKeychainAndNeverLogged) {
    const auto first = keyFrom(store);
    EXPECT_TRUE(DatabaseKeyProvider::isWellFormed(first.text)) << "64 lower-case hexadecimal digits";
    EXPECT_NE(first.text, kDeviceKey);
    // A newly made key names the device key as the one before it.
    EXPECT_EQ(first.previous, kDeviceKey);
    EXPECT_TRUE(first.authoritative);
    EXPECT_EQ(storedKey(), first.text);

    // The next start, with a keychain store of its own, finds the same key.
    EXPECT_EQ(keyFrom(backend).text, first.text);
    // Two providers have run by now, so a single line shows that the second read the key and made
    // none.
    EXPECT_EQ(logger->count("info", "Database key: made a new key"), 1);
    EXPECT_FALSE(logger->mentions(first.text));
    EXPECT_EQ(LogWatch::text().find(first.text), std::string::npos) << "nor in the keychain's own log";
    EXPECT_NE(DatabaseKeyProvider::makeKey(), DatabaseKeyProvider::makeKey());
}

TEST_P(DatabaseKeyProviderTest, AKeychainThatCannotGiveOrKeepAKeyGetsNoNewOneAndTheDeviceKeyStandsIn) {
    struct Case {
        const char* name;
        std::optional<platform::OSStatus> readFailure;
        std::optional<platform::OSStatus> writeFailure;
        bool keyStored;
    };
    // An empty status lets that operation through to the real backend, so the last case reads
    // normally, finds nothing and fails only when it stores.
    const Case cases[] = {
        {"no keychain to reach", platform::errSecNotAvailable, platform::errSecNotAvailable, false},
        {"a key that cannot be read", platform::errSecIO, std::nullopt, true},
        {"no key, and none can be kept", std::nullopt, platform::errSecIO, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The second case leaves a readable key behind; without this the third would find it and
        // have nothing to make.
        platform::testing::removeAllItems(*backend);
        // The key is made through the working store, so the failing backend hides an item that
        // does exist.
        if (c.keyStored) keyFrom(store);
        const auto before = storedKey();
        auto failing = std::make_shared<platform::testing::FailingBackend>(backend, c.readFailure, c.writeFailure);
        expectStandIn(keyFrom(failing));
        // The case without a read failure is left out, because it has to attempt a write for that
        // write to fail.
        if (c.readFailure) {
            EXPECT_EQ(failing->changes, 0) << "no new key is made";
        }
        EXPECT_EQ(storedKey(), before);
    }
    // One error for each of the three cases; preparing the stored key adds none.
    EXPECT_EQ(logger->count("error", "Database key: "), 3);
}

TEST_P(DatabaseKeyProviderTest, AKeyOfAnotherFormIsNeitherUsedNorReplaced) {
    // This item can be read but is not 64 lower-case hexadecimal digits, so it fails on its form
    // alone.
    store->setPassword("not a key", KeychainType::password, DatabaseKeyProvider::userName,
                       DatabaseKeyProvider::service);
    expectStandIn(keyFrom(store));
    EXPECT_EQ(storedKey(), "not a key");
}

TEST_P(DatabaseKeyProviderTest, AKeyThatIsThereButCannotBeReadNowIsNotReplaced) {
    const auto made = keyFrom(store);
    // The file store without its own key file; the keyring locked.
    const auto keyFile = directory->path() / "config" / "keychain.key";
    const auto keptAside = directory->path() / "keychain.key.aside";
    // Each backend is made unreadable in a way that can be undone: the key file is moved aside
    // with its content intact, or the collection is locked.
    if (GetParam() == KeychainBackendKind::file) {
        std::filesystem::rename(keyFile, keptAside);
    } else {
        ASSERT_TRUE(platform::testing::lockDefaultCollection());
    }
    // A provider that took unreadable for absent could store a new key here, and the last
    // comparison would then find another text.
    expectStandIn(keyFrom(store));
    if (GetParam() == KeychainBackendKind::file) {
        std::filesystem::rename(keptAside, keyFile);
    } else {
        ASSERT_TRUE(platform::testing::restartKeyringDaemon());
    }
    EXPECT_EQ(keyFrom(store).text, made.text);
}

INSTANTIATE_TEST_SUITE_P(Keychain, DatabaseKeyProviderTest,
                         ::testing::ValuesIn(platform::testing::testedBackendKinds()),
                         platform::testing::backendParamName);

}  // namespace
}  // namespace zelk::core::testing
