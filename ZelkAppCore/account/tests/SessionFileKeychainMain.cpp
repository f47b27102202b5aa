// Runs the session tests with the encrypted file keychain and no session bus.

#include "platform/keychain/tests/KeychainTestSupport.h"

namespace zelk::platform::testing {
std::vector<KeychainBackendKind> testedBackendKinds() { return {KeychainBackendKind::file}; }
}  // namespace zelk::platform::testing

int main(int argc, char** argv) { return zelk::platform::testing::runWithoutSessionBus(argc, argv); }
