/*
 * Drives a system VPN profile: it prepares and adopts one, saves it, starts or stops its tunnel
 * and sends messages to its extension. Connecting and switching both pass through adoptVPNManager,
 * which moves the back end and its state notifier to the same profile. Work then continues in
 * callbacks that hold the back end weakly, so a pending one does not keep it alive. The mutex
 * guards only the current profile and the connection settings, and is released before profile
 * operations and notifier calls. Failures while saving, loading or starting end in setErrorState,
 * while failures while stopping are only logged.
 */
#include "ZelkVPNManager/VPN.h"

#include <charconv>
#include <system_error>

#include "ZelkVPNManager/ZelkVPNManager.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/dispatch/DispatchQueue.h"

namespace zelk::vpnmanager {

using ConnectionState = VPNState::ConnectionState;
using platform::LogFlag;
using platform::NetExtError;
using platform::TunnelProviderManager;
using platform::VPNManager;
using platform::VPNStatus;

namespace {

void log(LogFlag flag, std::string message, const char* function) {
    detail::log(*logger(), flag, std::move(message), function);
}

// The order of the rules is kept.
std::vector<platform::OnDemandRule> onDemandRules(const std::vector<xpc::OnDemandRule>& rules) {
    std::vector<platform::OnDemandRule> converted;
    converted.reserve(rules.size());
    for (const auto& rule : rules) converted.push_back(onDemandRule(rule));
    return converted;
}

std::vector<std::uint8_t> utf8(const std::string& text) { return {text.begin(), text.end()}; }

}  // namespace

std::string errorDescription(const NetExtError& error) {
    return std::string("Error Domain=") + NetExtError::domain +
           " Code=" + std::to_string(static_cast<std::int64_t>(error.code())) + " \"" + error.what() + "\"";
}

std::string snoozeMessageText(double seconds) {
    char buffer[64];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, seconds);
    std::string text = error == std::errc() ? std::string(buffer, end) : std::to_string(seconds);
    // A whole number such as 300 is written as "300" and gets ".0". Text with a point or an
    // exponent, such as "0.5" or "1e+30", stays as it is, and the `n` in the set keeps "inf" and
    // "nan" from getting a suffix.
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
    return text;
}

platform::OnDemandRule onDemandRule(const xpc::OnDemandRule& rule) {
    return platform::OnDemandRule{
        .action = static_cast<platform::OnDemandRule::Action>(static_cast<std::int64_t>(rule.action)),
        .interfaceTypeMatch =
            static_cast<platform::OnDemandRule::InterfaceType>(static_cast<std::int64_t>(rule.interfaceTypeMatch)),
        .SSIDMatch = rule.SSIDMatch,
    };
}

VPN::VPN(std::string lastVPNConnectionDateKey, VPNManager::Ptr vpnManager, Connection connection,
         StateNotifier::Ptr vpnStateNotifier)
    : lastVPNConnectionDateKey_(std::move(lastVPNConnectionDateKey)),
      vpnStateNotifier_(std::move(vpnStateNotifier)),
      vpnManager_(std::move(vpnManager)),
      connection_(std::move(connection)) {}

VPNManager::Ptr VPN::vpnManager() const {
    std::lock_guard guard(mutex_);
    return vpnManager_;
}

VPN::Connection VPN::connection() const {
    std::lock_guard guard(mutex_);
    return connection_;
}

xpc::VPNProtocol VPN::protocolType() const { return connection().protocolType; }

// MARK: - Profiles

void VPN::loadAllVPNManagers(const std::function<void(std::vector<VPNManager::Ptr>)>& completion) {
    // The callback fills this local by reference and the list is moved out below, so the load has
    // to call back before it returns.
    std::vector<VPNManager::Ptr> all;
    // A failed load counts as no profiles.
    TunnelProviderManager::loadAllFromPreferences([&](auto managers, auto /*error*/) {
        if (managers) all.assign(managers->begin(), managers->end());
    });
    auto shared = VPNManager::shared();
    // The personal profile is listed whether or not it loads, so the list is never empty. Callers
    // look at its protocol configuration to see whether it is set up.
    shared->loadFromPreferences([](auto /*error*/) {});
    all.push_back(std::move(shared));
    if (completion) completion(std::move(all));
}

