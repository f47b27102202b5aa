#pragma once

// What the galleries over a real encrypted store start with.

#include <QApplication>

#include <stdlib.h>

#include <memory>
#include <string>

#include "ZelkAppCore/database/DBHelper.h"
#include "ZelkVPN/base/AppBundle.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/dispatch/qt/MainQueuePump.h"
#include "tests/support/TestSupport.h"

namespace zelk::app::gallery {

/// A home of the gallery's own (its data and settings), the application's bundle, the
/// Qt application with the main queue pumped, and an open store of OpenVPN-over-UDP servers.
class StoreGallery {
public:
    StoreGallery(int& argc, char** argv, const std::string& name)
        : home(name), prepared_(prepare(home)), application(argc, argv), db(openStore()) {}

    testsupport::TemporaryDirectory home;

private:
    static bool prepare(const testsupport::TemporaryDirectory& home) {
        ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
        platform::Bundle::setMain(makeApplicationBundle());
        platform::UserDefaults::setStandard(
            std::make_shared<platform::UserDefaults>("gallery", home.path() / "config"));
        return true;
    }
    static core::DBHelper::Ptr openStore() {
        auto store =
            std::make_shared<core::DBHelper>(std::vector<std::string>{"openvpn_udp"},
                                             "5c1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f5");
        store->initiliazeRealm();
        return store;
    }
    bool prepared_;

public:
    QApplication application;
    platform::MainQueuePump pump;
    core::DBHelper::Ptr db;
};

}  // namespace zelk::app::gallery
