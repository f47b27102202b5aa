#include "ZelkVPN/connection/NetworkObservation.h"

#include <stdexcept>

namespace zelk::app {

AutoConnectUpdaterOnNetworkStatusChange::AutoConnectUpdaterOnNetworkStatusChange(
    core::AutoConnectRulesManager::Ptr autoConnectRulesManager, core::ReachabilityNotifying::Ptr reachabilityNotifier,
    core::AppStateManager::Ptr appStateManager, core::LoggerDescriber::Ptr logger)
    : autoConnectRulesManager_(std::move(autoConnectRulesManager)),
      reachabilityNotifier_(std::move(reachabilityNotifier)),
      appStateManager_(std::move(appStateManager)),
      logger_(std::move(logger)) {}

void AutoConnectUpdaterOnNetworkStatusChange::startObserving() {
    try {
        reachabilityNotifier_->startNotifier();
    } catch (const std::exception& error) {
        logger_->error(std::string("[AutoConnect] Failed to observe network changes: ") + error.what());
    }
}

}  // namespace zelk::app