// Answers true at the first profile that has a protocol configuration. The search covers the
// personal profile and all loaded tunnel-provider profiles, not just the adopted one.
void VPN::isVPNConfigForCurrentManagerSet(FlagCompletion completion) {
    loadAllVPNManagers([completion = std::move(completion)](std::vector<VPNManager::Ptr> managers) {
        for (const auto& manager : managers) {
            if (manager->protocolConfiguration()) {
                if (completion) completion(true);
                return;
            }
        }
        if (completion) completion(false);
    });
}

void VPN::adoptVPNManager(const std::weak_ptr<VPN>& vpn, const VPNManager::Ptr& manager, bool updateState,
                          const Completion& completion) {
    if (auto self = vpn.lock()) {
        {
            // The lock covers only the swap. The notifier calls below can reach observers, and
            // this back end is one of them, so they must run unlocked.
            std::lock_guard guard(self->mutex_);
            self->vpnManager_ = manager;
        }
        const auto& notifier = self->vpnStateNotifier_;
        // Observation stops before the manager is replaced and starts again afterwards, so that it
        // follows the new profile and not the old one.
        notifier->stopObservingStatus();
        notifier->setVpnManager(manager);
        notifier->startObservingStatus();
        if (updateState) notifier->updateState();
    }
    if (completion) completion();
}

// MARK: - Connecting

void VPN::connect(const xpc::VPNConfig& config, ConnectFailure /*onFailure*/) {
    std::weak_ptr<VPN> weak = weak_from_this();
    connection().createVPNManagerAndConfigFile(config, [weak, config](VPNManager::Ptr manager) {
        // Adoption comes first because startConnection takes its profile from vpnManager(). No
        // state update is asked for here, unlike in a switch.
        adoptVPNManager(weak, manager, false, nullptr);
        if (auto self = weak.lock()) self->startConnection(config);
    });
}

void VPN::startConnection(const xpc::VPNConfig& config) {
    auto manager = vpnManager();
    if (!manager) return;
    // The system does not start a disabled profile, so it is enabled before the save.
    manager->setEnabled(true);
    manager->setOnDemandEnabled(true);
    manager->setOnDemandRules(onDemandRules(config.onDemandRules()));
    std::weak_ptr<VPN> weak = weak_from_this();
    // The callbacks hold the manager strongly, so save, load and start all act on one profile even
    // if another is adopted meanwhile.
    manager->saveToPreferences([weak, manager](const std::optional<NetExtError>& saveError) {
        auto self = weak.lock();
        if (!self) return;
        if (saveError) {
            self->setErrorState(saveError);
            return;
        }
        // The profile is read back after the save, because the system may refuse to start a
        // configuration that was saved but not reloaded.
        manager->loadFromPreferences([weak, manager](const std::optional<NetExtError>& loadError) {
            auto vpn = weak.lock();
            if (!vpn) return;
            if (loadError) {
                vpn->setErrorState(loadError);
                return;
            }
            // A refused start arrives as an exception, not as a callback argument, and is turned
            // into the same error state as a failed save or load.
            try {
                manager->connection()->startVPNTunnel();
            } catch (const NetExtError& error) {
                log(LogFlag::error, "Start tunnel error: " + errorDescription(error), "startConnection(config:)");
                vpn->setErrorState(error);
            }
        });
    });
}

void VPN::setErrorState(const std::optional<NetExtError>& error) {
    log(LogFlag::error,
        "VPN profile error: " + (error ? errorDescription(*error) : std::string("nil")) + " " +
            (error ? std::string(error->what()) : std::string("nil")),
        "setErrorState(error:)");
    std::optional<std::string> serverAddress;
    // The address comes from the notifier's profile, the one whose status observers see. Without a
    // profile or protocol configuration the error state carries no address.
    if (auto manager = vpnStateNotifier_->vpnManager()) {
        if (auto protocol = manager->protocolConfiguration()) serverAddress = protocol->serverAddress;
    }
    std::optional<VPNError> failure;
    // A missing error still publishes the error state, just without details.
    if (error) {
        failure = VPNError{NetExtError::domain, static_cast<std::int64_t>(error->code()), error->what()};
    }
    vpnStateNotifier_->setState(VPNState(serverAddress, ConnectionState::error, failure));
}

