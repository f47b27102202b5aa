/*
 * Turns two streams of state, the application's and the back end's, into analytics hits for
 * connections and pauses. The stored request and the last server pick supply the content of the
 * connecting and snooze hits, so both must be set before the states that use them arrive; a method
 * lacking its inputs sends nothing. Application states drive start, success, failure and cancel.
 * Back-end states only tell a reset from a new start and trigger the fetch of the connection date,
 * from which resets and snooze intents measure their seconds.
 */
#include "ZelkVPN/analytics/ConnectionEventTracker.h"

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"

namespace zelk::app {

namespace {

using AppStateCase = core::AppStateManagerConstants::AppState::Case;
using BackEndState = vpnmanager::VPNState::ConnectionState;

/// What the back end's notifier holds: the tracker only weakly, so that the tracker
/// can go away and take itself off the notifier's list.
class Relay final : public vpnmanager::VPNStateObserving {
public:
    explicit Relay(std::weak_ptr<ConnectionEventTracker> tracker) : tracker_(std::move(tracker)) {}
    void vpnStateDidChange(const vpnmanager::VPNState& vpnState) override {
        // The lock keeps the tracker alive for the length of the call; once the tracker is gone,
        // the report is dropped.
        if (auto tracker = tracker_.lock()) tracker->vpnStateDidChange(vpnState);
    }

private:
    std::weak_ptr<ConnectionEventTracker> tracker_;
};

}  // namespace

ConnectionEventTracker::Ptr ConnectionEventTracker::make(std::vector<AnalyticsTrackable::Ptr> eventHandlers,
                                                         vpnmanager::VPNInteractable::Ptr vpnManager,
                                                         core::LoggerDescriber::Ptr appLogger,
                                                         core::DBHelper::Ptr dbHelper) {
    // make_shared needs a public constructor, and the private MakeToken keeps others from calling
    // it. The tracker is thus owned by a shared_ptr, without which weak_from_this would give an
    // empty pointer and the queued work would do nothing.
    auto tracker = std::make_shared<ConnectionEventTracker>(
        MakeToken{}, std::move(eventHandlers), std::move(vpnManager), std::move(appLogger), std::move(dbHelper));
    if (tracker->vpnManager_) {
        // The relay is made here and not in the constructor, because a weak reference to the
        // tracker can be taken only once its shared_ptr exists.
        tracker->relay_ = std::make_shared<Relay>(tracker);
        tracker->vpnManager_->stateNotifier()->register_(tracker->relay_);
    }
    return tracker;
}

ConnectionEventTracker::ConnectionEventTracker(MakeToken, std::vector<AnalyticsTrackable::Ptr> eventHandlers_,
                                               vpnmanager::VPNInteractable::Ptr vpnManager,
                                               core::LoggerDescriber::Ptr appLogger, core::DBHelper::Ptr dbHelper)
    : eventHandlers(std::move(eventHandlers_)),
      vpnManager_(std::move(vpnManager)),
      appLogger_(std::move(appLogger)),
      dbHelper_(std::move(dbHelper)) {}

ConnectionEventTracker::~ConnectionEventTracker() noexcept {
    // relay_ is empty when the constructor ran without make completing the registration, and then
    // there is nothing to take off the list.
    if (vpnManager_ && relay_) vpnManager_->stateNotifier()->deregister(relay_);
}

const std::function<void(core::ServerPickerStrategy)>& ConnectionEventTracker::pickerStrategyChanged() {
    // Built on first use and kept, so that callers share one closure. It holds the tracker weakly
    // because the tracker itself stores it; a strong reference would form a cycle and the tracker
    // would never be destroyed.
    if (!pickerStrategyChanged_) {
        std::weak_ptr<ConnectionEventTracker> weakSelf = weak_from_this();
        pickerStrategyChanged_ = [weakSelf](core::ServerPickerStrategy strategy) {
            auto store = [weakSelf, strategy] {
                if (auto self = weakSelf.lock()) self->currentlyUsedStrategy_ = strategy;
            };
            // On the main thread the pick is stored at once, so a state change that follows
            // directly already sees it. From another thread it is queued, which keeps
            // currentlyUsedStrategy_ on the main thread.
            if (platform::DispatchQueue::isMainThread()) {
                store();
            } else {
                platform::DispatchQueue::main()->async(std::move(store));
            }
        };
    }
    return *pickerStrategyChanged_;
}

void ConnectionEventTracker::log(const std::string& message) const {
    if (appLogger_) appLogger_->info(message);
}

void ConnectionEventTracker::sendHit(const std::string& category, const std::string& action,
                                     const std::optional<std::string>& label, std::optional<std::int64_t> value,
                                     const AnalyticsTrackable::Dimensions& dimensions) {
    for (const auto& handler : eventHandlers) handler->sendEvent(category, action, label, value, dimensions);
    // The action, value and dimensions go to the handlers only and do not appear in the log.
    log("Connection. category: " + category + (label ? ", label: " + *label : ""));
}

// Sends the event it is given without storing it; later hits read the request set through
// setConnectionIntentEvent.
void ConnectionEventTracker::track(const ConnectingIntentEvent& event) {
    sendHit(ConnectingIntentEvent::category(), event.action(), event.label(), std::nullopt, event.dimensions());
}

// Builds the common record for start, success, failure and reset from the stored request and the
// last pick. Value and label stay empty for the caller to fill. If either input is missing, it
// logs the state and returns nothing, and the caller then sends no hit.
std::optional<ConnectingEvent> ConnectionEventTracker::connectingEvent(ConnectingEventState state) {
    if (!currentlyUsedStrategy_ || !connectionIntentEvent_) {
        log("ConnectingEvent failed. State: " + representation(state));
        return std::nullopt;
    }
    ConnectingEvent event{connectionIntentEvent_->connectionDimensions()};
    event.category = state;
    event.strategy = *currentlyUsedStrategy_;
    event.action = connectionIntentEvent_->action();
    return event;
}

void ConnectionEventTracker::appStateChange(const core::AppStateManagerConstants::AppState& state,
                                            const std::optional<core::Server>& server) {
    if (appLogger_) appLogger_->info("App state changed to " + state.description());
    // Read before lastAppState_ is overwritten at the end, since cancel and success depend on the
    // state being left as well as the one entered.
    const auto previous = lastAppState_ ? std::optional(lastAppState_->stateCase()) : std::nullopt;
    switch (state.stateCase()) {
        case AppStateCase::error:
            if (auto event = connectingEvent(ConnectingEventState::failure)) {
                if (state.appCoreError()) event->label = state.appCoreError()->errorDescription();
                sendHit(representation(event->category), event->action, event->label, std::nullopt,
                        event->dimensions());
            }
            break;
        case AppStateCase::connecting:
            // A back end that is already connecting makes this a reset, not a new start. The start
            // hit is skipped on this branch even when trackConnectionReset has no date and sends
            // nothing.
            if (currentVPNState_ == BackEndState::connecting) {
                trackConnectionReset();
            } else if (server) {
                if (auto event = connectingEvent(ConnectingEventState::start)) {
                    sendHit(representation(event->category), event->action, std::nullopt, std::nullopt,
                            event->dimensions());
                }
            }
            break;
        case AppStateCase::disconnected:
            // Connecting followed by disconnected is a cancel; connected, disconnecting,
            // disconnected is an ordinary end and sends nothing here.
            if (previous == AppStateCase::connecting) trackConnectIntentCancel();
            break;
        case AppStateCase::connected:
            // A repeated connected state has connected as its predecessor, so it sends no second
            // success.
            if (previous == AppStateCase::connecting) trackConnectingSuccess();
            break;
        case AppStateCase::disconnecting:
        case AppStateCase::requireSession:
        case AppStateCase::snoozed: break;
    }
    lastAppState_ = state;
}

void ConnectionEventTracker::vpnStateDidChange(const vpnmanager::VPNState& vpnState) {
    std::weak_ptr<ConnectionEventTracker> weakSelf = weak_from_this();
    // The state is copied into the block, so nothing refers to vpnState after this call returns.
    platform::DispatchQueue::main()->async([weakSelf, state = vpnState.connectionState()] {
        if (auto self = weakSelf.lock()) self->backEndStateChanged(state);
    });
}

void ConnectionEventTracker::backEndStateChanged(BackEndState state) {
    // Recorded before the early return, because appStateChange needs the connecting state to
    // recognise a reset.
    currentVPNState_ = state;
    if (state != BackEndState::connected || !vpnManager_) return;
    std::weak_ptr<ConnectionEventTracker> weakSelf = weak_from_this();
    vpnManager_->fetchConnectionStartDate([weakSelf](std::optional<Date> date) {
        platform::DispatchQueue::main()->async([weakSelf, date] {
            // An empty answer replaces an earlier date too, after which resets and snooze intents
            // are not sent. A disconnect leaves the date alone, so a reset can still measure the
            // connection that was lost.
            if (auto self = weakSelf.lock()) self->connectionSuccessDate_ = date;
        });
    });
}

void ConnectionEventTracker::trackConnectIntentCancel() {
    if (!connectionIntentEvent_) {
        log("Failed to track ConnectingIntentCancelEvent.");
        return;
    }
    ConnectingIntentCancelEvent event{connectionIntentEvent_->connectionDimensions()};
    event.action = connectionIntentEvent_->action();
    // Counts from the request: an intent at 12:00:00 and a cancel at 12:00:07.9 give 7.
    DateSinceEventPlugin{connectionIntentEvent_->intentDate}.adjust(event);
    sendHit(ConnectingIntentCancelEvent::category(), event.action, std::nullopt, event.value, event.dimensions());
}

void ConnectionEventTracker::trackDisconnectIntent(const std::optional<Date>& startDate) {
    if (!connectionIntentEvent_ || !startDate) {
        log("DisconnectIntent failed.");
        return;
    }
    DisconnectIntentEvent event{connectionIntentEvent_->connectionDimensions()};
    // Overrides the initiation copied from the request with the rule stored now, so the two may
    // differ. Without a store the result is manual.
    event.connectionInitiation = dbHelper_ && dbHelper_->autoConnectConfig().containsAutoConnectionRule()
                                     ? ConnectionInitiation::auto_
                                     : ConnectionInitiation::manual;
    event.source = ConnectSource::toolbar;
    event.action = connectionIntentEvent_->action();
    DateSinceEventPlugin{*startDate}.adjust(event);
    sendHit(DisconnectIntentEvent::category(), event.action, std::nullopt, event.value, event.dimensions());
}

void ConnectionEventTracker::trackSnoozeShown(SnoozeSource source) {
    // This hit carries no duration, so unlike the snooze intent it does not need the connection
    // date.
    if (!connectionIntentEvent_ || !currentlyUsedStrategy_) {
        log("Failed to track SnoozeShown event.");
        return;
    }
    SnoozeShownEvent event{connectionIntentEvent_->connectionDimensions()};
    event.strategy = *currentlyUsedStrategy_;
    event.source = source;
    event.action = connectionIntentEvent_->action();
    sendHit(SnoozeShownEvent::category(), event.action, std::nullopt, std::nullopt, event.dimensions());
}

void ConnectionEventTracker::trackSnoozeIntent(const std::string& action, SnoozeSource source) {
    if (!connectionIntentEvent_ || !currentlyUsedStrategy_ || !connectionSuccessDate_) {
        log("Failed to track SnoozeIntent event.");
        return;
    }
    SnoozeIntentEvent event{connectionIntentEvent_->connectionDimensions()};
    event.strategy = *currentlyUsedStrategy_;
    // Marks the start of the pause, the moment trackSnoozeCancel measures from.
    event.intentDate = platform::DispatchClock::current()->date();
    event.action = action;
    event.source = source;
    // Stored before the adjustment, so the remembered pause has no value; the age of the
    // connection belongs to this hit alone.
    snoozeIntentEvent_ = event;
    DateSinceEventPlugin{*connectionSuccessDate_}.adjust(event);
    sendHit(SnoozeIntentEvent::category(), event.action, std::nullopt, event.value, event.dimensions());
}

void ConnectionEventTracker::trackSnoozeCancel(const std::string& action, SnoozeSource source) {
    if (!snoozeIntentEvent_ || !currentlyUsedStrategy_) {
        log("Failed to track snoozeCancel event.");
        return;
    }
    // The cast copies only the shared part of the remembered pause. The cancel therefore describes
    // the connection as it was when paused, even if a newer request has been stored since, while
    // the strategy below is the current one.
    SnoozeCancelEvent event{static_cast<const ConnectionDimensionsEvent&>(*snoozeIntentEvent_)};
    event.strategy = *currentlyUsedStrategy_;
    event.action = action;
    event.source = source;
    DateSinceEventPlugin{snoozeIntentEvent_->intentDate}.adjust(event);
    sendHit(SnoozeCancelEvent::category(), event.action, std::nullopt, event.value, event.dimensions());
    log("User initiated connection resume from " + rawValue(source));
}

void ConnectionEventTracker::trackConnectingSuccess() {
    auto event = connectingEvent(ConnectingEventState::success);
    if (!event || !connectionIntentEvent_) {
        // Dropped here as well, so that a success that could not be built does not leave the flag
        // to silence the next one.
        isConnectionReset_ = false;
        return;
    }
    // Reaching connected after a reset is a recovery, not a new success: the flag is used up and
    // no hit is sent.
    if (isConnectionReset_) {
        isConnectionReset_ = false;
        return;
    }
    // The copy must precede the adjustment, or the stored event would carry this hit's seconds.
    connectedSuccessEvent_ = event;
    DateSinceEventPlugin{connectionIntentEvent_->intentDate}.adjust(*event);
    sendHit(representation(event->category), event->action, std::nullopt, event->value, event->dimensions());
}

void ConnectionEventTracker::trackConnectionReset() {
    auto event = connectingEvent(ConnectingEventState::reset);
    // Returning before the flag is set matters: with no reset hit sent, the success that follows
    // is reported as usual.
    if (!event || !connectionSuccessDate_) return;
    event->category = ConnectingEventState::reset;
    isConnectionReset_ = true;
    DateSinceEventPlugin{*connectionSuccessDate_}.adjust(*event);
    sendHit(representation(event->category), event->action, std::nullopt, event->value, event->dimensions());
}

}  // namespace zelk::app
