/*
 * Turns one analytics event into the texts of an event hit and passes events on to a list of
 * handlers. The free `track` gives the event to each handler's own `track`; a handler can pass it
 * on to `sendMapped`, which splits screen views from the rest and gets the texts for the rest from
 * `eventHitFields`. `sendEventToHandlers` skips the event type altogether and sends ready texts.
 * Nothing here keeps state, so calls don't depend on each other.
 */
#include "ZelkVPN/analytics/TrackingEvent.h"

namespace zelk::app {

namespace {

// Merges several lambdas into one callable with an overload per lambda, so `std::visit` can pick
// the one matching the payload's type.
template <class... Cases>
struct Overloaded : Cases... {
    using Cases::operator()...;
};
// Deduction guide: lets `Overloaded{...}` take its template arguments from the lambdas, whose
// types can't be written out.
template <class... Cases>
Overloaded(Cases...) -> Overloaded<Cases...>;

// Keeps "no label" distinct from a label with text: none stays none and isn't turned into an empty
// string.
std::optional<std::string> rawLabel(const std::optional<Constants::Analytics::Event::Label>& label) {
    if (!label) return std::nullopt;
    return rawValue(*label);
}

}  // namespace

std::optional<EventHitFields> eventHitFields(const TrackingEvent& event) {
    using Category = Constants::Analytics::Event::Category;
    const auto category = [](Category value) { return rawValue(value); };
    // The visitor must accept every alternative of the payload, so a new case in the variant
    // doesn't compile until it gets a lambda here. Each lambda spells out its return type because
    // `std::visit` needs the same one from all.
    return std::visit(
        Overloaded{
            [&](const TrackingEvent::AutoConnect& e) -> std::optional<EventHitFields> {
                return EventHitFields{category(e.category), e.action, e.label, std::nullopt};
            },
            [&](const TrackingEvent::AppUsage& e) -> std::optional<EventHitFields> {
                // The one case with a fallback category: an info without one is sent as
                // `appUsage`, one with its own category keeps it.
                return EventHitFields{category(e.info.category.value_or(Category::appUsage)), rawValue(e.info.action),
                                      e.info.label, e.info.value};
            },
            [](const TrackingEvent::ScreenView&) -> std::optional<EventHitFields> { return std::nullopt; },
            [&](const TrackingEvent::User& e) -> std::optional<EventHitFields> {
                return EventHitFields{category(Category::user), rawValue(e.action), rawLabel(e.label), std::nullopt};
            },
            [&](const TrackingEvent::CountryServerList& e) -> std::optional<EventHitFields> {
                // The country is part of the label: "France" gives "Double click on map pin
                // France".
                return EventHitFields{category(Category::appUsage),
                                      rawValue(Constants::Analytics::Event::Action::doubleClick),
                                      "Double click on map pin " + e.country, std::nullopt};
            },
            [&](const TrackingEvent::AppRating& e) -> std::optional<EventHitFields> {
                // The rating as an optional's debug text, as the endpoint has always received it.
                const std::string rating = e.rating ? "Optional(" + std::to_string(*e.rating) + ")" : "nil";
                // The label is set even without a rating: 4 gives "Optional(4)", none gives "nil".
                // The number travels in the label, not in the value.
                return EventHitFields{category(Category::appRating), rawValue(e.action), rating, std::nullopt};
            },
            [&](const TrackingEvent::AssignedAbTestVariant& e) -> std::optional<EventHitFields> {
                // The test takes the action's place and the variant the label's, both as free
                // text.
                return EventHitFields{category(Category::abTestVariantAssigned), e.test, e.variant, std::nullopt};
            },
            [&](const TrackingEvent::Onboarding& e) -> std::optional<EventHitFields> {
                return EventHitFields{category(Category::onboarding), rawValue(e.action), rawLabel(e.label),
                                      std::nullopt};
            },
            [&](const TrackingEvent::ToggleSidebar& e) -> std::optional<EventHitFields> {
                // The state goes out as label text, "1" for shown and "0" for hidden, and the
                // value stays empty.
                return EventHitFields{category(Category::appUsage),
                                      rawValue(Constants::Analytics::Event::Action::toggleSidebar),
                                      e.status ? "1" : "0", std::nullopt};
            },
            [&](const TrackingEvent::AppNotifications& e) -> std::optional<EventHitFields> {
                return EventHitFields{category(Category::appNotification), e.action, e.label, std::nullopt};
            },
            [&](const TrackingEvent::Preferences& e) -> std::optional<EventHitFields> {
                return EventHitFields{category(e.category), rawValue(e.action), e.label, std::nullopt};
            },
            [&](const TrackingEvent::CategoryEvent& e) -> std::optional<EventHitFields> {
                return EventHitFields{category(e.category), rawValue(e.action), rawLabel(e.label), e.value};
            },
            [&](const TrackingEvent::PresetShortcutsEvent& e) -> std::optional<EventHitFields> {
                return EventHitFields{category(Category::presetShortcuts), rawValue(e.action), caseName(e.suggestion),
                                      e.value};
            },
            [&](const TrackingEvent::ReferralsEvent& e) -> std::optional<EventHitFields> {
                return EventHitFields{category(Category::referrals), rawValue(e.action), e.label, std::nullopt};
            },
            [&](const TrackingEvent::ReferralsNAEvent& e) -> std::optional<EventHitFields> {
                return EventHitFields{category(Category::referralsNA), rawValue(e.action), rawLabel(e.label),
                                      std::nullopt};
            },
            [&](const TrackingEvent::AppDataCollection&) -> std::optional<EventHitFields> {
                // The event has no payload, so its category and action are fixed here.
                return EventHitFields{category(Category::user),
                                      rawValue(Constants::Analytics::Event::Action::dataConsent), std::nullopt,
                                      std::nullopt};
            },
        },
        event.payload);
}

void sendMapped(AnalyticsTrackable& handler, const TrackingEvent& event) {
    // Screen views must be taken out first: `eventHitFields` gives none for them, so they would
    // otherwise be dropped silently.
    if (const auto* screenView = std::get_if<TrackingEvent::ScreenView>(&event.payload)) {
        handler.trackScreen(screenView->screenName);
    } else if (const auto fields = eventHitFields(event)) {
        // Past the check above the fields are present. The empty braces are the custom dimensions.
        handler.sendEvent(fields->category, fields->action, fields->label, fields->value, {});
    }
}

void track(const std::vector<AnalyticsTrackable::Ptr>& handlers, const TrackingEvent& event) {
    for (const auto& handler : handlers) {
        // A null entry is skipped, and the handlers after it still get the event.
        if (handler) handler->track(event);
    }
}

void sendEventToHandlers(const std::vector<AnalyticsTrackable::Ptr>& handlers, const std::string& category,
                         const std::string& action, const std::optional<std::string>& label) {
    for (const auto& handler : handlers) handler->sendEvent(category, action, label, std::nullopt, {});
}

}  // namespace zelk::app
