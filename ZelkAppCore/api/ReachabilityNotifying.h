#pragma once

#include <functional>
#include <memory>

#include "ZelkAppCore/api/Location.h"

namespace zelk::core {

/// The application's network notifier, handed to the core.
class ReachabilityNotifying {
public:
    using Ptr = std::shared_ptr<ReachabilityNotifying>;
    using NetworkCallback = std::function<void(ReachabilityNotifying& notifier)>;
    virtual ~ReachabilityNotifying() noexcept = default;

    /// `none` when no network path is usable, else the kind of the usable path.
    virtual ConnectionType connectionType() const = 0;
    /// Run with the notifier when the network becomes usable.
    virtual void setWhenReachable(NetworkCallback callback) = 0;
    /// Run with the notifier when the network stops being usable.
    virtual void setWhenUnreachable(NetworkCallback callback) = 0;
    /// Begins the observation; throws when it cannot.
    virtual void startNotifier() = 0;
    virtual void stopNotifier() = 0;
};

}  // namespace zelk::core
