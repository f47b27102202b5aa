#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ZelkAppCore/account/ZelkUser.h"
#include "ZelkAppCore/api/ReachabilityNotifying.h"
#include "ZelkAppCore/connection/ConnectionHandler.h"
#include "ZelkAppCore/connection/WiFiNameProvider.h"
#include "ZelkAppCore/database/tests/RecordingLogger.h"
#include "ZelkAppCore/database/tests/StoreFixture.h"
#include "ZelkVPNManager/VPNInteractable.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/netlink/NetworkReachability.h"

namespace zelk::app::testing {

using vpnmanager::VPNState;
using State = VPNState::ConnectionState;

inline VPNState vpnState(State state, std::optional<std::string> server = std::nullopt) {
    return VPNState(std::move(server), state, std::nullopt);
}

/// A state notifier whose state the test sets; observers are told synchronously.
class SettableNotifier final : public vpnmanager::VPNStateNotifying {
public:
    VPNState state() const override { return current; }
    void register_(vpnmanager::VPNStateObserving::Ptr observer) override {
        observers.push_back(observer);
        observer->vpnStateDidChange(current);
    }
    void deregister(const vpnmanager::VPNStateObserving::Ptr& observer) override { std::erase(observers, observer); }
    void forceStateUpdate() override { set(current); }
    void set(VPNState state) {
        current = std::move(state);
        for (const auto& observer : std::vector(observers)) observer->vpnStateDidChange(current);
    }

    VPNState current = vpnState(State::disconnected);
    std::vector<vpnmanager::VPNStateObserving::Ptr> observers;
};

/// A back end that records the tunnel messages and the configuration requests.
class RecordingVPN final : public vpnmanager::VPNInteractable {
public:
    bool supportsIncludeAllNetworks() const override { return false; }
    vpnmanager::VPNStateNotifying::Ptr stateNotifier() const override { return notifier; }
    xpc::VPNProtocol protocolType() const override {
        return xpc::VPNProtocol::ovpn(xpc::VPNProtocol::CommunicationProtocol::udp);
    }
    void connect(const xpc::VPNConfig&, ConnectFailure) override {}
    void disconnect(const std::vector<xpc::OnDemandRule>&, Completion completion) override {
        ++disconnects;
        if (completion) completion();
    }
    void fetchConnectionStartDate(DateCompletion completion) override { completion(connectionStartDate); }
    void clearVPNConfigurations(FlagCompletion completion) override {
        ++clears;
        completion(clearSucceeds);
    }
    void isVPNConfigForCurrentManagerSet(FlagCompletion completion) override { completion(configSet); }
    void switchVPNManager(const xpc::VPNProtocol& protocol, const std::string&, Completion completion) override {
        switches.push_back(protocol.rawValue());
        completion();
    }
    void handleAppTunnelMessage(const xpc::AppTunnelMessage& message) override {
        const auto seconds = std::to_string(static_cast<int>(message.snoozeSeconds()));
        messages.push_back(message.isResume() ? message.rawValue() : "snooze " + seconds);
    }

    std::shared_ptr<SettableNotifier> notifier = std::make_shared<SettableNotifier>();
    /// What the back end answers for the connection's start.
    std::optional<Date> connectionStartDate;
    std::vector<std::string> messages;
    /// The raw value of each protocol the back end was switched to.
    std::vector<std::string> switches;
    bool configSet = true;
    bool clearSucceeds = true;
    int clears = 0;
    int disconnects = 0;
};

/// A network notifier whose connection type the test sets; it calls back only when
/// the test reports a change.
class SettableReachability final : public core::ReachabilityNotifying {
public:
    core::ConnectionType connectionType() const override { return type; }
    void setWhenReachable(NetworkCallback callback) override { whenReachable = std::move(callback); }
    void setWhenUnreachable(NetworkCallback callback) override { whenUnreachable = std::move(callback); }
    void startNotifier() override {
        if (startFails) throw std::runtime_error("no network observation");
    }
    void stopNotifier() override {}

