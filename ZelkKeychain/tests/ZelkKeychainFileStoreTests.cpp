// What only the unit binary checks: the values of the framework, and a file
// store that cannot be read.

#include <gtest/gtest.h>

#include "ZelkKeychain/tests/ZelkKeychainTestSupport.h"

namespace zelk::keychain::testing {
namespace {

// Checks fixed values first, then failure on a damaged store. The plain tests compare kind names
// and bundle identities with literals; the parameterised one saves an item, overwrites the file
// behind the store, and expects a read and two writes to fail without changing that file.
TEST(KeychainTypeTest, RawValuesAreExactAndCaseSensitive) {
    EXPECT_EQ(rawValue(KeychainType::password), "Password");
    EXPECT_EQ(rawValue(KeychainType::configData), "ConfigData");
    EXPECT_EQ(keychainType("Password"), KeychainType::password);
    EXPECT_EQ(keychainType("ConfigData"), KeychainType::configData);
    // The match is on the whole string, so neither different case, nor an empty string, nor a
    // trailing space finds a kind.
    for (const char* other : {"password", "configData", "", "Password "}) EXPECT_EQ(keychainType(other), std::nullopt);
}

TEST(ZelkKeychainBundleTest, ServiceIsTheMainBundleAndTheFrameworkHasItsOwnBundle) {
    EXPECT_EQ(ZelkKeychain::serviceName(), testing::kMainBundleIdentifier);
    EXPECT_EQ(bundle()->bundleIdentifier(), "com.zelkvpn.ZelkKeychain");
    EXPECT_EQ(bundle()->name(), "ZelkKeychain");
    EXPECT_EQ(ZelkKeychain::logger()->bundle(), bundle());
}

class ZelkKeychainFileStoreTest : public ZelkKeychainTest {};

TEST_P(ZelkKeychainFileStoreTest, UnusableFileStoreFailsEveryOperationWithAStatus) {
    store->setPassword("pw", KeychainType::password, "alice", "appLogin");
    auto storeFile = directory->path() / "data" / "keychain" / "items.zkc";
    // The item is saved first, so a valid store is what gets replaced and the later failures come
    // from the unreadable content.
    testsupport::writeFile(storeFile, "damaged");

    LogWatch watch;
    // A read hides the status behind `unknown`, which is why the number is looked for in the log
    // below; the writes throw the status itself.
    EXPECT_EQ(keychainErrorOf([&] { store->getPassword(KeychainType::password, "alice", "appLogin"); }),
              KeychainError::unknown);
    EXPECT_EQ(statusErrorOf([&] { store->setPassword("new", KeychainType::password, "alice", "appLogin"); })->code(),
              platform::errSecDecode);
    EXPECT_EQ(statusErrorOf([&] { store->setOrUpdateConfig(bytes("c"), "alice"); })->code(), platform::errSecDecode);
    auto logged = watch.added();
    EXPECT_TRUE(contains(logged, "Unknown with osstatus: -26275")) << logged;
    EXPECT_TRUE(contains(logged, "damaged or was encrypted with another key")) << logged;
    // A failed write must leave the file as it was: starting a new store over it would discard
    // whatever it held.
    EXPECT_EQ(testsupport::readFile(storeFile), "damaged");
}

INSTANTIATE_TEST_SUITE_P(Backends, ZelkKeychainFileStoreTest, ::testing::Values(platform::KeychainBackendKind::file),
                         platform::testing::backendParamName);

}  // namespace
}  // namespace zelk::keychain::testing
