/*
 * Changes the stored auto-connect configuration when the user trusts or stops trusting a network.
 * Each edit reads the whole configuration, alters one field and writes it back. The new evaluation
 * comes after the write, so that it works from the changed settings.
 */
#include "ZelkVPN/connection/AutoConnectAdjuster.h"

#include <exception>

#include "ZelkVPN/connection/AutoConnectOperations.h"

namespace zelk::app {

const char* firstMenuItemKey(AutoConnect autoConnect) {
    return autoConnect == AutoConnect::editOnEthernetRule ? "trustEthernet" : "trustCurrentWiFi";
}

AutoConnectAdjuster::AutoConnectAdjuster(core::WiFiNameProvider::Ptr wifiNameProvider,
                                         core::AutoConnectRulesManager::Ptr autoConnectRulesManager_,
                                         core::ReachabilityNotifying::Ptr reachabilityNotifying_,
                                         core::DBHelper::Ptr dbHelper_)
    : autoConnectRulesManager(std::move(autoConnectRulesManager_)),
      reachabilityNotifying(std::move(reachabilityNotifying_)),
      dbHelper(std::move(dbHelper_)),
      wifiNameProvider_(std::move(wifiNameProvider)) {
    // The notifier is optional; without one there is nothing to start.
    if (!reachabilityNotifying) return;
    try {
        reachabilityNotifying->startNotifier();
    } catch (const std::exception&) {
        // Nothing here reads the notifier afterwards.
    }
}

void AutoConnectAdjuster::addTrustedWifiNetwork(const std::string& ssid) {
    auto config = dbHelper->autoConnectConfig();
    config.wifiExceptionSSIDs.push_back(ssid);
    dbHelper->updateAutoConnectConfig(config);
    evaluateCurrentConnectionWithTarget(autoConnectRulesManager);
}

void AutoConnectAdjuster::removeTrustedWifiNetwork(const std::string& ssid) {
    auto config = dbHelper->autoConnectConfig();
    // Erases by exact, case-sensitive match; a name that is not listed leaves the names as they
    // were.
    std::erase(config.wifiExceptionSSIDs, ssid);
    dbHelper->updateAutoConnectConfig(config);
    // Off Wi-Fi there is no current name, which equals no network, so nothing is evaluated.
    // Removing a network not in use leaves the current connection alone.
    if (wifiNameProvider_->currentWiFiName() == ssid) evaluateCurrentConnectionWithTarget(autoConnectRulesManager);
}

void AutoConnectAdjuster::setEthernetTrusted(bool trusted) {
    auto config = dbHelper->autoConnectConfig();
    config.isEthernetTrusted = trusted;
    dbHelper->updateAutoConnectConfig(config);
    evaluateCurrentConnectionWithTarget(autoConnectRulesManager);
}

}  // namespace zelk::app
