#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ZelkAppCore/api/LoggerDescriber.h"
#include "ZelkAppCore/api/ReachabilityNotifying.h"
#include "ZelkAppCore/connection/VPNConfigProvider.h"
#include "ZelkAppCore/connection/WiFiNameProvider.h"
#include "ZelkAppCore/database/AutoConnectConfig.h"
#include "ZelkAppCore/database/DBHelper.h"
#include "ZelkXPCDataStructures/OnDemandRule.h"

namespace zelk::core {

/// The auto-connect rules' answer to a connect or disconnect request.
class ConnectionStateAdjustResult {
public:
    enum class Case { prompt, adjust };
    /// Takes the user's answer: true for yes.
    using AnswerHandler = std::function<void(bool answer)>;

    /// Ask the user the question of the request (trust the current network, or stop
    /// trusting it) and call the handler with the answer; it then completes with `adjust`.
    static ConnectionStateAdjustResult prompt(AnswerHandler answerHandler) {
        return ConnectionStateAdjustResult(Case::prompt, std::move(answerHandler), false);
    }
    /// Final: true performs the request, false drops it.
    static ConnectionStateAdjustResult adjust(bool perform) {
        return ConnectionStateAdjustResult(Case::adjust, {}, perform);
    }

    Case resultCase() const { return case_; }
    /// The handler of `prompt`; empty for `adjust`.
    const AnswerHandler& answerHandler() const { return answerHandler_; }
    /// The payload of `adjust`; false for `prompt`.
    bool perform() const { return perform_; }

private:
    ConnectionStateAdjustResult(Case resultCase, AnswerHandler answerHandler, bool perform)
        : case_(resultCase), answerHandler_(std::move(answerHandler)), perform_(perform) {}

    Case case_;
    AnswerHandler answerHandler_;
    bool perform_;
};

/// Turns the stored auto-connect configuration into the on-demand rules of the VPN
/// configuration provider, and into connect and disconnect decisions for the network
/// the computer is on. It keeps no state: each call reads the configuration, the
/// network type and the Wi-Fi name afresh. Everything runs on the calling thread.
///
/// When the database cannot be read (not initialised yet, or the file does not open),
/// each operation logs one error line and neither changes the rule list nor asks a
/// question: the checks answer adjust(true), the evaluation calls neither action.
class AutoConnectRulesManager : public std::enable_shared_from_this<AutoConnectRulesManager> {
public:
    using Ptr = std::shared_ptr<AutoConnectRulesManager>;
    using Action = std::function<void()>;
    using Completion = std::function<void(ConnectionStateAdjustResult)>;

    /// Stores the collaborators (none may be null) and starts the network-type notifier,
    /// ignoring a failure to start. Errors go to `logger`, else to the core's logger.
    static Ptr create(WiFiNameProvider::Ptr wifiNameProvider, ReachabilityNotifying::Ptr networkTypeProvider,
                      VPNConfigProvider::Ptr vpnConfigProvider, DBHelper::Ptr dataProvider,
                      LoggerDescriber::Ptr logger = nullptr);
    virtual ~AutoConnectRulesManager() = default;
    AutoConnectRulesManager(const AutoConnectRulesManager&) = delete;
    AutoConnectRulesManager& operator=(const AutoConnectRulesManager&) = delete;

    const ReachabilityNotifying::Ptr& networkTypeProvider() const { return networkTypeProvider_; }

    /// Refreshes the rule list, then calls exactly one of the actions before returning:
    /// `connect` when the rules want the VPN up on the current network, else `disconnect`.
    virtual void evaluateConnectionAfterConfigChange(const Action& connect, const Action& disconnect);
    /// Completes once, before returning, with adjust(true) or, when a disconnect would go
    /// against auto-connect on an untrusted network, with a prompt to trust that network.
    virtual void canPerformDisconnectOnCurrentRules(const Completion& completion);
    /// Completes once, before returning, with adjust(true) or, when a connect would go
    /// against a trusted network, with a prompt to stop trusting it.
    virtual void canPerformConnectOnCurrentRules(const Completion& completion);
    /// Sets the rule list to an empty list.
    virtual void clearConnectionRules();
    /// Sets the rule list to one connect rule without conditions.
    virtual void addAlwaysConnectRule();
    /// Sets the rule list to the one the stored configuration asks for.
    virtual void updateConnectionRulesForCurrentConfig();

protected:
    AutoConnectRulesManager(WiFiNameProvider::Ptr wifiNameProvider, ReachabilityNotifying::Ptr networkTypeProvider,
                            VPNConfigProvider::Ptr vpnConfigProvider, DBHelper::Ptr dataProvider,
                            LoggerDescriber::Ptr logger);

    /// The Wi-Fi parts of the two checks, given the configuration read at their start.
    virtual void canPerformDisconnectOnWiFi(const AutoConnectConfig& config, const Completion& completion);
    virtual void canPerformConnectOnWiFi(const AutoConnectConfig& config, const Completion& completion);

private:
    void canPerformDisconnectOnEthernet(const AutoConnectConfig& config, const Completion& completion);
    void canPerformConnectOnEthernet(const AutoConnectConfig& config, const Completion& completion);
    /// The on-demand rules of a configuration: the disconnect rules of the trusted
    /// networks, then the connect rule; none when auto-connect is off.
    static std::vector<xpc::OnDemandRule> connectionRules(const AutoConnectConfig& config);

    /// The stored configuration; none when the database cannot be read.
    std::optional<AutoConnectConfig> storedConfig() const;
    /// Refreshes the rule list; false (list unchanged) when the database cannot be read.
    bool refreshRules();
    /// Refreshes the rule list and completes with adjust(true).
    void refreshAndPerform(const char* operation, const Completion& completion);
    /// A prompt whose yes stores `answered` (refreshing the rule list after it when asked);
    /// both answers then complete with adjust of the answer.
    ConnectionStateAdjustResult promptToStore(AutoConnectConfig answered, bool refreshAfterStoring,
                                              const Completion& completion);
    void logUnreadableConfig(const char* operation) const;

    DBHelper::Ptr dataProvider_;
    ReachabilityNotifying::Ptr networkTypeProvider_;
    WiFiNameProvider::Ptr wifiNameProvider_;
    VPNConfigProvider::Ptr vpnConfigProvider_;
    LoggerDescriber::Ptr logger_;
};

}  // namespace zelk::core
