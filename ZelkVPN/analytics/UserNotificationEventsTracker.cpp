/*
 * Reports what the user does with a notification: the three public methods differ only in the
 * action text, and `send` adds the label and passes the event to the container.
 */
#include "ZelkVPN/analytics/UserNotificationEventsTracker.h"

namespace zelk::app {

std::string eventLabel(const core::MQTTNotification& notification) {
    const auto& message = notification.message();
    if (const auto& event = message.data.event) {
        // Being set is what counts, not having text: an empty analytics label still wins over the
        // titles below.
        if (event->attributes.analyticsLabel) return *event->attributes.analyticsLabel;
        if (event->attributes.shortTitle) return *event->attributes.shortTitle;
    }
    if (message.notification && message.notification->title) return *message.notification->title;
    return {};
}

void UserNotificationEventsTracker::send(const std::string& action, const core::MQTTNotification& notification) const {
    // Without a container the event is dropped.
    if (analyticsTrackersContainer)
        analyticsTrackersContainer->track(TrackingEvent::appNotifications(action, eventLabel(notification)));
}

void UserNotificationEventsTracker::trackShown(const core::MQTTNotification& notification) const {
    send("shown", notification);
}

void UserNotificationEventsTracker::trackOpened(const core::MQTTNotification& notification) const {
    send("open", notification);
}

void UserNotificationEventsTracker::trackProceeded(const core::MQTTNotification& notification,
                                                   const std::optional<std::string>& actionTitle) const {
    // With the title "Renew" the action ends in "Renew"; without a title only the fixed part is
    // sent.
    send(rawValue(Constants::Analytics::Event::Action::notificationProceed) + actionTitle.value_or(""), notification);
}

}  // namespace zelk::app
