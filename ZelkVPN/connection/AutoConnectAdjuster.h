#pragma once

#include <memory>

#include "ZelkAppCore/api/ReachabilityNotifying.h"
#include "ZelkAppCore/connection/AutoConnectRulesManager.h"
#include "ZelkAppCore/connection/WiFiNameProvider.h"
#include "ZelkAppCore/database/DBHelper.h"

namespace zelk::app {

/// The adjuster of trusted networks and auto-connect exceptions that the
/// toolbar and the menus use.
class AutoConnectAdjuster {
public:
    AutoConnectAdjuster(core::AutoConnectRulesManager::Ptr autoConnectRulesManager,
                        std::shared_ptr<core::WiFiNameProvider> wifiNameProvider,
                        core::ReachabilityNotifying::Ptr reachabilityNotifying, core::DBHelper::Ptr dbHelper);

    const core::AutoConnectRulesManager::Ptr autoConnectRulesManager;
    const std::shared_ptr<core::WiFiNameProvider> wifiNameProvider;
    const core::ReachabilityNotifying::Ptr reachabilityNotifying;
    const core::DBHelper::Ptr dbHelper;
};

}  // namespace zelk::app
