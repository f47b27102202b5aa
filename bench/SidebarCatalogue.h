#pragma once

// The sidebar's surroundings for the benchmarks: the generated catalogue stored
// through the store, the application's bundle and settings in a folder of their
// own, the sidebar's services over that store and one main-window sidebar's
// provider. Make it after the Qt application.

#include <stdlib.h>

#include <cstddef>
#include <memory>

#include "BenchSupport.h"
#include "StoredCatalogue.h"
#include "ZelkAppCore/connection/AppStateManager.h"
#include "ZelkAppCore/database/ApplicationSupport.h"
#include "ZelkVPN/base/AppBundle.h"
#include "ZelkVPN/sidebar/FavoriteServers.h"
#include "ZelkVPN/sidebar/SidebarDataProvider.h"
#include "ZelkVPN/sidebar/SidebarRecents.h"
#include "platform/bundle/Bundle.h"
#include "platform/defaults/UserDefaults.h"
#include "tests/support/TestSupport.h"

namespace zelk::bench {

struct SidebarCatalogue {
    /// `count` servers stored; the settings live under the domain `defaultsDomain`.
    SidebarCatalogue(std::size_t count, const char* defaultsDomain) {
        ::setenv("XDG_CACHE_HOME", (folder / "cache").c_str(), 1);
        ::setenv("ZELK_RESOURCE_DIR", ZELK_BENCH_APP_RESOURCES, 1);
        core::setApplicationSupportDirectoryOverride(folder / "data");
        platform::Bundle::setMain(app::makeApplicationBundle());
        platform::UserDefaults::setStandard(
            std::make_shared<platform::UserDefaults>(defaultsDomain, folder / "config"));
        db = std::make_shared<core::DBHelper>(kCatalogueProtocols, kStoreKey);
        db->initiliazeRealm();
        storeGeneratedCatalogue(*db, count);
        // The state manager over no back end: the rows read the state, nothing connects.
        manager = core::AppStateManager::make(std::make_shared<core::ConnectionHandler>(
            nullptr, nullptr, std::make_shared<core::VPNConfigProvider>(nullptr, nullptr, nullptr, nullptr),
            core::UserSession::make(nullptr, nullptr, db, nullptr), db));

        services.dbHelper = [this] { return db; };
        services.appStateManager = [this] { return manager; };
        services.connect = [](const core::ConnectionTarget&, app::ConnectSource) {};
        services.eventHandlers = [] { return std::vector<app::AnalyticsTrackable::Ptr>{}; };
        services.notificationCenter = std::make_shared<platform::NotificationCenter>();
        const auto place = app::ComponentContainmentType::mainWindow;
        resolver = std::make_shared<app::SidebarConnectionInteractionResolver>(place);
        sidebar = std::make_shared<app::SidebarDataProvider>(
            std::make_shared<app::FavoriteServersHelper>(place, services),
            std::make_shared<app::RecentsProvider>(place, services),
            std::make_shared<app::PresetsProvider>(app::PresetsProvider{place, db, nullptr}), resolver, services);
    }
    ~SidebarCatalogue() {
        sidebar.reset();
        manager.reset();
        db.reset();
        platform::UserDefaults::setStandard(nullptr);
        platform::Bundle::setMain(nullptr);
    }
    SidebarCatalogue(const SidebarCatalogue&) = delete;
    SidebarCatalogue& operator=(const SidebarCatalogue&) = delete;

    testsupport::TemporaryDirectory folder{"zelk-bench-sidebar"};
    std::shared_ptr<core::DBHelper> db;
    core::AppStateManager::Ptr manager;
    app::SidebarServices services;
    std::shared_ptr<app::SidebarConnectionInteractionResolver> resolver;
    std::shared_ptr<app::SidebarDataProvider> sidebar;
};

}  // namespace zelk::bench
