#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ZelkAppCore/api/LoggerDescriber.h"
#include "ZelkAppCore/connection/WiFiNameProvider.h"
#include "platform/wifi/WiFiNetwork.h"

namespace zelk::app {

/// The name of the Wi-Fi network the computer is on, from NetworkManager, and
/// its changes for an owner that asks for them. Making one touches no system
/// service; the first use (on the main thread) reaches the system bus.
class WiFiSSIDObserver final : public core::WiFiNameProvider {
public:
    /// How the observer reaches the Wi-Fi state: none when there is no bus.
    struct Session {
        platform::WiFiNetwork::Ptr network;
        /// Whether the Wi-Fi service serves on the bus now.
        bool serviceRunning = false;
    };
    using SessionMaker = std::function<std::optional<Session>()>;

    /// `makeSession`: none means NetworkManager on the system bus.
    explicit WiFiSSIDObserver(core::LoggerDescriber::Ptr logger = nullptr, SessionMaker makeSession = {});

    /// The current Wi-Fi network name, read anew; none without Wi-Fi or a bus.
    std::optional<std::string> currentWiFiName() const override;
    std::optional<std::string> wifiName() const { return currentWiFiName(); }

    /// Starts calling `wifiSSIDChanged` on the main queue whenever the Wi-Fi
    /// state may have changed (it does not compare names). Failures are logged
    /// and leave the observer idle.
    void observeDynamicStore();

    /// Called once per change notification while observing; may stay unset.
    std::function<void()> wifiSSIDChanged;

private:
    const std::optional<Session>& session() const;

    core::LoggerDescriber::Ptr logger_;
    SessionMaker makeSession_;
    mutable std::once_flag sessionOnce_;
    mutable std::optional<Session> session_;
    std::shared_ptr<bool> observing_;
};

}  // namespace zelk::app
