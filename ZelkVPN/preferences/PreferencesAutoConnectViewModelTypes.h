#pragma once

#include <functional>
#include <string>
#include <vector>

#include "ZelkAppCore/connection/ConnectionTarget.h"
#include "ZelkAppCore/database/AutoConnectConfig.h"
#include "ZelkAppCore/database/DBHelper.h"

namespace zelk::app {

/// What the current-network row of the trusted-networks half shows.
struct PreferencesAutoConnectViewState {
    enum class Case { wifiConnected, ethernetConnected, noConnection };

    static PreferencesAutoConnectViewState wifiConnected(std::string ssid) {
        return {Case::wifiConnected, std::move(ssid)};
    }
    static PreferencesAutoConnectViewState ethernetConnected() { return {Case::ethernetConnected, {}}; }
    static PreferencesAutoConnectViewState noConnection() { return {Case::noConnection, {}}; }

    Case stateCase = Case::noConnection;
    /// The Wi-Fi name of `wifiConnected`; empty otherwise.
    std::string ssid;

    bool operator==(const PreferencesAutoConnectViewState& other) const {
        return stateCase == other.stateCase && ssid == other.ssid;
    }
};

/// The auto-connect model as the status half (switch and target dropdowns) sees it.
/// The handlers are made on first use and hold the model weakly.
class PreferencesAutoConnectStatusViewModelType {
public:
    virtual ~PreferencesAutoConnectStatusViewModelType() noexcept = default;

    /// The switch: true turns auto-connect on.
    virtual std::function<void(bool)> autoConnectRuleChangeHandler() = 0;
    /// A target chosen in one of the dropdowns, stored for the current protocol.
    virtual std::function<void(const core::ConnectionTarget&)> autoConnectTargetChangeHandler() = 0;
    virtual const core::DBHelper::Ptr& dbHelper() const = 0;
    /// Told the stored rule after each change of the stored configuration.
    virtual void setAutoConnectRuleChanged(std::function<void(core::AutoConnectRule)> changed) = 0;
};

/// The auto-connect model as the trusted-networks half sees it.
class PreferencesTrustedNetworksViewModelType {
public:
    virtual ~PreferencesTrustedNetworksViewModelType() noexcept = default;

    /// Trusts the network the computer is on, or stops trusting it.
    virtual std::function<void()> trustCurrentNetworkHandler() = 0;
    virtual std::function<void()> untrustEthernetHandler() = 0;
    virtual std::function<void(const std::string& ssid)> untrustWifiNetworkHandler() = 0;

    virtual void setTrustedWifiNetworksChanged(std::function<void(const std::vector<std::string>&)> changed) = 0;
    /// The closure set above; empty before.
    virtual std::function<void(const std::vector<std::string>&)> trustedWifiNetworksChanged() const = 0;
    /// Called on the notifier's thread: the half moves to the main thread itself.
    virtual void setNetworkStateChanged(std::function<void(const PreferencesAutoConnectViewState&)> changed) = 0;
    virtual void setEthernetTrustedChanged(std::function<void(bool)> changed) = 0;

    virtual const core::DBHelper::Ptr& dbHelper() const = 0;
    /// Whether the name is one of the stored trusted Wi-Fi names (read afresh).
    virtual bool isWifiTrusted(const std::string& ssid) const = 0;
    /// Reports the current network through the network-state closure, when it is set.
    virtual void updateNetworkState() = 0;
};

}  // namespace zelk::app
