// Runs the configuration provider's tests against a private gnome-keyring under dbus-run-session.

#include "ZelkAppCore/connection/tests/TunnelConfigTestSupport.h"
#include "platform/keychain/tests/KeychainTestSupport.h"

namespace zelk::platform::testing {
std::vector<KeychainBackendKind> testedBackendKinds() { return {KeychainBackendKind::secretService}; }
}  // namespace zelk::platform::testing

int main(int argc, char** argv) {
    ::testing::AddGlobalTestEnvironment(new zelk::core::testing::TunnelConfigEnvironment);
    return zelk::platform::testing::runWithPrivateKeyring(argc, argv);
}
