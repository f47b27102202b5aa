/*
 * Decides whether the current network is trusted and whether the auto-connect rule is active, and
 * carries the outcome of a rules evaluation to the connection. The services it needs come from a
 * process-wide set of providers, with the shared services standing in for those left empty. An
 * evaluation hands the rules manager two callbacks, one to connect and one to disconnect, and both
 * bring their work to the main queue.
 */
#include "ZelkVPN/connection/AutoConnectOperations.h"

#include <algorithm>
#include <mutex>

#include "ZelkVPN/base/SharedServices.h"
#include "ZelkVPN/connection/ConnectHelper.h"
#include "platform/dispatch/DispatchQueue.h"

namespace zelk::app {

namespace {

using core::AutoConnectRule;
using core::ConnectionType;
using AppStateCase = core::AppStateManagerConstants::AppState::Case;

std::mutex gServicesMutex;

// Call with gServicesMutex held, for reading as well as for replacing the set.
AutoConnectServices& servicesSlot() {
    static AutoConnectServices services;
    return services;
}

template <typename Provider, typename Fallback>
void fill(Provider& provider, Fallback fallback) {
    // A provider that was set wins. The fallback is only stored here, so a shared service is not
    // made until its provider is called.
    if (!provider) provider = std::move(fallback);
}

}  // namespace

void AutoConnectServices::set(AutoConnectServices services) {
    std::lock_guard lock(gServicesMutex);
    servicesSlot() = std::move(services);
}

AutoConnectServices AutoConnectServices::current() {
    AutoConnectServices services;
    {
        // The lock covers just the copy; the fallbacks are filled into that copy, and the stored
        // set keeps its gaps.
        std::lock_guard lock(gServicesMutex);
        services = servicesSlot();
    }
    fill(services.dbHelper, [] { return SharedServices::shared().dbHelper(); });
    fill(services.connectionControl,
         [] { return ConnectionControlling::Ptr(SharedServices::shared().connectHelper()); });
    fill(services.connectHelper, [] { return SharedServices::shared().connectHelper(); });
    fill(services.appStateManager, [] { return SharedServices::shared().appStateManager(); });
    fill(services.userSession, [] { return SharedServices::shared().userSession(); });
    fill(services.logger, [] { return SharedServices::shared().appLogger(); });
    return services;
}

bool OnTrustedNetworkManager::isOnTrustedNetwork() const {
    const auto db = dbHelper ? dbHelper : AutoConnectServices::current().dbHelper();
    const auto config = db->autoConnectConfig();
    // Trust counts only under this rule: a trusted Ethernet or Wi-Fi name gives false while
    // another rule is chosen.
    const bool ruleOn = config.connectRule == AutoConnectRule::onWiFiAndEthernet;
    switch (networkObserver->connectionType()) {
        case ConnectionType::ethernet: return ruleOn && config.isEthernetTrusted;
        case ConnectionType::wifi: {
            const auto name = wifiNameProvider->currentWiFiName();
            // On Wi-Fi whose name cannot be told, the network counts as untrusted.
            if (!name || !ruleOn) return false;
            // Names compare exactly, so "Home" in the list does not cover a network called "home".
            return std::ranges::find(config.wifiExceptionSSIDs, *name) != config.wifiExceptionSSIDs.end();
        }
        default: return false;
    }
}

bool isAutoConnectRuleActive(const core::AutoConnectRulesManager::Ptr&) {
    const auto services = AutoConnectServices::current();
    // A signed-out user ends the question before the configuration or the state is looked at.
    if (!services.userSession()->user()) return false;
    if (services.dbHelper()->autoConnectConfig().connectRule != AutoConnectRule::onWiFiAndEthernet) return false;
    const auto state = services.appStateManager()->appState().stateCase();
    // A snoozed connection counts as active too, though the tunnel is paused by the user.
    return state == AppStateCase::connected || state == AppStateCase::snoozed;
}

void evaluateCurrentConnectionWithTarget(const core::AutoConnectRulesManager::Ptr& manager) {
    const auto services = AutoConnectServices::current();
    evaluateCurrentConnectionWithTarget(manager, services.dbHelper(), services.connectionControl());
}

void evaluateCurrentConnectionWithTarget(const core::AutoConnectRulesManager::Ptr& manager,
                                         const core::DBHelper::Ptr& dbHelper,
                                         const ConnectionControlling::Ptr& connectionControl) {
    // With the rule off the manager is not asked, so neither callback can run from here.
    if (dbHelper->autoConnectConfig().connectRule == AutoConnectRule::off) return;
    // The connect callback holds the manager weakly, so handing it to the manager cannot keep that
    // manager alive; the connection control is held strongly by both callbacks.
    std::weak_ptr<core::AutoConnectRulesManager> weakManager = manager;
    manager->evaluateConnectionAfterConfigChange(
        [weakManager, connectionControl] { connectToResolvedTargetOnMainQueue(weakManager, connectionControl); },
        [connectionControl] { disconnectOnRulesEvaluation(connectionControl); });
}

void connectToResolvedTarget(const core::AutoConnectRulesManager::Ptr&) {
    AutoConnectServices::current().connectHelper()->connectToResolvedTarget();
}

void connectToResolvedTargetOnMainQueue(const std::weak_ptr<core::AutoConnectRulesManager>& manager,
                                        const ConnectionControlling::Ptr& connectionControl) {
    // The control hops to the main queue itself, logs, and connects only while the manager exists.
    connectionControl->connectToResolvedTargetOnMainQueue(manager);
}

void disconnectOnRulesEvaluation(const ConnectionControlling::Ptr& connectionControl) {
    // Returns before the disconnect has run. The queued block owns its own pointer to the control,
    // which therefore lives until then.
    platform::DispatchQueue::main()->async([connectionControl] { connectionControl->disconnectAfterRuleEvaluation(); });
}

}  // namespace zelk::app
