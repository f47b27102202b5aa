/*
 * Translates the system's tunnel status into the back end's own state and tells the listed
 * observers when it changes. A status notification leads to updateState, which reads the manager's
 * status, maps it, stores the result and announces it. Three locks divide the work: updateMutex_
 * puts whole updates in sequence, stateMutex_ guards the stored values, and lock_ guards the
 * observer list. Observers are called with only updateMutex_ held, so they can read the state or
 * change the list. A manager must be set before observation starts.
 */
#include <algorithm>

#include "ZelkVPNManager/VPN.h"

namespace zelk::vpnmanager {

using ConnectionState = VPNState::ConnectionState;
using platform::VPNStatus;

// Starts as invalid with an empty server text, which is not the same as no server.
VPN::StateNotifier::StateNotifier(platform::NotificationCenter::Ptr notificationCenter, SnoozeHandler snoozeHandler)
    : notificationCenter_(std::move(notificationCenter)),
      isConnectionSnoozed_(std::move(snoozeHandler)),
      state_(std::string(), ConnectionState::invalid, std::nullopt) {}

VPN::StateNotifier::~StateNotifier() { stopObservingStatus(); }

VPNState VPN::StateNotifier::state() const {
    std::lock_guard guard(stateMutex_);
    return state_;
}

std::optional<VPNState> VPN::StateNotifier::previousVPNState() const {
    std::lock_guard guard(stateMutex_);
    return previousVPNState_;
}

platform::VPNManager::Ptr VPN::StateNotifier::vpnManager() const {
    std::lock_guard guard(stateMutex_);
    return vpnManager_;
}

void VPN::StateNotifier::setVpnManager(platform::VPNManager::Ptr manager) {
    std::lock_guard guard(stateMutex_);
    vpnManager_ = std::move(manager);
}

std::vector<VPNStateObserving::Ptr> VPN::StateNotifier::observers() const {
    std::lock_guard guard(lock_);
    return delegates_;
}

void VPN::StateNotifier::announce(const VPNState& state) {
    // Walks a copy of the list, so an observer may register or deregister during the call. One
    // removed meanwhile is still told in this round.
    for (const auto& observer : observers()) observer->vpnStateDidChange(state);
}

// Stores and announces a state without comparing it, so an equal one is told again. updateMutex_
// is held through the announcement, so observers hear states in the order in which they were
// stored.
void VPN::StateNotifier::setState(VPNState state) {
    std::lock_guard serial(updateMutex_);
    {
        std::lock_guard guard(stateMutex_);
        state_ = state;
    }
    announce(state);
}

void VPN::StateNotifier::register_(VPNStateObserving::Ptr observer) {
    // Keeps the list free of null, which announce relies on.
    if (!observer) return;
    std::lock_guard guard(lock_);
    delegates_.push_back(std::move(observer));
}

void VPN::StateNotifier::deregister(const VPNStateObserving::Ptr& observer) {
    std::vector<VPNStateObserving::Ptr> removed;
    {
        std::lock_guard guard(lock_);
        // Keeps the remaining observers in order: removing A from A, B, A leaves B and moves out
        // both entries of A.
        auto end = std::stable_partition(delegates_.begin(), delegates_.end(),
                                         [&](const auto& entry) { return entry != observer; });
        removed.assign(std::make_move_iterator(end), std::make_move_iterator(delegates_.end()));
        delegates_.erase(end, delegates_.end());
    }
    // Released outside the lock: an observer's destructor may use the notifier.
}

void VPN::StateNotifier::forceStateUpdate() { updateState(); }

void VPN::StateNotifier::didStateChange() { updateState(); }

// Does nothing without a manager. The observation is tied to the connection of the current
// manager, so after setVpnManager it has to be started again. It does not read the present status;
// that takes an update.
void VPN::StateNotifier::startObservingStatus() {
    auto manager = vpnManager();
    if (!manager) return;
    // The callback must not keep the notifier alive, since the notifier itself owns the
    // observation.
    std::weak_ptr<StateNotifier> weak = weak_from_this();
    auto observation = notificationCenter_->addObserver(platform::VPNStatusDidChangeNotification,
                                                        manager->connection().get(), [weak](const auto&) {
                                                            if (auto self = weak.lock()) self->didStateChange();
                                                        });
    std::lock_guard guard(stateMutex_);
    observation_ = std::move(observation);
}

void VPN::StateNotifier::stopObservingStatus() {
    platform::NotificationObservation old;
    {
        std::lock_guard guard(stateMutex_);
        // Moved out under the lock but ended outside it, so that a callback needing stateMutex_ is
        // not held up.
        old = std::move(observation_);
    }
    old.invalidate();
}

std::optional<ConnectionState> VPN::StateNotifier::connectionState(VPNStatus for_) const {
    auto mapped = vpnmanager::connectionState(static_cast<std::int64_t>(for_));
    // Raw values 6 and 7 are states of this library, not system statuses, so they are refused
    // although the general mapping knows them.
    if (!mapped || static_cast<std::int64_t>(for_) > 5) return std::nullopt;
    const bool snoozed = isConnectionSnoozed_ ? isConnectionSnoozed_() : false;
    // Snoozing only replaces connected: status 3 becomes snoozed while the handler returns true,
    // but connecting stays connecting.
    if (for_ == VPNStatus::connected && snoozed) return ConnectionState::snoozed;
    return mapped;
}

void VPN::StateNotifier::updateState() {
    std::lock_guard serial(updateMutex_);
    auto manager = vpnManager();
    if (!manager) return;
    auto mapped = connectionState(manager->connection()->status());
    if (!mapped) return;
    auto previous = previousVPNState();
    // Compares the mapped state alone, so a new server address with the same state is not
    // announced. If the status stays connected but a snooze has begun, the next update sees
    // snoozed against connected and announces it.
    if (!previous || previous->connectionState() != *mapped) {
        const auto protocol = manager->protocolConfiguration();
        VPNState next(protocol ? protocol->serverAddress : std::nullopt, *mapped, std::nullopt);
        {
            std::lock_guard guard(stateMutex_);
            state_ = next;
        }
        // Observers still find the old previous state.
        announce(next);
    }
    std::lock_guard guard(stateMutex_);
    previousVPNState_ = state_;
}

}  // namespace zelk::vpnmanager
