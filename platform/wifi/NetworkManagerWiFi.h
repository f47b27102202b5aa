#pragma once

#include <QDBusConnection>

#include <memory>

#include "platform/wifi/WiFiNetwork.h"

namespace zelk::platform {

/// The Wi-Fi network from NetworkManager on the system bus: the first Wi-Fi
/// device with an active access point gives the name from the point's `Ssid`.
/// Changes come from the `PropertiesChanged` signals of wireless devices and
/// access points. Make it on the main thread, which runs a Qt event loop.
class NetworkManagerWiFi final : public WiFiNetwork, public std::enable_shared_from_this<NetworkManagerWiFi> {
public:
    using Ptr = std::shared_ptr<NetworkManagerWiFi>;

    static Ptr make(QDBusConnection bus = QDBusConnection::systemBus());
    ~NetworkManagerWiFi() noexcept override;

    std::optional<std::string> wifiName() const override;
    void setWifiChangeHandler(std::function<void()> handler) override;

private:
    struct Private;

    explicit NetworkManagerWiFi(QDBusConnection bus);

    std::unique_ptr<Private> d_;
};

}  // namespace zelk::platform
