#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ZelkKeychain/ZelkKeychain.h"
#include "ZelkVPNManager/VPNInteractable.h"
#include "ZelkVPNManager/VPNState.h"
#include "ZelkXPCDataStructures/VPNConfig.h"
#include "platform/netext/VPNManager.h"
#include "platform/notifications/NotificationCenter.h"

namespace zelk::vpnmanager {

/// Turns a VPNConfig into the protocol settings of a system VPN profile.
struct VPNProtocolBuilder {
    /// IKEv2 with the service's security associations.
    platform::VPNProtocolConfiguration ikev2Protocol(const xpc::VPNConfig& config) const;
    /// A tunnel-provider protocol whose provider finds its stored tunnel
    /// configuration by `configReference` (a keychain persistent reference).
    platform::VPNProtocolConfiguration tunnelProviderProtocol(const std::vector<std::uint8_t>& configReference,
                                                              const xpc::VPNConfig& config,
                                                              const std::string& providerBundleIdentifier) const;
    /// User name, server address, password reference and the kill-switch flags.
    void applyCommonSettings(platform::VPNProtocolConfiguration& to, const xpc::VPNConfig& config) const;
};

/// The back end that runs tunnels through system VPN profiles: the personal
/// IKEv2 profile, or a tunnel-provider profile for Tessel and OpenVPN.
/// Made only by VPNFactory::create; it watches its own state notifier.
class VPN : public VPNInteractable, public VPNStateObserving, public std::enable_shared_from_this<VPN> {
public:
    using Ptr = std::shared_ptr<VPN>;
    using State = VPNState;
    using SnoozeHandler = std::function<bool()>;
    using ManagerCompletion = std::function<void(platform::VPNManager::Ptr manager)>;

    /// Whether the kill-switch flags (include all networks, exclude local
    /// networks) are set on system profiles: not until a tunnel provider
    /// enforces them.
    static constexpr bool includeAllNetworksSupported = false;

    /// Finds or creates the profile of a protocol and fills it from a
    /// container. A value: each asynchronous step works on the copy it started with.
    struct Connection {
        xpc::VPNProtocol protocolType;
        /// Bundle identifier of the tunnel extension for Tessel or OpenVPN.
        std::string extensionIdentifier;
        VPNProtocolBuilder protocolBuilder;
        keychain::KeychainConfigManaging::Ptr keychainConfigManager;

        /// Hands over the profile of `protocolType`, loaded or new; never none.
        void loadOrCreateVPNManager(const ManagerCompletion& completionHandler) const;
        /// Given the answer of loading all tunnel-provider profiles: the first
        /// whose provider is `extensionIdentifier`, or none.
        void loadCustomTunnelManager(const std::optional<std::vector<platform::TunnelProviderManager::Ptr>>& managers,
                                     const std::optional<platform::NetExtError>& error,
                                     const ManagerCompletion& completionHandler) const;
        /// Hands over the profile prepared for `config`, not yet saved again.
        void createVPNManagerAndConfigFile(const xpc::VPNConfig& from,
                                           const ManagerCompletion& completionHandler) const;
    };

    /// Turns the status of the adopted profile's connection into states.
    class StateNotifier : public VPNStateNotifying, public std::enable_shared_from_this<StateNotifier> {
    public:
        using Ptr = std::shared_ptr<StateNotifier>;

        StateNotifier(platform::NotificationCenter::Ptr notificationCenter, SnoozeHandler snoozeHandler);
        ~StateNotifier() override;

        VPNState state() const override;
        /// Assigns the state and announces it to every observer, in list order.
        void setState(VPNState state);
        /// Adds the observer (tells it nothing now).
        void register_(VPNStateObserving::Ptr observer) override;
        void deregister(const VPNStateObserving::Ptr& observer) override;
        /// Runs updateState().
        void forceStateUpdate() override;

        /// The target of the status-change notification.
        void didStateChange();
        void startObservingStatus();
        void stopObservingStatus();
        /// Maps the connection's status and announces a changed connection state.
        void updateState();
        /// The state of a status (connected is snoozed while the snooze handler says so).
        std::optional<VPNState::ConnectionState> connectionState(platform::VPNStatus for_) const;

