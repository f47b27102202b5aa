// What only the Secret Service binary checks: reads of a locked keyring.

#include <gtest/gtest.h>

#include "ZelkKeychain/tests/ZelkKeychainTestSupport.h"

namespace zelk::keychain::testing {
namespace {

// Saves a password, locks the default collection and expects the read to fail as `unknown` instead
// of reporting a missing item, then restarts the daemon and reads the same password back.
class ZelkKeychainLockedKeyringTest : public ZelkKeychainTest {};

TEST_P(ZelkKeychainLockedKeyringTest, LockedKeyringMakesReadsFailWithUnknown) {
    store->setPassword("pw", KeychainType::password, "alice", "appLogin");
    ASSERT_TRUE(platform::testing::lockDefaultCollection());
    LogWatch watch;
    EXPECT_EQ(keychainErrorOf([&] { store->getPassword(KeychainType::password, "alice", "appLogin"); }),
              KeychainError::unknown);
    // -25308 is the status for interaction not allowed; the thrown error doesn't carry it, so only
    // the log tells a locked keyring from other failures.
    EXPECT_TRUE(contains(watch.added(), "Unknown with osstatus: -25308"));
    ASSERT_TRUE(platform::testing::restartKeyringDaemon());
    EXPECT_EQ(store->getPassword(KeychainType::password, "alice", "appLogin"), "pw");
}

INSTANTIATE_TEST_SUITE_P(Backends, ZelkKeychainLockedKeyringTest,
                         ::testing::Values(platform::KeychainBackendKind::secretService),
                         platform::testing::backendParamName);

}  // namespace
}  // namespace zelk::keychain::testing
