// Runs the keychain store tests against a private gnome-keyring under dbus-run-session.

#include "ZelkKeychain/tests/ZelkKeychainTestSupport.h"
#include "platform/keychain/tests/KeychainTestSupport.h"

namespace zelk::platform::testing {
std::vector<KeychainBackendKind> testedBackendKinds() { return {KeychainBackendKind::secretService}; }
}  // namespace zelk::platform::testing

int main(int argc, char** argv) {
    using namespace zelk::keychain::testing;
    return zelk::platform::testing::runWithPrivateKeyring(argc, argv, prepareKeychainTests, finishKeychainTests);
}
