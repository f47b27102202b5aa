#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ZelkVPNManager/VPNState.h"
#include "ZelkXPCDataStructures/OnDemandRule.h"
#include "ZelkXPCDataStructures/VPNConfig.h"
#include "ZelkXPCDataStructures/VPNProtocol.h"

namespace zelk::vpnmanager {

/// Whoever listens to a back end's tunnel state. Observers are objects and
/// are told on whatever thread the back end runs the change on.
class VPNStateObserving {
public:
    using Ptr = std::shared_ptr<VPNStateObserving>;
    virtual ~VPNStateObserving() noexcept = default;

    virtual void vpnStateDidChange(const VPNState& vpnState) = 0;
};

/// The tunnel-state source of a back end.
class VPNStateNotifying {
public:
    using Ptr = std::shared_ptr<VPNStateNotifying>;
    virtual ~VPNStateNotifying() noexcept = default;

    /// The current state.
    virtual VPNState state() const = 0;
    /// Adds the observer to the list (once per call).
    virtual void register_(VPNStateObserving::Ptr observer) = 0;
    /// Removes every entry of the list that is this very observer.
    virtual void deregister(const VPNStateObserving::Ptr& observer) = 0;
    /// Tells every listed observer the current state again.
    virtual void forceStateUpdate() = 0;
};

/// One way of running a tunnel. Callers never learn which back end they hold.
class VPNInteractable {
public:
    using Ptr = std::shared_ptr<VPNInteractable>;
    using Date = std::chrono::system_clock::time_point;
    using ConnectFailure = std::function<void(const VPNError& error)>;
    using Completion = std::function<void()>;
    using FlagCompletion = std::function<void(bool flag)>;
    using DateCompletion = std::function<void(std::optional<Date> date)>;

    virtual ~VPNInteractable() noexcept = default;

    /// Whether the back end can route all traffic into the tunnel and keep
    /// local networks out of it (the same answer for every object of a class).
    virtual bool supportsIncludeAllNetworks() const = 0;
    virtual VPNStateNotifying::Ptr stateNotifier() const = 0;
    /// The protocol that the back end currently runs.
    virtual xpc::VPNProtocol protocolType() const = 0;

    /// Starts a tunnel for `config`. Success arrives as `connected` through the
    /// state notifier; `onFailure`, when given, receives a failure of the request.
    virtual void connect(const xpc::VPNConfig& config, ConnectFailure onFailure) = 0;
    virtual void disconnect(const std::vector<xpc::OnDemandRule>& onDemandRules, Completion completion) = 0;
    /// The moment the tunnel came up, if known.
    virtual void fetchConnectionStartDate(DateCompletion completion) = 0;
    /// Removes the back end's stored system VPN configurations; reports the outcome.
    virtual void clearVPNConfigurations(FlagCompletion completion) = 0;
    /// Whether the back end's own system VPN configuration is set.
    virtual void isVPNConfigForCurrentManagerSet(FlagCompletion completion) = 0;
    /// Switches to the protocol run by the tunnel extension `with`.
    virtual void switchVPNManager(const xpc::VPNProtocol& to, const std::string& with, Completion completion) = 0;
    /// A snooze or a resume for the running tunnel.
    virtual void handleAppTunnelMessage(const xpc::AppTunnelMessage& message) = 0;
};

}  // namespace zelk::vpnmanager

// The system-profile back end, whose name also carries the state type (VPN::State).
#include "ZelkVPNManager/VPN.h"
