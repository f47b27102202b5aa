// Runs the tunnel configuration tests with the encrypted file keychain and no session bus.

#include "ZelkAppCore/connection/tests/TunnelConfigTestSupport.h"
#include "platform/keychain/tests/KeychainTestSupport.h"

namespace zelk::platform::testing {
std::vector<KeychainBackendKind> testedBackendKinds() { return {KeychainBackendKind::file}; }
}  // namespace zelk::platform::testing

int main(int argc, char** argv) {
    ::testing::AddGlobalTestEnvironment(new zelk::core::testing::TunnelConfigEnvironment);
    return zelk::platform::testing::runWithoutSessionBus(argc, argv);
}
