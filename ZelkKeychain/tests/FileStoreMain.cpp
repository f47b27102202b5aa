// Runs the keychain store tests against the encrypted file store, with no session bus.

#include "ZelkKeychain/tests/ZelkKeychainTestSupport.h"
#include "platform/keychain/tests/KeychainTestSupport.h"

namespace zelk::platform::testing {
std::vector<KeychainBackendKind> testedBackendKinds() { return {KeychainBackendKind::file}; }
}  // namespace zelk::platform::testing

int main(int argc, char** argv) {
    using namespace zelk::keychain::testing;
    return zelk::platform::testing::runWithoutSessionBus(argc, argv, prepareKeychainTests, finishKeychainTests);
}
