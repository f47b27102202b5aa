#include "ZelkVPN/connection/AutoConnectAdjuster.h"

namespace zelk::app {

AutoConnectAdjuster::AutoConnectAdjuster(core::AutoConnectRulesManager::Ptr autoConnectRulesManager_,
                                         std::shared_ptr<core::WiFiNameProvider> wifiNameProvider_,
                                         core::ReachabilityNotifying::Ptr reachabilityNotifying_,
                                         core::DBHelper::Ptr dbHelper_)
    : autoConnectRulesManager(std::move(autoConnectRulesManager_)),
      wifiNameProvider(std::move(wifiNameProvider_)),
      reachabilityNotifying(std::move(reachabilityNotifying_)),
      dbHelper(std::move(dbHelper_)) {}

}  // namespace zelk::app