// MARK: - Disconnecting and switching

void VPN::stopAndReset(const VPNManager::Ptr& manager, const std::vector<xpc::OnDemandRule>& rules,
                       const char* function) {
    manager->connection()->stopVPNTunnel();
    // stopVPNTunnel leaves on-demand switched on, so the old rules could bring the tunnel up
    // again. They are replaced by the caller's rules, and a switch passes an empty list.
    manager->setOnDemandRules(onDemandRules(rules));
    if (auto protocol = manager->protocolConfiguration()) {
        protocol->includeAllNetworks = false;
        protocol->excludeLocalNetworks = false;
        manager->setProtocolConfiguration(std::move(protocol));
    }
    // A failed save is only logged; callers carry on and get no word of it.
    manager->saveToPreferences([function](const std::optional<NetExtError>& error) {
        if (error) log(LogFlag::error, "Can't save profile error: " + errorDescription(*error), function);
    });
}

void VPN::disconnect(const std::vector<xpc::OnDemandRule>& onDemandRules, Completion completion) {
    auto manager = vpnManager();
    if (!manager) {
        if (completion) completion();
        return;
    }
    std::weak_ptr<VPN> weak = weak_from_this();
    // The completion runs in each case: after a stop, when no profile is configured, and when the
    // back end is gone. Only the stop itself depends on the check.
    isVPNConfigForCurrentManagerSet([weak, manager, onDemandRules, completion](bool present) {
        auto self = weak.lock();
        if (present && self) stopAndReset(manager, onDemandRules, "disconnect(onDemandRules:completion:)");
        if (completion) completion();
    });
}

void VPN::switchVPNManager(const xpc::VPNProtocol& to, const std::string& with, Completion completion) {
    std::weak_ptr<VPN> weak = weak_from_this();
    auto proceed = [weak, to, with, completion] {
        // The new protocol and extension are stored under the lock and a copy is taken out, so the
        // profile is loaded without holding the mutex. The guard is declared after `self` and
        // therefore unlocks first, which matters if `self` is the last owner of the mutex.
        Connection connection = [&] {
            auto self = weak.lock();
            if (!self) return Connection{to, with, {}, nullptr};
            std::lock_guard guard(self->mutex_);
            self->connection_.protocolType = to;
            self->connection_.extensionIdentifier = with;
            return self->connection_;
        }();
        if (!weak.lock()) return;
        connection.loadOrCreateVPNManager(
            [weak, completion](VPNManager::Ptr manager) { adoptVPNManager(weak, manager, true, completion); });
    };
    auto current = vpnManager();
    // Without an adopted profile there is no tunnel to stop, so the new one is loaded right away.
    if (!current) {
        proceed();
        return;
    }
    isVPNConfigForCurrentManagerSet([weak, current, proceed](bool present) {
        // The old profile is stopped and its rules emptied before the new one is loaded, so it
        // does not start again on demand beside it.
        if (present && weak.lock()) stopAndReset(current, {}, "switchVPNManager(to:with:completion:)");
        proceed();
    });
}

