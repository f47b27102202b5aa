#pragma once

#include <functional>
#include <memory>

#include "ZelkAppCore/account/UserSession.h"
#include "ZelkAppCore/api/LoggerDescriber.h"
#include "ZelkAppCore/api/ReachabilityNotifying.h"
#include "ZelkAppCore/connection/AppStateManager.h"
#include "ZelkAppCore/connection/AutoConnectRulesManager.h"
#include "ZelkAppCore/connection/WiFiNameProvider.h"
#include "ZelkAppCore/database/DBHelper.h"
#include "ZelkVPN/connection/ConnectionControlling.h"

namespace zelk::app {

class ConnectHelper;

/// Where the auto-connect operations find the application's services. Unset
/// providers read `SharedServices::shared()`; tests and other roots set their own.
struct AutoConnectServices {
    std::function<core::DBHelper::Ptr()> dbHelper;
    /// The two branches of an evaluation.
    std::function<ConnectionControlling::Ptr()> connectionControl;
    /// The connect entry of `connectToResolvedTarget`.
    std::function<std::shared_ptr<ConnectHelper>()> connectHelper;
    std::function<core::AppStateManager::Ptr()> appStateManager;
    std::function<core::UserSession::Ptr()> userSession;
    std::function<core::LoggerDescriber::Ptr()> logger;

    static void set(AutoConnectServices services);
    /// The providers set, each unset one filled in with the shared services'.
    static AutoConnectServices current();
};

/// Whether the computer is on a network the user trusts under the auto-connect rule.
struct OnTrustedNetworkManager {
    core::ReachabilityNotifying::Ptr networkObserver;
    core::WiFiNameProvider::Ptr wifiNameProvider;
    /// None: the application's.
    core::DBHelper::Ptr dbHelper = nullptr;

    /// Trusted Ethernet, or a trusted Wi-Fi name, while the rule is on Wi-Fi and
    /// Ethernet; the stored configuration is read afresh on each call.
    bool isOnTrustedNetwork() const;
};

/// Whether a user is signed in, the stored rule is on Wi-Fi and Ethernet and the
/// VPN is connected or snoozed.
bool isAutoConnectRuleActive(const core::AutoConnectRulesManager::Ptr& manager);

/// Applies the stored rule to the current network, unless the rule is off: the
/// connect or the disconnect branch runs later on the main queue.
void evaluateCurrentConnectionWithTarget(const core::AutoConnectRulesManager::Ptr& manager);
/// The same with the connection control and database the caller holds.
void evaluateCurrentConnectionWithTarget(const core::AutoConnectRulesManager::Ptr& manager,
                                         const core::DBHelper::Ptr& dbHelper,
                                         const ConnectionControlling::Ptr& connectionControl);

/// Connects now to the auto-connect target of the current protocol (the quick target
/// when none is stored), with the auto-connect source.
void connectToResolvedTarget(const core::AutoConnectRulesManager::Ptr& manager);

/// The connect branch: on the main queue, while the manager exists, connects to the resolved target.
void connectToResolvedTargetOnMainQueue(const std::weak_ptr<core::AutoConnectRulesManager>& manager,
                                        const ConnectionControlling::Ptr& connectionControl);
/// The disconnect branch: on the main queue, re-publishes a disconnected state or
/// disconnects through the rules.
void disconnectOnRulesEvaluation(const ConnectionControlling::Ptr& connectionControl);

}  // namespace zelk::app