        const platform::NotificationCenter::Ptr& notificationCenter() const { return notificationCenter_; }
        std::optional<VPNState> previousVPNState() const;
        platform::VPNManager::Ptr vpnManager() const;
        void setVpnManager(platform::VPNManager::Ptr manager);

    private:
        std::vector<VPNStateObserving::Ptr> observers() const;
        void announce(const VPNState& state);

        const platform::NotificationCenter::Ptr notificationCenter_;
        const SnoozeHandler isConnectionSnoozed_;
        // Serialises updates and error states; an observer may re-enter on its thread.
        mutable std::recursive_mutex updateMutex_;
        mutable std::mutex stateMutex_;  // guards the state, previous state, manager and observation
        std::optional<VPNState> previousVPNState_;
        VPNState state_;
        platform::VPNManager::Ptr vpnManager_;
        platform::NotificationObservation observation_;
        mutable std::mutex lock_;  // guards delegates_
        std::vector<VPNStateObserving::Ptr> delegates_;
    };

    static constexpr const char* defaultLastVPNConnectionDateKey = "lastConnectionDate";

    VPN(std::string lastVPNConnectionDateKey, platform::VPNManager::Ptr vpnManager, Connection connection,
        StateNotifier::Ptr vpnStateNotifier);

    const std::string& lastVPNConnectionDateKey() const { return lastVPNConnectionDateKey_; }
    platform::VPNManager::Ptr vpnManager() const;
    Connection connection() const;
    const StateNotifier::Ptr& vpnStateNotifier() const { return vpnStateNotifier_; }

    // VPNInteractable
    bool supportsIncludeAllNetworks() const override { return includeAllNetworksSupported; }
    VPNStateNotifying::Ptr stateNotifier() const override { return vpnStateNotifier_; }
    xpc::VPNProtocol protocolType() const override;
    /// Failures show as the error state; `onFailure` is not called.
    void connect(const xpc::VPNConfig& config, ConnectFailure onFailure) override;
    void disconnect(const std::vector<xpc::OnDemandRule>& onDemandRules, Completion completion) override;
    /// Answers before it returns.
    void fetchConnectionStartDate(DateCompletion completion) override;
    /// The completion runs on the main queue.
    void clearVPNConfigurations(FlagCompletion completion) override;
    void isVPNConfigForCurrentManagerSet(FlagCompletion completion) override;
    void switchVPNManager(const xpc::VPNProtocol& to, const std::string& with, Completion completion) override;
    void handleAppTunnelMessage(const xpc::AppTunnelMessage& message) override;

    // VPNStateObserving: records the start of a connection.
    void vpnStateDidChange(const VPNState& vpnState) override;

    void sendSnoozeMessage(double seconds);
    void sendResumeMessage(xpc::AppTunnelMessage::ResumeType type);
    void startConnection(const xpc::VPNConfig& config);
    void setErrorState(const std::optional<platform::NetExtError>& error);

    /// Adopts `manager` as the profile in use; `completion` runs even when
    /// the back end is gone.
    static void adoptVPNManager(const std::weak_ptr<VPN>& vpn, const platform::VPNManager::Ptr& manager,
                                bool updateState, const Completion& completion);
    /// The tunnel-provider profiles, then the personal profile.
    static void loadAllVPNManagers(const std::function<void(std::vector<platform::VPNManager::Ptr>)>& completion);

private:
    /// Stops the tunnel, leaves `rules` on the profile, clears its kill switch and saves it.
    static void stopAndReset(const platform::VPNManager::Ptr& manager, const std::vector<xpc::OnDemandRule>& rules,
                             const char* function);

    const std::string lastVPNConnectionDateKey_;
    const StateNotifier::Ptr vpnStateNotifier_;
    mutable std::mutex mutex_;  // guards the manager and the connection
    platform::VPNManager::Ptr vpnManager_;
    Connection connection_;
};

/// The text sent to a tunnel extension for a snooze: the seconds as the
/// shortest decimal text that reads back to the same number, with ".0" for
/// whole numbers (300 gives "300.0").
std::string snoozeMessageText(double seconds);
/// An error as the log shows it: Error Domain=<domain> Code=<code> "<text>".
std::string errorDescription(const platform::NetExtError& error);
/// The profile's rule for a container's rule.
platform::OnDemandRule onDemandRule(const xpc::OnDemandRule& rule);

}  // namespace zelk::vpnmanager
