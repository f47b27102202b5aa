// What only the Secret Service backend does: being chosen where the service runs,
// and a locked keyring.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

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

TEST_F(SecretServiceBackendTest, ChosenWhereTheServiceRunsUnlessTheSettingSaysFile) {
    ::unsetenv(kKeychainBackendSetting);
    EXPECT_TRUE(secretServiceReachable());
    EXPECT_EQ(detectKeychainBackendKind(), KeychainBackendKind::secretService);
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