void VPN::clearVPNConfigurations(FlagCompletion completion) {
    loadAllVPNManagers([completion = std::move(completion)](std::vector<VPNManager::Ptr> managers) {
        struct Group {
            std::mutex mutex;
            std::size_t pending = 0;
            std::vector<VPNManager::Ptr> removed;
        };
        auto group = std::make_shared<Group>();
        // The full count is set before any removal starts. With three profiles it goes 3, 2, 1, 0;
        // counting up inside the loop would let a callback that runs at once reach zero after the
        // first profile and answer too early.
        group->pending = managers.size();
        auto leave = [group, completion] {
            bool anyRemoved = false;
            {
                std::lock_guard guard(group->mutex);
                // Only the callback that brings the count to zero goes on, so the completion is
                // queued once. It gets true if at least one removal succeeded.
                if (--group->pending != 0) return;
                anyRemoved = !group->removed.empty();
            }
            platform::DispatchQueue::main()->async([completion, anyRemoved] {
                if (completion) completion(anyRemoved);
            });
        };
        for (const auto& manager : managers) {
            manager->removeFromPreferences([group, manager, leave](const std::optional<NetExtError>& error) {
                if (!error) {
                    manager->setProtocolConfiguration(std::nullopt);
                    // This guard ends with the `if` block, before leave() locks the same
                    // non-recursive mutex; widening its scope would deadlock. A failed removal is
                    // not listed but still has to call leave(), or the count would never reach
                    // zero.
                    std::lock_guard guard(group->mutex);
                    group->removed.push_back(manager);
                }
                leave();
            });
        }
    });
}

// MARK: - Start date

void VPN::fetchConnectionStartDate(DateCompletion completion) {
    std::optional<Date> date;
    // The recorded date wins over the connection's own, and a stored value of another type is
    // ignored. The completion gets no date when neither source has one.
    if (auto stored = platform::UserDefaults::standard()->object(lastVPNConnectionDateKey_)) {
        if (const auto* value = stored->getIf<platform::DefaultsDate>()) date = *value;
    }
    if (!date) {
        if (auto manager = vpnManager()) date = manager->connection()->connectedDate();
    }
    if (completion) completion(date);
}

void VPN::vpnStateDidChange(const VPNState& vpnState) {
    const auto previous = vpnStateNotifier_->previousVPNState();
    if (!previous) return;
    const auto before = previous->connectionState();
    // The start date is written only when connecting or reasserting turns into connected. Going
    // from snoozed back to connected keeps the earlier date, so a snooze does not restart the
    // connection time. This relies on the notifier having stored the previous state before it
    // announces the new one.
    if ((before == ConnectionState::connecting || before == ConnectionState::reasserting) &&
        vpnState.connectionState() == ConnectionState::connected) {
        platform::UserDefaults::standard()->set(platform::DefaultsValue(std::chrono::system_clock::now()),
                                                lastVPNConnectionDateKey_);
    }
}

// MARK: - Tunnel messages

void VPN::handleAppTunnelMessage(const xpc::AppTunnelMessage& message) {
    if (message.isResume()) {
        sendResumeMessage(message.resumeType());
    } else {
        sendSnoozeMessage(message.snoozeSeconds());
    }
}

namespace {

/// The provider session of a connected tunnel-provider profile, or none.
std::shared_ptr<platform::TunnelProviderSession> connectedSession(const VPNManager::Ptr& manager) {
    if (!manager) return nullptr;
    // A personal IKEv2 profile has no provider session, so the cast gives null and the message is
    // dropped.
    auto session = std::dynamic_pointer_cast<platform::TunnelProviderSession>(manager->connection());
    if (!session || session->status() != VPNStatus::connected) return nullptr;
    return session;
}

}  // namespace

void VPN::sendSnoozeMessage(double seconds) {
    auto session = connectedSession(vpnManager());
    if (!session) return;
    try {
        session->sendProviderMessage(utf8(snoozeMessageText(seconds)), nullptr);
    } catch (const NetExtError&) {
        // A tunnel that cannot take the message keeps running unsnoozed.
    }
    // A snooze need not change the connection's status, so the state is worked out again here to
    // let the snooze handler turn connected into snoozed. This also runs after a failed send.
    vpnStateNotifier_->updateState();
}

void VPN::sendResumeMessage(xpc::AppTunnelMessage::ResumeType type) {
    auto session = connectedSession(vpnManager());
    if (!session) return;
    try {
        // The extension gets the raw text of the resume type. A failed send is swallowed, so the
        // caller is not told.
        session->sendProviderMessage(utf8(xpc::AppTunnelMessage::rawValue(type)), nullptr);
    } catch (const NetExtError&) {
    }
}

}  // namespace zelk::vpnmanager
