/*
 * Re-evaluates the auto-connect rules when the network returns or changes its type, and refreshes
 * the app state when it is lost. Both reachability callbacks reach this object weakly and share
 * the remembered type and unreachable flag, which filter out repeated path updates.
 */
#include "ZelkVPN/connection/NetworkObservation.h"

#include <stdexcept>

#include "ZelkVPN/connection/AutoConnectOperations.h"
#include "platform/dispatch/DispatchQueue.h"

namespace zelk::app {

AutoConnectUpdaterOnNetworkStatusChange::AutoConnectUpdaterOnNetworkStatusChange(
    core::AutoConnectRulesManager::Ptr autoConnectManager_, core::ReachabilityNotifying::Ptr networkObserver_,
    core::AppStateManager::Ptr appStateManager_, core::LoggerDescriber::Ptr logger)
    : autoConnectManager(std::move(autoConnectManager_)),
      networkObserver(std::move(networkObserver_)),
      appStateManager(std::move(appStateManager_)),
      logger_(std::move(logger)) {}

void AutoConnectUpdaterOnNetworkStatusChange::startObserving() {
    std::weak_ptr<AutoConnectUpdaterOnNetworkStatusChange> weakSelf = weak_from_this();
    networkObserver->setWhenReachable([weakSelf](core::ReachabilityNotifying&) {
        if (const auto self = weakSelf.lock()) self->networkBecameReachable();
    });
    networkObserver->setWhenUnreachable([weakSelf](core::ReachabilityNotifying&) {
        if (const auto self = weakSelf.lock()) self->networkBecameUnreachable();
    });
    try {
        networkObserver->startNotifier();
    } catch (const std::exception&) {
        logger_->error("Failed to start reachability for auto connect state observing");
    }
}

void AutoConnectUpdaterOnNetworkStatusChange::networkBecameReachable() {
    const auto type = networkObserver->connectionType();
    // Wi-Fi followed by Wi-Fi evaluates nothing, Wi-Fi to ethernet does, and so does Wi-Fi
    // returning after a loss. The remembered values are updated only after this comparison.
    if (previouslyUnreachable_ || previousConnectionType_ != type) {
        evaluateCurrentConnectionWithTarget(autoConnectManager);
    }
    previouslyUnreachable_ = false;
    previousConnectionType_ = type;
}

void AutoConnectUpdaterOnNetworkStatusChange::networkBecameUnreachable() {
    // Only the first of several unreachable reports in a row queues the refresh.
    if (!previouslyUnreachable_) {
        std::weak_ptr<AutoConnectUpdaterOnNetworkStatusChange> weakSelf = weak_from_this();
        platform::DispatchQueue::main()->async([weakSelf] {
            const auto self = weakSelf.lock();
            if (!self) return;
            const auto& manager = self->appStateManager;
            // Sets the state and intended server that the manager holds when the block runs, not
            // those of the moment the network was lost.
            manager->setState(manager->appState(), manager->intendedServer());
        });
    }
    previouslyUnreachable_ = true;
    previousConnectionType_ = core::ConnectionType::none;
}

}  // namespace zelk::app
