/*
 * Turns one finished sign-in into two records, a user event and then a success event whose action
 * tells whether the outcome matched the flow the user had entered.
 */
#include "ZelkVPN/analytics/AuthenticationEventsTracker.h"

namespace zelk::app {

void AuthenticationEventsTracker::trackAuthenticationSuccess(bool isSignUp, const std::optional<Date>& startedAt,
                                                             const std::optional<Date>& createdAt) {
    using Action = Constants::Analytics::Event::Action;
    using Category = Constants::Analytics::Event::Category;
    using Label = Constants::Analytics::Event::Label;
    // Known moments decide what happened; without them the flow does.
    const bool signedUp = startedAt && createdAt ? *startedAt < *createdAt : isSignUp;
    Action success;
    if (signedUp) {
        // Flow and outcome can differ: with isSignUp false, a start at 10:00 and a creation at
        // 10:02, signedUp is true and the action becomes signUpSuccessAfterLoginIntent.
        success = isSignUp ? Action::signUpSuccess : Action::signUpSuccessAfterLoginIntent;
    } else {
        success = isSignUp ? Action::loginSuccessAfterSignupIntent : Action::loginSuccess;
    }
    track(TrackingEvent::user(signedUp ? Action::signUp : Action::login, std::nullopt));
    track(TrackingEvent::event(signedUp ? Category::onboarding : Category::login, success, Label::zelkaccount,
                               std::nullopt));
}

}  // namespace zelk::app