    /// Sets the type, then calls the reachable handler (or the unreachable one for `none`).
    void report(core::ConnectionType reported) {
        type = reported;
        const auto& callback = reported == core::ConnectionType::none ? whenUnreachable : whenReachable;
        if (callback) callback(*this);
    }

    core::ConnectionType type = core::ConnectionType::wifi;
    bool startFails = false;
    NetworkCallback whenReachable;
    NetworkCallback whenUnreachable;
};

/// The flags the on-demand reachability check reads (`Reachability::setFlagSource`): the
/// network as the test sets it, reachable until told otherwise.
class SettableReachabilityFlags final : public platform::ReachabilityProviding {
public:
    class Target final : public platform::ReachabilityTarget {
    public:
        explicit Target(const SettableReachabilityFlags& owner) : owner_(owner) {}
        std::optional<platform::ReachabilityFlags> flags() override { return owner_.flags; }

    private:
        const SettableReachabilityFlags& owner_;
    };
    std::unique_ptr<platform::ReachabilityTarget> createWithAddress(const sockaddr*, socklen_t) override {
        return std::make_unique<Target>(*this);
    }
    platform::ReachabilityFlags flags = platform::ReachabilityFlag::reachable;
};

/// The Wi-Fi name the test sets.
class SettableWiFiName final : public core::WiFiNameProvider {
public:
    std::optional<std::string> currentWiFiName() const override { return name; }
    std::optional<std::string> name = "Home";
};

/// The core's connection handler with its connect and disconnect recorded; a
/// disconnect reports `disconnected` and takes the back end down with the current rules.
class RecordingHandler final : public core::ConnectionHandler {
public:
    RecordingHandler(vpnmanager::VPNInteractable::Ptr vpn, core::VPNConfigProvider::Ptr provider,
                     core::UserSession::Ptr session, core::DBHelper::Ptr db, std::vector<std::string>& journal)
        : ConnectionHandler(nullptr, std::move(vpn), std::move(provider), std::move(session), std::move(db)),
          journal_(journal) {}
    void connectAsync(const core::ConnectionConfig& to) override {
        configs.push_back(to);
        journal_.push_back("connect " + to.connectionTarget().rawValue() + " " + to.trigger().rawValue());
    }
    void disconnectAsync(std::function<void()> completion) override {
        journal_.push_back("disconnect");
        if (setStateAction) setStateAction(core::AppStateManagerConstants::AppState::Case::disconnected, std::nullopt);
        vpnManager()->disconnect(vpnConfigProvider()->onDemandRules(), std::move(completion));
    }
    std::vector<core::ConnectionConfig> configs;

private:
    std::vector<std::string>& journal_;
};

/// A real store and standard defaults of its own, both in the fixture's folder.
class ConnectionControlFixture : public core::testing::StoreFixture {
protected:
    void SetUp() override {
        StoreFixture::SetUp();
        defaults = std::make_shared<platform::UserDefaults>("com.zelkvpn.osx", root.path() / "config");
        platform::UserDefaults::setStandard(defaults);
    }
    void TearDown() override {
        platform::UserDefaults::setStandard(nullptr);
        StoreFixture::TearDown();
    }
    /// A signed-in user in the store.
    void signIn() {
        core::ZelkUser user{std::vector<core::UserService>{}};
        user.id = 1;
        user.username = "alice";
        db->saveUser(user);
    }
    /// The auto-connect rule and the trusted networks in the store.
    void storeRule(core::AutoConnectRule rule, std::vector<std::string> trusted, bool ethernetTrusted = false) {
        auto config = db->autoConnectConfig();
        config.connectRule = rule;
        config.wifiExceptionSSIDs = std::move(trusted);
        config.isEthernetTrusted = ethernetTrusted;
        db->updateAutoConnectConfig(config);
    }

    platform::UserDefaults::Ptr defaults;
    std::shared_ptr<RecordingVPN> vpn = std::make_shared<RecordingVPN>();
    std::shared_ptr<core::testing::RecordingLogger> log = std::make_shared<core::testing::RecordingLogger>();
};

}  // namespace zelk::app::testing
