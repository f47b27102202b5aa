#pragma once

#include <QDBusConnection>

#include <memory>
#include <optional>
#include <string>

#include "platform/workspace/Workspace.h"

namespace zelk::platform {

/// The workspace on logind (org.freedesktop.login1 on the system bus).
///
/// Sleep: while awake it holds a "delay" sleep inhibitor. On PrepareForSleep(true)
/// it posts NSWorkspaceWillSleepNotification on the main queue and closes the
/// inhibitor only after every observer has returned, so they run before the
/// system sleeps; on PrepareForSleep(false) it takes a new inhibitor and posts
/// NSWorkspaceDidWakeNotification.
///
/// Session: it follows the `Active` property of the process's own login session
/// (by process, else $XDG_SESSION_ID) and posts the resign and become-active
/// notifications when it changes.
///
/// Make it on the main thread, which must run a Qt event loop; keep it for as long
/// as notifications are wanted.
class LogindWorkspace final : public Workspace, public std::enable_shared_from_this<LogindWorkspace> {
public:
    using Ptr = std::shared_ptr<LogindWorkspace>;

    /// Starts following logind on `bus` (by default the system bus, which
    /// $DBUS_SYSTEM_BUS_ADDRESS can name). Without logind nothing is ever posted.
    static Ptr make(QDBusConnection bus = QDBusConnection::systemBus(), std::string applicationName = "ZelkVPN");
    /// As `make`, but it follows logind only from `start` on: subscribing waits on the bus.
    static Ptr makeStopped(QDBusConnection bus = QDBusConnection::systemBus(), std::string applicationName = "ZelkVPN");
    ~LogindWorkspace() noexcept override;

    /// Starts following logind, once; `make` calls it.
    void start();

    const NotificationCenter::Ptr& notificationCenter() const override { return center_; }

    /// Whether a sleep inhibitor is held now (taken and not yet released).
    bool holdsSleepInhibitor() const { return inhibitor_ >= 0; }
    /// Whether the login session is active; none until it has been read.
    std::optional<bool> isSessionActive() const {
        return sessionActive_ < 0 ? std::nullopt : std::optional<bool>(sessionActive_ == 1);
    }

private:
    struct Private;

    LogindWorkspace(QDBusConnection bus, std::string applicationName);
    void takeInhibitor();
    void releaseInhibitor();
    void prepareForSleep(bool sleeping);
    void followSession(const QString& path);
    void sessionActiveChanged(bool active);

    NotificationCenter::Ptr center_ = std::make_shared<NotificationCenter>();
    std::unique_ptr<Private> d_;
    int inhibitor_ = -1;
    bool started_ = false;
    bool inhibitorRequested_ = false;
    bool sleeping_ = false;
    int sessionActive_ = -1;  // unknown until read
};

}  // namespace zelk::platform
