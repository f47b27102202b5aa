/*
 * Reports what happens on the multi-factor onboarding screen as analytics events. The three public
 * calls differ in their action alone and meet in one private send, which builds the event and
 * passes it to the shared container. The methods are const because the tracker changes no state of
 * its own; the container does the delivery.
 */
#pragma once

#include "ZelkVPN/analytics/AnalyticsTrackersContainer.h"

namespace zelk::app {

/// The multi-factor onboarding screen: shown, its button clicked, closed.
class OnboardingEventsTracking {
public:
    virtual ~OnboardingEventsTracking() noexcept = default;
    virtual void trackMFAOnboardingShown() const = 0;
    virtual void trackMFAOnboardingClicked() const = 0;
    virtual void trackMFAOnboardingClosed() const = 0;
};

/// Sends "onboarding" with the action and "MFAOnboardingView" through the container's own handlers.
struct OnboardingEventsTracker final : OnboardingEventsTracking {
    explicit OnboardingEventsTracker(AnalyticsTrackersContaining::Ptr analyticsTrackersContainer_)
        : analyticsTrackersContainer(std::move(analyticsTrackersContainer_)) {}
    void trackMFAOnboardingShown() const override { send(Constants::Analytics::Event::Action::shown); }
    void trackMFAOnboardingClicked() const override { send(Constants::Analytics::Event::Action::clicked); }
    void trackMFAOnboardingClosed() const override { send(Constants::Analytics::Event::Action::closed); }
    AnalyticsTrackersContaining::Ptr analyticsTrackersContainer;

private:
    void send(Constants::Analytics::Event::Action action) const {
        // Without a container the event is dropped silently, so a screen can report without
        // checking whether analytics is set up.
        if (analyticsTrackersContainer) {
            analyticsTrackersContainer->track(
                TrackingEvent::onboarding(action, Constants::Analytics::Event::Label::mfaOnboardingViewName));
        }
    }
};

}  // namespace zelk::app
