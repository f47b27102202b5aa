#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ZelkKeychain/ZelkKeychain.h"
#include "ZelkVPNManager/OVPNHelperInstaller.h"
#include "ZelkVPNManager/OVPNStateNotifier.h"
#include "ZelkVPNManager/VPNInteractable.h"
#include "platform/dispatch/DispatchQueue.h"

namespace zelk::vpnmanager {

/// The OpenVPN back end: hands each configuration to the privileged helper
/// daemon, which runs OpenVPN as root, and reports the daemon's states
/// through its notifier.
///
/// After the helper connection is interrupted (the daemon crashed or was
/// restarted) the back end connects again with the last configuration, but
/// only while a connection is wanted: from a connect until the next disconnect.
class OVPNHelperInteractor : public VPNInteractable,
                             public OVPNHelperStateDelegate,
                             public std::enable_shared_from_this<OVPNHelperInteractor> {
public:
    using Ptr = std::shared_ptr<OVPNHelperInteractor>;
    using SnoozeHandler = std::function<bool()>;

    static constexpr const char* requiredHelperVersion = "2.2.2";
    static constexpr const char* keychainAccessGroup = "QX7RMB2TWD.group.com.zelkvpn.tunnel";
    /// The domain of the failure a connect gets when the helper can be neither
    /// reached nor installed; its description says why.
    static constexpr const char* helperUnusableErrorDomain = "com.zelkvpn.osx.helper.unusable";

    struct Options {
        /// None: a store with no trusted application paths and keychainAccessGroup.
        keychain::ZelkKeychain::Ptr keychain;
        /// The installer's settings (socket directory, label, privileged installation).
        OVPNHelperInstaller::Options installer;
    };

    /// A new back end; it connects at once to an installed helper daemon.
    static Ptr make(Options options);
    static Ptr make() { return make(Options{}); }
    ~OVPNHelperInteractor() override;

    std::optional<xpc::VPNConfig> vpnManagerConfig() const;
    void setVpnManagerConfig(std::optional<xpc::VPNConfig> config);
    ConnectFailure onConnectFailure() const;
    void setOnConnectFailure(ConnectFailure onFailure);
    const OVPNHelperInstaller::Ptr& helperInstaller() const { return helperInstaller_; }
    const keychain::ZelkKeychain::Ptr& keychain() const { return keychain_; }
    const platform::DispatchQueue::Ptr& serviceQueue() const { return serviceQueue_; }
    const OVPNStateNotifier::Ptr& ovpnStateNotifier() const { return ovpnStateNotifier_; }
    /// Whether the user wants a tunnel: set by connect, cleared by disconnect.
    bool isConnectionWanted() const { return connectionWanted_.load(); }

    // VPNInteractable
    bool supportsIncludeAllNetworks() const override { return false; }
    VPNStateNotifying::Ptr stateNotifier() const override { return ovpnStateNotifier_; }
    xpc::VPNProtocol protocolType() const override {
        return xpc::VPNProtocol::ovpn(xpc::VPNProtocol::CommunicationProtocol::tcp);
    }
    void connect(const xpc::VPNConfig& config, ConnectFailure onFailure) override;
    void disconnect(const std::vector<xpc::OnDemandRule>& onDemandRules, Completion completion) override;
    /// Answers no date when there is no helper connection.
    void fetchConnectionStartDate(DateCompletion completion) override;
    void clearVPNConfigurations(FlagCompletion completion) override;
    void isVPNConfigForCurrentManagerSet(FlagCompletion completion) override;
    void switchVPNManager(const xpc::VPNProtocol& to, const std::string& with, Completion completion) override;
    void handleAppTunnelMessage(const xpc::AppTunnelMessage& message) override;

    void setSnoozeHandler(SnoozeHandler handler);

    // OVPNHelperStateDelegate
    void helperServiceInvalidated() override;
    void helperServiceInterrupted() override;

    struct Tag {};
    OVPNHelperInteractor(Tag, Options options);

private:
    void init();

    const keychain::ZelkKeychain::Ptr keychain_;
    const platform::DispatchQueue::Ptr serviceQueue_;
    const OVPNStateNotifier::Ptr ovpnStateNotifier_;
    const OVPNHelperInstaller::Ptr helperInstaller_;

    mutable std::mutex mutex_;
    std::optional<xpc::VPNConfig> vpnManagerConfig_;
    ConnectFailure onConnectFailure_;
    std::atomic<bool> connectionWanted_{false};
};

}  // namespace zelk::vpnmanager
