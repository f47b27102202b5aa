#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <QDBusConnection>

namespace zelk::app {

/// The system's time-zone identifier ("Europe/Vilnius") and its changes, as timedate1
/// announces them on the system bus (`Timezone` in its `PropertiesChanged`). Made and
/// used on the main thread.
class SystemTimeZone {
public:
    using Ptr = std::shared_ptr<SystemTimeZone>;

    /// Subscribes to timedate1's changes on `bus` (none: the system bus); without a bus
    /// it only reads the local setting.
    static Ptr make(std::optional<QDBusConnection> bus = std::nullopt);
    ~SystemTimeZone();
    SystemTimeZone(const SystemTimeZone&) = delete;
    SystemTimeZone& operator=(const SystemTimeZone&) = delete;

    /// The zone timedate1 announced last, else the local setting (TZ, /etc/localtime,
    /// /etc/timezone), else "UTC".
    std::string identifier() const;
    /// Called after each announced change.
    void observe(std::function<void()> handler);

    /// The zone named by the local setting; none when nothing names one.
    static std::optional<std::string> localIdentifier();

private:
    SystemTimeZone();
    void changed(const std::string& identifier);
    void readAnnounced();

    struct Subscription;
    std::unique_ptr<Subscription> subscription_;
    std::optional<QDBusConnection> bus_;
    std::optional<std::string> announced_;
    std::vector<std::function<void()>> handlers_;
};

}  // namespace zelk::app
