/*
 * Decides whether the VPN should be up or down on the current network, and mirrors the stored
 * auto-connect configuration into the provider's on-demand rule list. Reads of the configuration
 * go through storedConfig, which turns a failure into an empty optional, so a caller can stop
 * before acting on defaults. The connect and disconnect checks complete at once with adjust(true),
 * or hand out a prompt. The prompt's handler stores the changed configuration on a yes and then
 * calls the same completion a second time, so completions must accept two calls.
 */
#include "ZelkAppCore/connection/AutoConnectRulesManager.h"

#include <algorithm>
#include <exception>

#include "ZelkAppCore/api/CoreLogger.h"

namespace zelk::core {

namespace {

using Rule = xpc::OnDemandRule;

// Any value other than these two counts as off, and a newly added rule value would too until it is
// listed here.
bool isAutoConnectOn(AutoConnectRule rule) {
    return rule == AutoConnectRule::onWifi || rule == AutoConnectRule::onWiFiAndEthernet;
}

/// Trusted names are compared as bytes: no trimming, no case folding, no decoding.
bool isTrusted(const AutoConnectConfig& config, const std::string& wifiName) {
    return std::ranges::find(config.wifiExceptionSSIDs, wifiName) != config.wifiExceptionSSIDs.end();
}

// Calling an empty std::function throws std::bad_function_call, so the test lets a caller leave an
// action out.
void run(const AutoConnectRulesManager::Action& action) {
    if (action) action();
}

}  // namespace

// The constructor is protected, which std::make_shared cannot call, hence the plain new. Handing
// the pointer to a shared_ptr is also what makes weak_from_this work in promptToStore.
AutoConnectRulesManager::Ptr AutoConnectRulesManager::create(WiFiNameProvider::Ptr wifiNameProvider,
                                                             ReachabilityNotifying::Ptr networkTypeProvider,
                                                             VPNConfigProvider::Ptr vpnConfigProvider,
                                                             DBHelper::Ptr dataProvider, LoggerDescriber::Ptr logger) {
    // The answer handlers hold the manager weakly, so it only exists owned by a shared_ptr.
    return Ptr(new AutoConnectRulesManager(std::move(wifiNameProvider), std::move(networkTypeProvider),
                                           std::move(vpnConfigProvider), std::move(dataProvider), std::move(logger)));
}

AutoConnectRulesManager::AutoConnectRulesManager(WiFiNameProvider::Ptr wifiNameProvider,
                                                 ReachabilityNotifying::Ptr networkTypeProvider,
                                                 VPNConfigProvider::Ptr vpnConfigProvider, DBHelper::Ptr dataProvider,
                                                 LoggerDescriber::Ptr logger)
    : dataProvider_(std::move(dataProvider)),
      networkTypeProvider_(std::move(networkTypeProvider)),
      wifiNameProvider_(std::move(wifiNameProvider)),
      vpnConfigProvider_(std::move(vpnConfigProvider)),
      logger_(logger ? std::move(logger) : asLoggerDescriber(coreLogger())) {
    // The notifier is started last, when the members are set. A standard exception from it is
    // swallowed here, as it would otherwise escape the constructor and leave the caller without a
    // manager.
    try {
        networkTypeProvider_->startNotifier();
    } catch (const std::exception&) {
        // Without notifications the connection type is still read at each decision.
    }
}

// ---------------------------------------------------------------- evaluation

void AutoConnectRulesManager::evaluateConnectionAfterConfigChange(const Action& connect, const Action& disconnect) {
    const auto config = storedConfig();
    // The first read comes before the refresh, so an unreadable store leaves the rule list
    // untouched. When both succeed, the list is already up to date by the time an action runs.
    if (!config || !refreshRules()) {
        logUnreadableConfig("evaluateConnectionAfterConfigChange");
        return;
    }
    const AutoConnectRule rule = config->connectRule;
    switch (networkTypeProvider_->connectionType()) {
        case ConnectionType::none: return run(disconnect);
        case ConnectionType::wifi: {
            if (!isAutoConnectOn(rule)) return run(disconnect);
            const auto wifiName = wifiNameProvider_->currentWiFiName();
            // A Wi-Fi network whose name is unknown cannot be matched against the trusted names,
            // so it is treated as untrusted.
            if (!wifiName) return run(connect);
            // The trusted names are read again after the name lookup, while the rule still comes
            // from the first read. If this read fails, neither action is called.
            const auto current = storedConfig();
            if (!current) return logUnreadableConfig("evaluateConnectionAfterConfigChange");
            return run(isTrusted(*current, *wifiName) ? disconnect : connect);
        }
        // Mobile data has no trust setting, so the rule alone decides: onWiFiAndEthernet connects,
        // while onWifi disconnects.
        case ConnectionType::cellular: return run(rule == AutoConnectRule::onWiFiAndEthernet ? connect : disconnect);
        case ConnectionType::ethernet:
            return run(rule == AutoConnectRule::onWiFiAndEthernet && !config->isEthernetTrusted ? connect : disconnect);
    }
    // Reached only for a connection type outside the cases above, which is handled like having no
    // network.
    run(disconnect);
}

// ---------------------------------------------------------------- disconnect check

void AutoConnectRulesManager::canPerformDisconnectOnCurrentRules(const Completion& completion) {
    const auto config = storedConfig();
    if (!config) {
        logUnreadableConfig("canPerformDisconnectOnCurrentRules");
        // An unreadable configuration does not hold the user's disconnect back; it goes ahead
        // without a question.
        return completion(ConnectionStateAdjustResult::adjust(true));
    }
    if (!isAutoConnectOn(config->connectRule)) {
        // With auto-connect off, the list may still hold the unconditional connect rule set by
        // canPerformConnectOnCurrentRules. It is emptied before the disconnect is allowed, so that
        // this rule does not ask for the VPN again.
        clearConnectionRules();
        return completion(ConnectionStateAdjustResult::adjust(true));
    }
    const ConnectionType type = networkTypeProvider_->connectionType();
    if (config->connectRule == AutoConnectRule::onWiFiAndEthernet && type == ConnectionType::ethernet) {
        return canPerformDisconnectOnEthernet(*config, completion);
    }
    if (type == ConnectionType::wifi) return canPerformDisconnectOnWiFi(*config, completion);
    // Left for this line are no network, cellular, and ethernet under onWifi. None of them has a
    // network to trust, so no question is asked.
    completion(ConnectionStateAdjustResult::adjust(true));
}

void AutoConnectRulesManager::canPerformDisconnectOnEthernet(const AutoConnectConfig& config,
                                                             const Completion& completion) {
    if (config.isEthernetTrusted) return completion(ConnectionStateAdjustResult::adjust(true));
    // A copy is changed because the answer may arrive after the caller's configuration is gone.
    // Nothing is written until the user says yes.
    AutoConnectConfig answered = config;
    answered.isEthernetTrusted = true;
    // The completion receives the prompt now and adjust with the answer later. The false means
    // that a yes stores the trust without rebuilding the rule list, which then waits for a later
    // refresh.
    completion(promptToStore(std::move(answered), false, completion));
}

void AutoConnectRulesManager::canPerformDisconnectOnWiFi(const AutoConnectConfig& config,
                                                         const Completion& completion) {
    const auto wifiName = wifiNameProvider_->currentWiFiName();
    if (!wifiName) return completion(ConnectionStateAdjustResult::adjust(true));
    const auto current = storedConfig();
    if (!current) {
        logUnreadableConfig("canPerformDisconnectOnCurrentRules");
        return completion(ConnectionStateAdjustResult::adjust(true));
    }
    // On a trusted network a disconnect agrees with the rules. Returning here also keeps a name
    // that is already listed from being added twice.
    if (isTrusted(*current, *wifiName)) return completion(ConnectionStateAdjustResult::adjust(true));
    AutoConnectConfig answered = config;
    // With "Home" trusted and the computer on "Cafe", a yes stores "Home" and "Cafe".
    answered.wifiExceptionSSIDs.push_back(*wifiName);
    completion(promptToStore(std::move(answered), false, completion));
}

// ---------------------------------------------------------------- connect check

void AutoConnectRulesManager::canPerformConnectOnCurrentRules(const Completion& completion) {
    const auto config = storedConfig();
    if (!config) {
        logUnreadableConfig("canPerformConnectOnCurrentRules");
        return completion(ConnectionStateAdjustResult::adjust(true));
    }
    if (!isAutoConnectOn(config->connectRule)) {
        // connectionRules gives an empty list when auto-connect is off, so a refresh would not set
        // a connect rule. The unconditional one is set directly instead.
        addAlwaysConnectRule();
        return completion(ConnectionStateAdjustResult::adjust(true));
    }
    const ConnectionType type = networkTypeProvider_->connectionType();
    if (type == ConnectionType::wifi) return canPerformConnectOnWiFi(*config, completion);
    if (config->connectRule == AutoConnectRule::onWiFiAndEthernet && type == ConnectionType::ethernet) {
        return canPerformConnectOnEthernet(*config, completion);
    }
    refreshAndPerform("canPerformConnectOnCurrentRules", completion);
}

void AutoConnectRulesManager::canPerformConnectOnEthernet(const AutoConnectConfig& config,
                                                          const Completion& completion) {
    // Connecting on untrusted ethernet goes against no rule, so the list is only brought up to
    // date.
    if (!config.isEthernetTrusted) return refreshAndPerform("canPerformConnectOnCurrentRules", completion);
    AutoConnectConfig answered = config;
    answered.isEthernetTrusted = false;
    // The true rebuilds the list after a yes. Without it, the disconnect rule for trusted ethernet
    // would stay in the list and work against the connection just asked for.
    completion(promptToStore(std::move(answered), true, completion));
}

void AutoConnectRulesManager::canPerformConnectOnWiFi(const AutoConnectConfig& config, const Completion& completion) {
    const auto wifiName = wifiNameProvider_->currentWiFiName();
    if (!wifiName) return refreshAndPerform("canPerformConnectOnCurrentRules", completion);
    const auto current = storedConfig();
    if (!current) {
        logUnreadableConfig("canPerformConnectOnCurrentRules");
        return completion(ConnectionStateAdjustResult::adjust(true));
    }
    if (!isTrusted(*current, *wifiName)) return refreshAndPerform("canPerformConnectOnCurrentRules", completion);
    AutoConnectConfig answered = config;
    // Removes every entry equal to the name, so a duplicate cannot keep the network trusted:
    // "Home", "Cafe", "Home" becomes just "Cafe".
    std::erase(answered.wifiExceptionSSIDs, *wifiName);
    completion(promptToStore(std::move(answered), true, completion));
}

// ---------------------------------------------------------------- rule list

void AutoConnectRulesManager::clearConnectionRules() { vpnConfigProvider_->setOnDemandRules({}); }

void AutoConnectRulesManager::addAlwaysConnectRule() {
    vpnConfigProvider_->setOnDemandRules({Rule{.action = Rule::Action::connect}});
}

void AutoConnectRulesManager::updateConnectionRulesForCurrentConfig() {
    if (!refreshRules()) logUnreadableConfig("updateConnectionRulesForCurrentConfig");
}

// For onWiFiAndEthernet with "Home" trusted and ethernet trusted, the result is three rules in
// this order: disconnect on Wi-Fi "Home", disconnect on ethernet, connect.
std::vector<xpc::OnDemandRule> AutoConnectRulesManager::connectionRules(const AutoConnectConfig& config) {
    std::vector<Rule> rules;
    if (!isAutoConnectOn(config.connectRule)) return rules;
    // The system applies the first rule that matches, so the trusted networks come first.
    if (!config.wifiExceptionSSIDs.empty()) {
        rules.push_back(Rule{.action = Rule::Action::disconnect,
                             .interfaceTypeMatch = Rule::InterfaceType::wiFi,
                             .SSIDMatch = config.wifiExceptionSSIDs});
    }
    if (config.connectRule == AutoConnectRule::onWiFiAndEthernet && config.isEthernetTrusted) {
        rules.push_back(Rule{.action = Rule::Action::disconnect, .interfaceTypeMatch = Rule::InterfaceType::ethernet});
    }
    // This rule has no conditions and takes whatever the rules above let through. Placed earlier,
    // it would match first and the disconnect rules would never apply.
    rules.push_back(Rule{.action = Rule::Action::connect});
    return rules;
}

// ---------------------------------------------------------------- helpers

std::optional<AutoConnectConfig> AutoConnectRulesManager::storedConfig() const {
    const auto& realmHelper = dataProvider_->realmHelper();
    // Before start-up has opened the database, reading would create a store beside it.
    if (!realmHelper->isStoreInitialized()) return std::nullopt;
    try {
        // Held open on this thread, so the read below uses this very store. Without a
        // store the database would answer the defaults, which read as "off".
        const auto store = realmHelper->realm();
        // A missing store is reported as unreadable, so callers can tell it from a configuration
        // that really is off.
        if (!store) return std::nullopt;
        // The returned value is built before `store` is destroyed, so the store stays open for the
        // whole read.
        return dataProvider_->autoConnectConfig();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Reads the configuration itself instead of taking one, so the list follows what is stored and not
// a copy a caller may have changed.
bool AutoConnectRulesManager::refreshRules() {
    const auto config = storedConfig();
    if (!config) return false;
    vpnConfigProvider_->setOnDemandRules(connectionRules(*config));
    return true;
}

// Completes with adjust(true) even when the refresh fails, so an unreadable store does not block a
// connect. The operation name is used only for the log line.
void AutoConnectRulesManager::refreshAndPerform(const char* operation, const Completion& completion) {
    if (!refreshRules()) logUnreadableConfig(operation);
    completion(ConnectionStateAdjustResult::adjust(true));
}

ConnectionStateAdjustResult AutoConnectRulesManager::promptToStore(AutoConnectConfig answered, bool refreshAfterStoring,
                                                                   const Completion& completion) {
    // The handler owns copies of the configuration and the completion, as it may run long after
    // this call. It holds the manager weakly, so an open question does not keep the manager alive.
    return ConnectionStateAdjustResult::prompt(
        [weakManager = weak_from_this(), answered = std::move(answered), refreshAfterStoring, completion](bool answer) {
            if (answer) {
                if (const auto manager = weakManager.lock()) {
                    // A failed write is dropped: the answer stands, and the refresh shows what is stored.
                    manager->dataProvider_->updateAutoConnectConfig(answered);
                    // Must follow the write, because the refresh reads the configuration back from
                    // the database.
                    if (refreshAfterStoring) manager->updateConnectionRulesForCurrentConfig();
                }
            }
            // Runs for both answers, and also when the manager is gone. In that case a yes still
            // performs the request, but nothing is stored.
            completion(ConnectionStateAdjustResult::adjust(answer));
        });
}

void AutoConnectRulesManager::logUnreadableConfig(const char* operation) const {
    logger_->error(std::string(operation) + ": the auto-connect configuration cannot be read; nothing changed");
}

}  // namespace zelk::core
