// Seeds the application's store and keychain, where the application finds them with the
// environment it is given (XDG folders, ZELK_KEYCHAIN_BACKEND), with a signed-in user:
//   zelkvpn-seed-signed-in-user USER-NAME
#include <chrono>
#include <cstdio>
#include <exception>
#include <stdexcept>

#include "ZelkAppCore/api/UserAuthDataProvider.h"
#include "ZelkAppCore/database/DBHelper.h"
#include "ZelkVPN/base/AppBundle.h"
#include "ZelkVPN/base/SharedServices.h"
#include "platform/bundle/Bundle.h"
#include "platform/dispatch/DispatchQueue.h"
#include "tests/fixtures/CoreTestParts.h"

using namespace zelk;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s USER-NAME\n", argv[0]);
        return 2;
    }
    try {
        platform::Bundle::setMain(app::makeApplicationBundle());
        app::SharedServices services;
        const auto& db = services.dbHelper();
        if (!db->initiliazeRealm()) throw std::runtime_error("cannot open the application's store");
        testing::storeSignedInUser(*db, *services.keychain(), 42, argv[1], "vpn-seeded", "vpn-seeded-secret");
        services.userAuthDataProvider()->setUserAuthData(
            {.token = "seeded-token",
             .renewToken = "seeded-renew-token",
             .expiresAt = std::chrono::system_clock::now() + std::chrono::hours(24 * 365)});
        platform::RunLoop::drain();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "seeding failed: %s\n", error.what());
        return 1;
    }
    return 0;
}
