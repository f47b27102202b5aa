#pragma once

#include <QDBusConnection>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ZelkAppCore/api/LoggerDescriber.h"
#include "ZelkAppCore/notifications/MQTTNotification.h"
#include "platform/notifications/NotificationCenter.h"
#include "platform/workspace/Workspace.h"

class QDBusMessage;
class QObject;

namespace zelk::platform {
class DesktopServices;
class NotificationBodyMarkup;
namespace dbus {
class SignalSubscription;
}
}  // namespace zelk::platform

namespace zelk::app {

/// Posts the application's system notifications through the desktop's
/// notification server (org.freedesktop.Notifications) and hands the user's
/// activations of pushed ones, by message id, to one receiver. Plain
/// notifications are held back while the computer sleeps. Main thread.
///
/// Pushed notifications wait in a queue: at most `maxCallsInFlight` Notify calls
/// wait for the server at once, a call the server failed is tried again up to
/// `maxAttempts` times in all, and once more than `summaryThreshold` wait, those
/// waiting go as one notification that counts them (they are all in the
/// application's notification centre).
class UserNotificationCenter final : public std::enable_shared_from_this<UserNotificationCenter> {
public:
    static const std::shared_ptr<UserNotificationCenter>& shared();

    /// Posts plain notifications through `desktop` (none: one of its own, made on the
    /// first post) and pushed ones on `bus` (none: the session bus).
    explicit UserNotificationCenter(std::shared_ptr<platform::DesktopServices> desktop = nullptr,
                                    std::optional<QDBusConnection> bus = std::nullopt,
                                    core::LoggerDescriber::Ptr logger = nullptr);
    ~UserNotificationCenter();

    /// Follows the workspace's sleep and wake from now on (replacing an earlier workspace).
    void observeSleep(const platform::Workspace::Ptr& workspace);
    /// Whether the workspace last said the computer is going to sleep and has not woken since.
    bool isAsleep() const { return asleep_; }

    /// A plain notification with the default sound; nothing while asleep.
    void notify(const std::string& title, const std::string& informativeText);
    /// The notification of a pushed message: its title, its body as text, "default" and
    /// one action per name. Nothing without a notification part.
    void notify(const core::MQTTNotification& notification);

    /// Given the message id of an activated pushed notification.
    std::function<void(const std::string& messageID)> notificationActionCallback;

    /// The activation of server notification `serverID` with `actionKey`, as the server's
    /// ActionInvoked said it. "default" and the action of a notification with one action
    /// close it; others leave it.
    void didActivate(std::uint32_t serverID, const std::string& actionKey);

    /// Shows `count` on the application's launcher icon (com.canonical.Unity.LauncherEntry);
    /// below 1 hides it.
    static void setDockBadge(std::int64_t count, std::optional<QDBusConnection> bus = std::nullopt);

    static constexpr std::size_t maxCallsInFlight = 4;
    static constexpr std::size_t summaryThreshold = 8;
    static constexpr int maxAttempts = 3;

    /// What one posted pushed notification maps to.
    struct Posted {
        std::string messageID;
        /// The unique bus name of the server that answered the post.
        std::string server;
        std::size_t actionCount = 0;
    };
    const std::map<std::uint32_t, Posted>& posted() const { return posted_; }

private:
    /// A pushed notification, or the count of those a summary stands for.
    struct Waiting {
        std::optional<core::MQTTNotification> notification;
        std::size_t summarised = 0;
        int attempts = 0;
    };

    QDBusConnection bus() const;
    void subscribe();
    /// Sends what waits, as far as the calls in flight allow; asks the server about
    /// markup first until it has answered.
    void sendWaiting();
    void send(Waiting waiting, bool markup);
    void handleActionInvoked(const QDBusMessage& message);

    std::shared_ptr<platform::DesktopServices> desktop_;
    std::optional<QDBusConnection> bus_;
    core::LoggerDescriber::Ptr logger_;
    platform::NotificationObservation sleepObservation_;
    platform::NotificationObservation wakeObservation_;
    bool asleep_ = false;
    std::unique_ptr<platform::NotificationBodyMarkup> bodyMarkup_;
    bool askingBodyMarkup_ = false;
    std::deque<Waiting> waiting_;
    std::size_t callsInFlight_ = 0;
    std::map<std::uint32_t, Posted> posted_;
    std::unique_ptr<QObject> context_;
    std::unique_ptr<platform::dbus::SignalSubscription> actionInvoked_;
    std::unique_ptr<platform::dbus::SignalSubscription> closed_;
};

}  // namespace zelk::app
