#pragma once

#include <functional>

#include "platform/dispatch/DispatchQueue.h"

namespace zelk::core {

/// The one-shot connection time-out: 30 s on the main queue's clock. Used on the main queue.
class ConnectionTimeoutObserver {
public:
    static constexpr double timeoutInterval = 30.0;

    /// Invalidates the running timer, if any, and starts a new one.
    void start();
    /// Invalidates the timer and runs `connectionTimedOut` when set.
    void connectionTimedOutTimerFired();
    /// Invalidates the timer; the field keeps it.
    void invalidate();

    /// The last timer started, also after it was invalidated.
    const platform::DispatchTimer::Ptr& timer() const { return timer_; }

    std::function<void()> connectionTimedOut;

private:
    platform::DispatchTimer::Ptr timer_;
};

}  // namespace zelk::core
