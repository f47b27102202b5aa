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

/// Evaluates the auto-connect rules again when the network comes back or changes
/// its kind, and re-publishes the application state once per outage. One per process.
class AutoConnectUpdaterOnNetworkStatusChange final
    : public std::enable_shared_from_this<AutoConnectUpdaterOnNetworkStatusChange> {
public:
    /// `networkObserver` is the updater's own notifier, shared with nobody.
    AutoConnectUpdaterOnNetworkStatusChange(core::AutoConnectRulesManager::Ptr autoConnectManager,
                                            core::ReachabilityNotifying::Ptr networkObserver,
                                            core::AppStateManager::Ptr appStateManager,
                                            core::LoggerDescriber::Ptr logger);
    /// Registers the reachable and unreachable handlers, then starts the notifier; a
    /// failure to start is logged and leaves the handlers registered.
    void startObserving();

    const core::AutoConnectRulesManager::Ptr autoConnectManager;
    const core::ReachabilityNotifying::Ptr networkObserver;
    const core::AppStateManager::Ptr appStateManager;

private:
    void networkBecameReachable();
    void networkBecameUnreachable();

    core::LoggerDescriber::Ptr logger_;
    // Touched only by the two handlers, which the notifier delivers one at a time.
    bool previouslyUnreachable_ = false;
    core::ConnectionType previousConnectionType_ = core::ConnectionType::none;
};

}  // namespace zelk::app
