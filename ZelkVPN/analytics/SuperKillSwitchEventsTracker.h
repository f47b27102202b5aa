/*
 * Reports a change of the system-wide kill switch as a settings event. The new state travels in
 * the label, and no value is sent. Delivery is left to the shared container, so the tracker itself
 * holds no handlers.
 */
#pragma once

#include "ZelkVPN/analytics/AnalyticsTrackersContainer.h"

namespace zelk::app {

/// The system-wide kill switch pane's change: "settings"/"internet_kill"/"on" or "off".
class SuperKillSwitchEventsTracking {
public:
    virtual ~SuperKillSwitchEventsTracking() noexcept = default;
    virtual void trackSuperKillSwitch(bool isOn) const = 0;
};

/// Sends through the container's own handlers.
struct SuperKillSwitchEventsTracker final : SuperKillSwitchEventsTracking {
    explicit SuperKillSwitchEventsTracker(AnalyticsTrackersContaining::Ptr analyticsTrackersContainer_)
        : analyticsTrackersContainer(std::move(analyticsTrackersContainer_)) {}
    void trackSuperKillSwitch(bool isOn) const override {
        using namespace Constants::Analytics::Event;
        // A missing container makes the call do nothing, so the pane can report the change without
        // a check of its own.
        if (analyticsTrackersContainer) {
            analyticsTrackersContainer->track(TrackingEvent::event(Category::settings, Action::internetKill,
                                                                   isOn ? Label::on : Label::off, std::nullopt));
        }
    }
    AnalyticsTrackersContaining::Ptr analyticsTrackersContainer;
};

}  // namespace zelk::app
