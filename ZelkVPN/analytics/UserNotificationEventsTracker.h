#pragma once

#include <memory>
#include <string>

#include "ZelkAppCore/notifications/MQTTNotification.h"
#include "ZelkVPN/analytics/AnalyticsTrackersContainer.h"

namespace zelk::app {

/// The label of every usage event of a notification: its analytics label, else its
/// short title, else the title of its notification part, else the empty text.
std::string eventLabel(const core::MQTTNotification& notification);

/// A notification shown, opened, or one of its calls to action followed.
class UserNotificationEventsTracking {
public:
    virtual ~UserNotificationEventsTracking() noexcept = default;
    virtual void trackShown(const core::MQTTNotification& notification) const = 0;
    virtual void trackOpened(const core::MQTTNotification& notification) const = 0;
    /// The action is "proceed_" followed by the title (nothing after it without one).
    virtual void trackProceeded(const core::MQTTNotification& notification,
                                const std::optional<std::string>& actionTitle) const = 0;
};

/// Sends "notifications" with the action and the notification's label through the
/// container's own handlers.
class UserNotificationEventsTracker final : public UserNotificationEventsTracking {
public:
    explicit UserNotificationEventsTracker(AnalyticsTrackersContaining::Ptr analyticsTrackersContainer_)
        : analyticsTrackersContainer(std::move(analyticsTrackersContainer_)) {}
    void trackShown(const core::MQTTNotification& notification) const override;
    void trackOpened(const core::MQTTNotification& notification) const override;
    void trackProceeded(const core::MQTTNotification& notification,
                        const std::optional<std::string>& actionTitle) const override;
    const AnalyticsTrackersContaining::Ptr analyticsTrackersContainer;

private:
    void send(const std::string& action, const core::MQTTNotification& notification) const;
};

}  // namespace zelk::app
