#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ZelkAppCore/api/LoggerDescriber.h"
#include "ZelkAppCore/api/ReachabilityNotifying.h"
#include "ZelkAppCore/connection/AppStateManager.h"
#include "ZelkAppCore/connection/AutoConnectRulesManager.h"
#include "ZelkAppCore/connection/VPNConfigProvider.h"
#include "ZelkAppCore/connection/WiFiNameProvider.h"
#include "ZelkVPN/analytics/Analytics.h"
#include "ZelkVPN/connection/AutoConnectAdjuster.h"
#include "ZelkVPN/connection/ConnectionTargetItemResolver.h"
#include "ZelkVPN/preferences/PreferencesAutoConnectViewModelTypes.h"

namespace zelk::app {

/// The model of the auto-connect pane, shared by its status half and its trusted-networks
/// half: it stores their choices, evaluates auto-connect again after each, reports the
/// current network and relays changes of the stored configuration. Main thread, but for
/// the network reports, which come on the notifier's queue.
class PreferencesAutoConnectViewModel final : public PreferencesAutoConnectStatusViewModelType,
                                              public PreferencesTrustedNetworksViewModelType,
                                              public std::enable_shared_from_this<PreferencesAutoConnectViewModel> {
public:
    using Ptr = std::shared_ptr<PreferencesAutoConnectViewModel>;

    struct Options {
        /// The analytics event handlers; none: the router's.
        std::function<std::vector<AnalyticsTrackable::Ptr>()> eventHandlers;
        /// None: the application's logger.
        core::LoggerDescriber::Ptr logger;
        /// None: a new Wi-Fi observer.
        core::WiFiNameProvider::Ptr wifiNameProvider;
    };

    static Ptr create(core::ReachabilityNotifying::Ptr networkObserver, core::DBHelper::Ptr dbHelper,
                      core::VPNConfigProvider::Ptr vpnConfigProvider, core::AppStateManager::Ptr appStateManager);
    static Ptr create(core::ReachabilityNotifying::Ptr networkObserver, core::DBHelper::Ptr dbHelper,
                      core::VPNConfigProvider::Ptr vpnConfigProvider, core::AppStateManager::Ptr appStateManager,
                      Options options);

    // The status half.
    std::function<void(bool)> autoConnectRuleChangeHandler() override;
    std::function<void(const core::ConnectionTarget&)> autoConnectTargetChangeHandler() override;
    const core::DBHelper::Ptr& dbHelper() const override { return dbHelper_; }
    void setAutoConnectRuleChanged(std::function<void(core::AutoConnectRule)> changed) override;

    // The trusted-networks half.
    std::function<void()> trustCurrentNetworkHandler() override;
    std::function<void()> untrustEthernetHandler() override;
    std::function<void(const std::string& ssid)> untrustWifiNetworkHandler() override;
    void setTrustedWifiNetworksChanged(std::function<void(const std::vector<std::string>&)> changed) override;
    std::function<void(const std::vector<std::string>&)> trustedWifiNetworksChanged() const override;
    void setNetworkStateChanged(std::function<void(const PreferencesAutoConnectViewState&)> changed) override;
    void setEthernetTrustedChanged(std::function<void(bool)> changed) override;
    bool isWifiTrusted(const std::string& ssid) const override;
    void updateNetworkState() override;

    /// Takes the target stored for the current protocol and, while auto-connect is on,
    /// evaluates it.
    void updateAutoConnectAfterConnectionTargetChange();
    /// Stores `rule` when enabled, else off; enabling evaluates, disabling re-publishes the state.
    void setAutoConnectRule(core::AutoConnectRule rule, bool enabled);
    /// Sends the switch's event and logs it.
    void track(Constants::Analytics::Event::Category category, bool change);
    /// Trusts the current network, or stops trusting it when it is trusted.
    void toggleCurrentNetworkTrust();

    /// The target of the analytics events; none before one is known.
    const std::optional<core::ConnectionTarget>& currentConnectionTarget() const { return currentConnectionTarget_; }
    const core::AutoConnectRulesManager::Ptr& autoConnectRulesManager() const { return autoConnectRulesManager_; }
    const AutoConnectExceptionAdjusting::Ptr& autoConnectAdjuster() const { return autoConnectAdjuster_; }

private:
    struct MakeToken {};

public:
    PreferencesAutoConnectViewModel(MakeToken, core::ReachabilityNotifying::Ptr networkObserver,
                                    core::DBHelper::Ptr dbHelper, core::VPNConfigProvider::Ptr vpnConfigProvider,
                                    core::AppStateManager::Ptr appStateManager, Options options);

private:
    void start();
    void storedConfigChanged(const core::AutoConnectConfig& config);

    core::DBHelper::Ptr dbHelper_;
    ConnectionTargetItemResolver connectionTargetResolver_;
    core::ReachabilityNotifying::Ptr networkObserver_;
    core::WiFiNameProvider::Ptr wifiNameProvider_;
    core::VPNConfigProvider::Ptr vpnConfigProvider_;
    core::AppStateManager::Ptr appStateManager_;
    core::LoggerDescriber::Ptr logger_;
    std::function<std::vector<AnalyticsTrackable::Ptr>()> eventHandlers_;
    core::AutoConnectRulesManager::Ptr autoConnectRulesManager_;
    AutoConnectExceptionAdjusting::Ptr autoConnectAdjuster_;
    std::optional<core::DatabaseObservation> autoConnectObservation_;
    std::optional<core::ConnectionTarget> currentConnectionTarget_;

    std::function<void(core::AutoConnectRule)> autoConnectRuleChanged_;
    std::function<void(bool)> autoConnectRuleChangeHandler_;
    std::function<void(const core::ConnectionTarget&)> autoConnectTargetChangeHandler_;
    std::function<void()> trustCurrentNetworkHandler_;
    std::function<void()> untrustEthernetHandler_;
    std::function<void(const std::string&)> untrustWifiNetworkHandler_;
    std::function<void(const std::vector<std::string>&)> trustedWifiNetworksChanged_;
    std::function<void(const PreferencesAutoConnectViewState&)> networkStateChanged_;
    std::function<void(bool)> ethernetTrustedChanged_;
};

}  // namespace zelk::app
