#pragma once

#include <QPoint>

#include <functional>

#include "ZelkAppCore/api/ZelkAPI.h"
#include "ZelkAppCore/connection/ConnectionTarget.h"
#include "ZelkVPN/analytics/Analytics.h"
#include "ZelkVPN/analytics/ConnectionEventTracker.h"
#include "ZelkVPN/connection/SnoozeManager.h"

class QMenu;
class QWidget;

namespace zelk::app {

class SharedServices;

/// What the window's and the tray's controls reach of the connection and of the
/// screen; `application()` gives the real ones.
struct ConnectionActions {
    std::function<void(const core::ConnectionTarget& target, ConnectSource source)> connect;
    /// Disconnects without a prompt or completion.
    std::function<void(bool force)> disconnect;
    std::function<void(SnoozeDuration duration)> snooze;
    std::function<void()> resume;
    std::function<ConnectionEventTracker::Ptr()> connectionEventTracker;
    std::function<void(const core::ResponseError& error, QWidget* controller)> showLoginError;
    /// Pops the menu up at a point of the screen; the menu is deleted when it closes.
    std::function<void(QMenu* menu, QPoint globalPosition)> popUpMenu;

    static ConnectionActions application(SharedServices& shared);
};

}  // namespace zelk::app
