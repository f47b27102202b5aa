// Stores a signed-in user in the application's own store and keychain, as the
// application finds them in the caller's home (XDG folders):
//   zelkvpn-seed-signed-in-user
// For the screen tests of the installed application that need someone signed in.
#include <cstdio>
#include <exception>

#include "ZelkAppCore/database/DBHelper.h"
#include "ZelkVPN/base/AppBundle.h"
#include "ZelkVPN/base/SharedServices.h"
#include "platform/dispatch/DispatchQueue.h"
#include "tests/fixtures/CoreTestParts.h"

int main() {
    using namespace zelk;
    try {
        platform::Bundle::setMain(app::makeApplicationBundle());
        app::SharedServices services;
        const auto& db = services.dbHelper();
        if (!db->initiliazeRealm()) {
            std::fprintf(stderr, "cannot open the application's store\n");
            return 1;
        }
        testing::storeSignedInUser(*db, *services.keychain(), 4207, "ann", "svc-ann", "svc-ann-password");
        platform::RunLoop::drain();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "seeding failed: %s\n", error.what());
        return 1;
    }
    return 0;
}
