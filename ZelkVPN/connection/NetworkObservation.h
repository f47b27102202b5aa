#pragma once

#include <memory>
#include <optional>
#include <string>

#include "ZelkAppCore/api/LoggerDescriber.h"
#include "ZelkAppCore/api/ReachabilityNotifying.h"
#include "ZelkAppCore/connection/AppStateManager.h"
#include "ZelkAppCore/connection/AutoConnectRulesManager.h"
#include "ZelkVPN/connection/NetworkMonitorWrapper.h"
#include "ZelkVPN/connection/WiFiSSIDObserver.h"

namespace zelk::app {

/// Evaluates the auto-connect rules again when the network changes.
class AutoConnectUpdaterOnNetworkStatusChange final {
public:
    AutoConnectUpdaterOnNetworkStatusChange(core::AutoConnectRulesManager::Ptr autoConnectRulesManager,
                                            core::ReachabilityNotifying::Ptr reachabilityNotifier,
                                            core::AppStateManager::Ptr appStateManager,
                                            core::LoggerDescriber::Ptr logger);
    /// Starts the notifier; a failure to start is logged.
    void startObserving();

private:
    core::AutoConnectRulesManager::Ptr autoConnectRulesManager_;
    core::ReachabilityNotifying::Ptr reachabilityNotifier_;
    core::AppStateManager::Ptr appStateManager_;
    core::LoggerDescriber::Ptr logger_;
};

}  // namespace zelk::app
