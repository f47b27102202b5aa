#include "ZelkAppCore/connection/ConnectionTimeoutObserver.h"

#include <chrono>

namespace zelk::core {

void ConnectionTimeoutObserver::start() {
    invalidate();
    // The observer owns the timer, whose destruction cancels it: the handler may hold `this`.
    timer_ = platform::DispatchTimer::scheduled(
        std::chrono::duration_cast<platform::DispatchClock::Duration>(std::chrono::duration<double>(timeoutInterval)),
        false, platform::DispatchQueue::main(), [this] { connectionTimedOutTimerFired(); });
}

void ConnectionTimeoutObserver::connectionTimedOutTimerFired() {
    invalidate();
    if (connectionTimedOut) connectionTimedOut();
}

void ConnectionTimeoutObserver::invalidate() {
    if (timer_) timer_->cancel();
}

}  // namespace zelk::core
