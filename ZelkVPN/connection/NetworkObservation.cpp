#include "ZelkVPN/connection/NetworkObservation.h"

#include <stdexcept>

#include "platform/netlink/InterfaceKind.h"
#include "platform/netlink/Rtnetlink.h"
#include "platform/wifi/NetworkManagerWiFi.h"

namespace zelk::app {

core::ConnectionType NetworkMonitorWrapper::connectionType() const {
    platform::NetworkSnapshot snapshot;
    try {
        snapshot = platform::readNetworkSnapshot();
    } catch (const std::exception&) {
        return core::ConnectionType::none;
    }
    for (const auto& route : snapshot.usableDefaultRoutes()) {
        for (const int index : route.outputInterfaces) {
            const auto* link = snapshot.link(index);
            if (!link) continue;
            switch (platform::interfaceKind(link->name)) {
                case platform::InterfaceKind::wifi: return core::ConnectionType::wifi;
                case platform::InterfaceKind::loopback: continue;
                // A tunnel or bridge carries some wired or wireless network underneath.
                default: return core::ConnectionType::ethernet;
            }
        }
    }
    return core::ConnectionType::none;
}

void NetworkMonitorWrapper::startNotifier() {
    throw std::runtime_error("network change notifications are not available");
}

core::ReachabilityNotifying::Ptr makeReachabilityNotifier() { return std::make_shared<NetworkMonitorWrapper>(); }

NetworkStateLogger::NetworkStateLogger(core::ReachabilityNotifying::Ptr networkObserver,
                                       core::LoggerDescriber::Ptr logger)
    : networkObserver_(std::move(networkObserver)), logger_(std::move(logger)) {}

void NetworkStateLogger::startLogging() {
    auto logger = logger_;
    networkObserver_->setWhenReachable([logger](core::ReachabilityNotifying&) { logger->info("Network reachable"); });
    networkObserver_->setWhenUnreachable(
        [logger](core::ReachabilityNotifying&) { logger->info("Network unreachable"); });
    try {
        networkObserver_->startNotifier();
    } catch (const std::exception& error) {
        logger_->error(std::string("Failed to start network state logging: ") + error.what());
    }
}

std::optional<std::string> WiFiSSIDObserver::currentWiFiName() const {
    if (!wifi_) wifi_ = platform::NetworkManagerWiFi::make();
    return wifi_->wifiName();
}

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
