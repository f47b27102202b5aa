#pragma once

#include <memory>

#include "platform/notifications/NotificationCenter.h"

namespace zelk::platform {

/// The names under which a workspace posts, with the workspace as object.
inline constexpr const char* NSWorkspaceWillSleepNotification = "NSWorkspaceWillSleepNotification";
inline constexpr const char* NSWorkspaceDidWakeNotification = "NSWorkspaceDidWakeNotification";
inline constexpr const char* NSWorkspaceSessionDidResignActiveNotification =
    "NSWorkspaceSessionDidResignActiveNotification";
inline constexpr const char* NSWorkspaceSessionDidBecomeActiveNotification =
    "NSWorkspaceSessionDidBecomeActiveNotification";

/// The user's desktop session as the application sees it: the system going
/// to sleep and waking, the login session losing and regaining the seat.
class Workspace {
public:
    using Ptr = std::shared_ptr<Workspace>;
    virtual ~Workspace() noexcept = default;

    /// The centre on which the four notifications above are posted, always on the main queue.
    virtual const NotificationCenter::Ptr& notificationCenter() const = 0;
};

}  // namespace zelk::platform
