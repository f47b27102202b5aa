#pragma once

#include <QDBusConnection>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/notifications/NotificationCenter.h"

namespace zelk::platform {

/// A notification posted from one process to every observer in the session.
struct DistributedNotification {
    std::string name;
    /// The object, by text (an identifier); empty for none.
    std::string object;
    std::map<std::string, std::string> userInfo;
    /// The poster's unique bus name.
    std::string sender;
};

/// Notifications between the processes of the user's session, as signals on
/// the session bus (interface com.zelkvpn.DistributedNotificationCenter).
/// Any process of the session can post: observers treat what they get as
/// untrusted. Use it on the main thread, which runs a Qt event loop.
class DistributedNotificationCenter final {
public:
    using Ptr = std::shared_ptr<DistributedNotificationCenter>;
    using Observer = std::function<void(const DistributedNotification&)>;

    explicit DistributedNotificationCenter(QDBusConnection bus = QDBusConnection::sessionBus());

    /// Sends the notification; false when there is no bus or it refused.
    bool post(const std::string& name, const std::string& object = {},
              const std::map<std::string, std::string>& userInfo = {});

    /// Calls `observer` on the main queue for each notification of `name`;
    /// with an `object`, only for that object. Invalidate the observation on the
    /// main thread; no call starts after that.
    [[nodiscard]] NotificationObservation addObserver(const std::string& name, const std::optional<std::string>& object,
                                                      Observer observer);

private:
    QDBusConnection bus_;
};

}  // namespace zelk::platform
