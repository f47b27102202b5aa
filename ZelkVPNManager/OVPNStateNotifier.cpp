/*
 * Keeps the latest tunnel state, the configuration and the observer list under one mutex, and
 * passes each published state to the observers. Methods that notify copy what they need while
 * locked and make the calls after unlocking, so an observer may call back into the notifier
 * without deadlock. The mutex is not recursive, so no method may call another locking method while
 * holding it.
 */
#include "ZelkVPNManager/OVPNStateNotifier.h"

#include <algorithm>

namespace zelk::vpnmanager {

using ConnectionState = VPN::State::ConnectionState;

// An observer registered before the first publish is told this invalid state.
OVPNStateNotifier::OVPNStateNotifier() : state_(std::string(), ConnectionState::invalid, std::nullopt) {}

std::optional<xpc::VPNConfig> OVPNStateNotifier::vpnManagerConfig() const {
    std::lock_guard guard(lock_);
    return vpnManagerConfig_;
}

void OVPNStateNotifier::setVpnManagerConfig(std::optional<xpc::VPNConfig> config) {
    std::lock_guard guard(lock_);
    vpnManagerConfig_ = std::move(config);
}

VPN::State OVPNStateNotifier::state() const {
    std::lock_guard guard(lock_);
    return state_;
}

void OVPNStateNotifier::register_(VPNStateObserving::Ptr observer) {
    if (!observer) return;
    std::optional<VPN::State> current;
    {
        std::lock_guard guard(lock_);
        // Adding the observer and copying the state happen under one lock, so no publish can slip
        // between them unseen. The list is not checked for duplicates: an observer added twice is
        // told twice.
        delegates_.push_back(observer);
        current = state_;
    }
    observer->vpnStateDidChange(*current);
}

void OVPNStateNotifier::deregister(const VPNStateObserving::Ptr& observer) {
    std::vector<VPNStateObserving::Ptr> removed;
    {
        std::lock_guard guard(lock_);
        // The partition keeps the other observers in registration order and the removed pointers
        // intact, so they can be moved out. Removing A from A, B, A, C leaves B, C in front and
        // both A entries behind `end`.
        auto end = std::stable_partition(delegates_.begin(), delegates_.end(),
                                         [&](const auto& entry) { return entry != observer; });
        removed.assign(std::make_move_iterator(end), std::make_move_iterator(delegates_.end()));
        delegates_.erase(end, delegates_.end());
    }
    // `removed` is released here, outside the lock: an observer's destructor may use the notifier.
}

void OVPNStateNotifier::forceStateUpdate() {
    std::vector<VPNStateObserving::Ptr> observers;
    std::optional<VPN::State> current;
    {
        std::lock_guard guard(lock_);
        // The loop runs over a copy, so observers may register or deregister during it. One that
        // deregisters midway is kept alive by the copy and may still be called.
        observers = delegates_;
        current = state_;
    }
    for (const auto& observer : observers) observer->vpnStateDidChange(*current);
}

void OVPNStateNotifier::publish(std::optional<std::string> serverAddress, ConnectionState connectionState,
                                std::optional<VPNError> error) {
    std::vector<VPNStateObserving::Ptr> observers;
    std::optional<VPN::State> current;
    {
        std::lock_guard guard(lock_);
        // The new state is not compared with the old one, so publishing an equal state notifies
        // everybody again.
        state_ = VPN::State(std::move(serverAddress), connectionState, std::move(error));
        observers = delegates_;
        current = state_;
    }
    for (const auto& observer : observers) observer->vpnStateDidChange(*current);
}

void OVPNStateNotifier::publishDisconnectedForConfig() {
    auto config = vpnManagerConfig();
    if (!config) return;
    publish(config->serverIp(), ConnectionState::disconnected, std::nullopt);
}

}  // namespace zelk::vpnmanager
