/*
 * Forwards outside events to three callbacks given at construction: wake, a reachable network and
 * ordinary application states ask for a connection, sleep asks for a disconnect, and a required
 * session reports that there is none. Wake and sleep are wired in make, network changes only once
 * observeNetworkChanges is called. It keeps no connection state, so connect requests can repeat
 * and the receiver must cope with that.
 */
#include "ZelkAppCore/notifications/MQTTConnectObserver.h"

#include "ZelkAppCore/api/CoreLogger.h"

namespace zelk::core {

MQTTConnectObserver::Ptr MQTTConnectObserver::make(std::weak_ptr<AppStateManagerPresentable> appStateManager,
                                                   ReachabilityNotifying::Ptr reachabilityNotifying,
                                                   WakeNotifying::Ptr wakeNotifying, Callback shouldConnect,
                                                   Callback shouldDisconnect, Callback shouldHandleNoSession) {
    // The constructor is private, which rules out make_shared here. The three callbacks are later
    // invoked without a check, so they must not be empty.
    Ptr observer(new MQTTConnectObserver());
    observer->appStateManager_ = std::move(appStateManager);
    observer->reachabilityNotifying_ = std::move(reachabilityNotifying);
    observer->wakeNotifying_ = std::move(wakeNotifying);
    observer->shouldConnect_ = std::move(shouldConnect);
    observer->shouldDisconnect_ = std::move(shouldDisconnect);
    observer->shouldHandleNoSession_ = std::move(shouldHandleNoSession);
    if (observer->wakeNotifying_) {
        // The observer owns the notifier, which holds these callbacks; a strong capture would make
        // a cycle and keep both alive.
        std::weak_ptr<MQTTConnectObserver> weak = observer;
        observer->wakeNotifying_->setDidWakeNotificationCallback([weak] {
            if (auto self = weak.lock()) self->shouldConnect_();
        });
        observer->wakeNotifying_->setWillSleepNotificationCallback([weak] {
            if (auto self = weak.lock()) self->shouldDisconnect_();
        });
    }
    return observer;
}

void MQTTConnectObserver::observeNetworkChanges() {
    if (!reachabilityNotifying_) return;
    try {
        reachabilityNotifying_->startNotifier();
    } catch (const std::exception& error) {
        // A failed start does not end the method: the reachability callback is still installed
        // below.
        coreLogger()->log(platform::LogFlag::warning,
                          std::string("Failed to start Reachability notifier: ") + error.what(),
                          "observeNetworkChanges()", __LINE__);
    }
    std::weak_ptr<MQTTConnectObserver> weak = weak_from_this();
    reachabilityNotifying_->setWhenReachable([weak](ReachabilityNotifying&) {
        if (auto self = weak.lock()) self->shouldConnect_();
    });
}

void MQTTConnectObserver::appStateChange(const AppStateManagerConstants::AppState& state,
                                         const std::optional<Server>&) {
    if (state.stateCase() == AppStateManagerConstants::AppState::Case::requireSession) {
        shouldHandleNoSession_();
    } else {
        shouldConnect_();
    }
}

}  // namespace zelk::core
