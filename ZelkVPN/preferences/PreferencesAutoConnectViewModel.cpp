/*
 * Turns choices made in the auto-connect pane into stored settings, and carries stored and network
 * changes back to it. The view asks for handlers, which are built on first use and hold the model
 * weakly; calling one writes the target to user defaults, the rule to the stored configuration, or
 * a trust change through the adjuster. Configuration changes return through one database
 * observation, which passes them to the callbacks the view has registered and skips those not set.
 * Targets are kept outside that configuration, so a new target starts its own evaluation. Creation
 * has two steps, construction and then start.
 */
#include "ZelkVPN/preferences/PreferencesAutoConnectViewModel.h"

#include <algorithm>
#include <exception>

#include "ZelkVPN/analytics/AutoConnectEventTracker.h"
#include "ZelkVPN/base/DefaultsKeys.h"
#include "ZelkVPN/base/Routes.h"
#include "ZelkVPN/base/SharedServices.h"
#include "ZelkVPN/connection/AutoConnectOperations.h"
#include "ZelkVPN/connection/WiFiSSIDObserver.h"

namespace zelk::app {

namespace {

using core::AutoConnectRule;
using core::ConnectionType;

/// The analytics category of the auto-connect switch.
constexpr auto settingsAutoConnect = Constants::Analytics::Event::Category::settingsAutoConnect;

/// Stores the target for the current protocol, beside the other protocols' targets.
void storeAutoConnectTarget(const core::ConnectionTarget& target) {
    // The whole dictionary is read, changed and written back, because the protocols share one key.
    // With targets stored for two protocols, a choice under the first replaces its entry and
    // writes the second back as it was. If nothing is stored yet, the dictionary starts empty.
    // Only the target's primary key is saved, so readers have to resolve it again.
    const auto defaults = DefaultsKeys::userDefaults();
    const auto& key = DefaultsKeys::autoConnectOnLaunchConnectionTarget().keyPath;
    auto targets = defaults->dictionary(key).value_or(platform::DefaultsDictionary{});
    targets[DefaultsKeys::currentVPNProtocol().rawValue()] = target.primaryKey();
    defaults->set(targets, key);
}

}  // namespace

PreferencesAutoConnectViewModel::Ptr PreferencesAutoConnectViewModel::create(
    core::ReachabilityNotifying::Ptr networkObserver, core::DBHelper::Ptr dbHelper,
    core::VPNConfigProvider::Ptr vpnConfigProvider, core::AppStateManager::Ptr appStateManager) {
    return create(std::move(networkObserver), std::move(dbHelper), std::move(vpnConfigProvider),
                  std::move(appStateManager), Options{});
}

PreferencesAutoConnectViewModel::Ptr PreferencesAutoConnectViewModel::create(
    core::ReachabilityNotifying::Ptr networkObserver, core::DBHelper::Ptr dbHelper,
    core::VPNConfigProvider::Ptr vpnConfigProvider, core::AppStateManager::Ptr appStateManager, Options options) {
    auto model = std::make_shared<PreferencesAutoConnectViewModel>(MakeToken{}, std::move(networkObserver),
                                                                   std::move(dbHelper), std::move(vpnConfigProvider),
                                                                   std::move(appStateManager), std::move(options));
    // Cannot move into the constructor: start hands out weak_from_this, which stays empty until
    // make_shared has finished and a shared pointer owns the model.
    model->start();
    return model;
}

// Members are initialised in the order the class declares them, and the parameters are moved from,
// so later initialisers read the members instead. The rules manager and the adjuster take several
// of the others and must stay declared after them, or they would receive pointers that are not set
// yet. Both get the same Wi-Fi provider and network observer, so they work from the same sources.
PreferencesAutoConnectViewModel::PreferencesAutoConnectViewModel(
    MakeToken, core::ReachabilityNotifying::Ptr networkObserver, core::DBHelper::Ptr dbHelper,
    core::VPNConfigProvider::Ptr vpnConfigProvider, core::AppStateManager::Ptr appStateManager, Options options)
    : dbHelper_(std::move(dbHelper)),
      connectionTargetResolver_(dbHelper_),
      networkObserver_(std::move(networkObserver)),
      wifiNameProvider_(options.wifiNameProvider ? std::move(options.wifiNameProvider)
                                                 : std::make_shared<WiFiSSIDObserver>()),
      vpnConfigProvider_(std::move(vpnConfigProvider)),
      appStateManager_(std::move(appStateManager)),
      logger_(options.logger ? std::move(options.logger) : SharedServices::shared().appLogger()),
      eventHandlers_(options.eventHandlers ? std::move(options.eventHandlers) : routeServices().eventHandlers),
      autoConnectRulesManager_(core::AutoConnectRulesManager::create(wifiNameProvider_, networkObserver_,
                                                                     vpnConfigProvider_, dbHelper_, logger_)),
      autoConnectAdjuster_(std::make_shared<AutoConnectAdjuster>(wifiNameProvider_, autoConnectRulesManager_,
                                                                 networkObserver_, dbHelper_)) {}

void PreferencesAutoConnectViewModel::start() {
    std::weak_ptr<PreferencesAutoConnectViewModel> weakSelf = weak_from_this();
    // One callback serves both directions and ignores its argument, since updateNetworkState asks
    // the observer for the connection type itself. The weak pointer avoids a cycle: the model owns
    // the observer, which holds this callback.
    const auto update = [weakSelf](core::ReachabilityNotifying&) {
        if (const auto self = weakSelf.lock()) self->updateNetworkState();
    };
    networkObserver_->setWhenReachable(update);
    networkObserver_->setWhenUnreachable(update);
    try {
        networkObserver_->startNotifier();
    } catch (const std::exception&) {
        // The current-network row then follows only the stored configuration.
    }
    autoConnectObservation_ = dbHelper_->observeAutoConnectChanges([weakSelf](const core::AutoConnectConfig& config) {
        if (const auto self = weakSelf.lock()) self->storedConfigChanged(config);
    });
    // Resolved once up front, so that turning the switch on before any target change can already
    // find a target for its event.
    currentConnectionTarget_ = connectionTargetResolver_.resolveConnectionTarget();
}

void PreferencesAutoConnectViewModel::storedConfigChanged(const core::AutoConnectConfig& config) {
    if (ethernetTrustedChanged_) ethernetTrustedChanged_(config.isEthernetTrusted);
    if (autoConnectRuleChanged_) autoConnectRuleChanged_(config.connectRule);
    // The current network is reported again even if the connection is the same, because the stored
    // change may concern its trust.
    updateNetworkState();
}

// ---------------------------------------------------------------- the status half

std::function<void(bool)> PreferencesAutoConnectViewModel::autoConnectRuleChangeHandler() {
    if (!autoConnectRuleChangeHandler_) {
        autoConnectRuleChangeHandler_ = [weakSelf = weak_from_this()](bool on) {
            const auto self = weakSelf.lock();
            if (!self) return;
            // The switch knows two rules: on is stored as onWiFiAndEthernet, off as off. The rule
            // is stored before the event is sent.
            self->setAutoConnectRule(AutoConnectRule::onWiFiAndEthernet, on);
            self->track(settingsAutoConnect, on);
        };
    }
    return autoConnectRuleChangeHandler_;
}

std::function<void(const core::ConnectionTarget&)> PreferencesAutoConnectViewModel::autoConnectTargetChangeHandler() {
    if (!autoConnectTargetChangeHandler_) {
        autoConnectTargetChangeHandler_ = [weakSelf = weak_from_this()](const core::ConnectionTarget& target) {
            // The choice is kept even when the pane's model has gone.
            storeAutoConnectTarget(target);
            // Has to follow the store, as the model takes the target from storage again and not
            // from the argument.
            if (const auto self = weakSelf.lock()) self->updateAutoConnectAfterConnectionTargetChange();
        };
    }
    return autoConnectTargetChangeHandler_;
}

void PreferencesAutoConnectViewModel::setAutoConnectRuleChanged(std::function<void(core::AutoConnectRule)> changed) {
    autoConnectRuleChanged_ = std::move(changed);
}

void PreferencesAutoConnectViewModel::setAutoConnectRule(core::AutoConnectRule rule, bool enabled) {
    // Starts from the stored configuration and changes the rule alone, so the trusted networks are
    // written back untouched.
    auto config = dbHelper_->autoConnectConfig();
    config.connectRule = enabled ? rule : AutoConnectRule::off;
    dbHelper_->updateAutoConnectConfig(config);
    if (enabled) {
        evaluateCurrentConnectionWithTarget(autoConnectRulesManager_);
    } else {
        // Passes the state and intended server already in place; the call is made to publish them
        // again, not to change them.
        appStateManager_->setState(appStateManager_->appState(), appStateManager_->intendedServer());
    }
}

void PreferencesAutoConnectViewModel::track(Constants::Analytics::Event::Category category, bool change) {
    if (change) {
        // The event for turning on takes its action and label from the target, so without one it
        // is dropped and an error logged, while the info line is still written. The event for
        // turning off needs no target.
        if (!currentConnectionTarget_) {
            logger_->error("Failed to get connection target for auto connect action.");
        } else {
            const auto [action, label] = AutoConnectEventTracker::eventParameters(*currentConnectionTarget_);
            app::track(eventHandlers_(), TrackingEvent::autoConnect(category, action, label));
        }
        logger_->info("[AutoConnect] " + rawValue(category) + " turned on");
    } else {
        app::track(eventHandlers_(),
                   TrackingEvent::autoConnect(category, rawValue(Constants::Analytics::Event::Action::off)));
        logger_->info("[AutoConnect] " + rawValue(category) + " turned off");
    }
}

void PreferencesAutoConnectViewModel::updateAutoConnectAfterConnectionTargetChange() {
    const auto target = connectionTargetResolver_.resolveConnectionTarget();
    // With no rule on there is nothing to evaluate yet; setAutoConnectRule evaluates when the
    // switch is turned on.
    if (!dbHelper_->autoConnectConfig().containsAutoConnectionRule()) return;
    // The resolver may find no target; that is logged as none, and the evaluation still runs.
    logger_->info("[AutoConnect] connection target changed to " + (target ? target->primaryKey() : "none"));
    currentConnectionTarget_ = target;
    evaluateCurrentConnectionWithTarget(autoConnectRulesManager_);
}

// ---------------------------------------------------------------- the trusted-networks half

std::function<void()> PreferencesAutoConnectViewModel::trustCurrentNetworkHandler() {
    if (!trustCurrentNetworkHandler_) {
        trustCurrentNetworkHandler_ = [weakSelf = weak_from_this()] {
            // The network is looked up when the handler is called, not when it is handed out, so
            // one cached handler serves whichever network is current.
            if (const auto self = weakSelf.lock()) self->toggleCurrentNetworkTrust();
        };
    }
    return trustCurrentNetworkHandler_;
}

std::function<void()> PreferencesAutoConnectViewModel::untrustEthernetHandler() {
    if (!untrustEthernetHandler_) {
        untrustEthernetHandler_ = [weakSelf = weak_from_this()] {
            // Passes a fixed false and does not toggle, so a repeated call asks for the same
            // result.
            if (const auto self = weakSelf.lock()) self->autoConnectAdjuster_->setEthernetTrusted(false);
        };
    }
    return untrustEthernetHandler_;
}

std::function<void(const std::string&)> PreferencesAutoConnectViewModel::untrustWifiNetworkHandler() {
    if (!untrustWifiNetworkHandler_) {
        untrustWifiNetworkHandler_ = [weakSelf = weak_from_this()](const std::string& ssid) {
            if (const auto self = weakSelf.lock()) self->autoConnectAdjuster_->removeTrustedWifiNetwork(ssid);
        };
    }
    return untrustWifiNetworkHandler_;
}

void PreferencesAutoConnectViewModel::setTrustedWifiNetworksChanged(
    std::function<void(const std::vector<std::string>&)> changed) {
    trustedWifiNetworksChanged_ = std::move(changed);
}

std::function<void(const std::vector<std::string>&)> PreferencesAutoConnectViewModel::trustedWifiNetworksChanged()
    const {
    return trustedWifiNetworksChanged_;
}

void PreferencesAutoConnectViewModel::setNetworkStateChanged(
    std::function<void(const PreferencesAutoConnectViewState&)> changed) {
    // Holds one callback, so a second call replaces the first. Nothing is sent on registration; a
    // listener that wants the present state calls updateNetworkState afterwards.
    networkStateChanged_ = std::move(changed);
}

void PreferencesAutoConnectViewModel::setEthernetTrustedChanged(std::function<void(bool)> changed) {
    ethernetTrustedChanged_ = std::move(changed);
}

bool PreferencesAutoConnectViewModel::isWifiTrusted(const std::string& ssid) const {
    // Kept in a local because the result of find and end() must belong to the same container,
    // which two separate reads of the configuration would not ensure.
    const auto trusted = dbHelper_->autoConnectConfig().wifiExceptionSSIDs;
    return std::ranges::find(trusted, ssid) != trusted.end();
}

void PreferencesAutoConnectViewModel::updateNetworkState() {
    if (!networkStateChanged_) return;
    switch (networkObserver_->connectionType()) {
        case ConnectionType::ethernet:
            return networkStateChanged_(PreferencesAutoConnectViewState::ethernetConnected());
        case ConnectionType::wifi: {
            // Without a readable name nothing is reported, so the listener keeps the last state it
            // was given.
            if (auto name = wifiNameProvider_->currentWiFiName()) {
                networkStateChanged_(PreferencesAutoConnectViewState::wifiConnected(std::move(*name)));
            }
            return;
        }
        default: return networkStateChanged_(PreferencesAutoConnectViewState::noConnection());
    }
}

void PreferencesAutoConnectViewModel::toggleCurrentNetworkTrust() {
    switch (networkObserver_->connectionType()) {
        case ConnectionType::ethernet:
            // Ethernet has a single flag for all wired networks, so toggling stores its opposite:
            // trusted becomes false, untrusted becomes true.
            return autoConnectAdjuster_->setEthernetTrusted(!dbHelper_->autoConnectConfig().isEthernetTrusted);
        case ConnectionType::wifi: {
            const auto name = wifiNameProvider_->currentWiFiName();
            // Wi-Fi trust is stored by name, so a network whose name cannot be read can be neither
            // added nor removed.
            if (!name) return;
            if (isWifiTrusted(*name)) return autoConnectAdjuster_->removeTrustedWifiNetwork(*name);
            return autoConnectAdjuster_->addTrustedWifiNetwork(*name);
        }
        // Any other connection type has no trust to change, and the call does nothing.
        default: return;
    }
}

}  // namespace zelk::app
