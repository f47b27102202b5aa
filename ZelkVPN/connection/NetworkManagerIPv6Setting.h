#pragma once

#include <QDBusConnection>

#include <memory>

#include "ZelkVPN/connection/IPv6TrafficHandler.h"

namespace zelk::app {

/// The IPv6 method of the connection applied to the first Wi-Fi device that
/// has one, read and changed in NetworkManager over D-Bus. A change is applied
/// to the running device only (`Reapply`), never written to the stored profile,
/// so it ends with the Wi-Fi connection whatever becomes of this process.
class NetworkManagerIPv6Setting final : public WiFiIPv6Setting {
public:
    static Ptr make(QDBusConnection bus = QDBusConnection::systemBus());

    std::optional<std::string> method() const override;
    bool setMethod(const std::string& method) override;

private:
    explicit NetworkManagerIPv6Setting(QDBusConnection bus) : bus_(std::move(bus)) {}
    QDBusConnection bus_;
};

}  // namespace zelk::app
