#pragma once

// What the galleries of the application's screens start with.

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

/// A home of the gallery's own (its data and settings, the standard defaults there), the
/// application's bundle, and the Qt application with the main queue pumped.
class AppGallery {
public:
    AppGallery(int& argc, char** argv, const std::string& name)
        : home(name), defaults(prepare(home)), application(argc, argv) {}

    testsupport::TemporaryDirectory home;
    platform::UserDefaults::Ptr defaults;
    QApplication application;
    platform::MainQueuePump pump;

private:
    static platform::UserDefaults::Ptr prepare(const testsupport::TemporaryDirectory& home) {
        ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
        platform::Bundle::setMain(makeApplicationBundle());
        auto made = std::make_shared<platform::UserDefaults>("gallery", home.path() / "config");
        platform::UserDefaults::setStandard(made);
        return made;
    }
};

/// The same with an open store of OpenVPN-over-UDP servers.
class StoreGallery : public AppGallery {
public:
    StoreGallery(int& argc, char** argv, const std::string& name) : AppGallery(argc, argv, name), db(openStore()) {}

    core::DBHelper::Ptr db;

private:
    static core::DBHelper::Ptr openStore() {
        auto store =
            std::make_shared<core::DBHelper>(std::vector<std::string>{"openvpn_udp"},
                                             "5c1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f5");
        store->initiliazeRealm();
        return store;
    }
};

}  // namespace zelk::app::gallery
