#pragma once

#include <memory>

#include "ZelkVPN/sidebar/SidebarDataProvider.h"

namespace zelk::app::testing {

/// A sidebar's provider that reaches nothing of the application: no store, no state
/// manager, no server list, no notifications. Its sidebar stays empty.
inline std::shared_ptr<SidebarDataProvider> detachedSidebarDataProvider() {
    SidebarServices services;
    services.dbHelper = [] { return core::DBHelper::Ptr(); };
    return std::make_shared<SidebarDataProvider>(nullptr, nullptr, nullptr, nullptr, std::move(services));
}

}  // namespace zelk::app::testing
