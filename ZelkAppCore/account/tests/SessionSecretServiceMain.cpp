// Runs the session tests against a private gnome-keyring under dbus-run-session.

#include "platform/keychain/tests/KeychainTestSupport.h"

namespace zelk::platform::testing {
std::vector<KeychainBackendKind> testedBackendKinds() { return {KeychainBackendKind::secretService}; }
}  // namespace zelk::platform::testing

int main(int argc, char** argv) { return zelk::platform::testing::runWithPrivateKeyring(argc, argv); }
