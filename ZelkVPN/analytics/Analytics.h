#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ZelkAppCore/api/LoggerDescriber.h"
#include "ZelkAppCore/connection/AppStateManager.h"
#include "ZelkAppCore/connection/ConnectionConfig.h"
#include "ZelkAppCore/connection/Preset.h"
#include "ZelkVPN/analytics/AnalyticsConstants.h"
#include "ZelkVPN/analytics/QuorvexHelper.h"
#include "ZelkVPN/analytics/TrackingEvent.h"
#include "ZelkVPNManager/VPNInteractable.h"

namespace zelk::app {

/// The analytics-event library's service. The library is not available here,
/// so starting always fails.
class TalpaEventsService final {
public:
    using Ptr = std::shared_ptr<TalpaEventsService>;
    class BootError : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };
    static Ptr makeShared() { return std::make_shared<TalpaEventsService>(); }
    /// Throws BootError.
    void start();
    /// Sends a user-interface event for the named item; nothing while the library is not booted.
    void sendUIEvent(const std::string& itemName);
};

}  // namespace zelk::app
