#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ZelkAppCore/connection/Preset.h"
#include "ZelkVPN/analytics/AnalyticsConstants.h"

namespace zelk::app {

/// One app-usage event: a nil category stands for "appUsage".
class AppUsageEventInfoContainer {
public:
    AppUsageEventInfoContainer(Constants::Analytics::Event::Action action_,
                               std::optional<Constants::Analytics::Event::Category> category_,
                               std::optional<std::string> label_, std::optional<std::int64_t> value_)
        : action(action_), category(category_), label(std::move(label_)), value(value_) {}

    Constants::Analytics::Event::Action action;
    std::optional<Constants::Analytics::Event::Category> category;
    std::optional<std::string> label;
    std::optional<std::int64_t> value;
};

/// What features hand to their hit senders: one case of the vocabulary with its payload.
struct TrackingEvent {
    using Screen = Constants::Analytics::Screen;
    using Category = Constants::Analytics::Event::Category;
    using Action = Constants::Analytics::Event::Action;
    using Label = Constants::Analytics::Event::Label;

    struct AutoConnect {
        Category category;
        std::string action;
        std::optional<std::string> label;
    };
    struct AppUsage {
        AppUsageEventInfoContainer info;
    };
    struct ScreenView {
        Screen screenName;
    };
    struct User {
        Action action;
        std::optional<Label> label;
    };
    struct CountryServerList {
        /// The country's name.
        std::string country;
    };
    struct AppRating {
        Action action;
        /// The number of stars chosen.
        std::optional<std::int64_t> rating;
    };
    struct AssignedAbTestVariant {
        std::string test;
        std::string variant;
    };
    struct Onboarding {
        Action action;
        std::optional<Label> label;
    };
    struct ToggleSidebar {
        /// The sidebar is now shown.
        bool status;
    };
    struct AppNotifications {
        std::string action;
        std::optional<std::string> label;
    };
    struct Preferences {
        Category category;
        Action action;
        std::optional<std::string> label;
    };
    struct CategoryEvent {
        Category category;
        Action action;
        std::optional<Label> label;
        std::optional<std::int64_t> value;
    };
    struct PresetShortcutsEvent {
        Action action;
        core::Preset::Suggestion suggestion;
        std::optional<std::int64_t> value;
    };
    struct ReferralsEvent {
        Action action;
        std::optional<std::string> label;
    };
    struct ReferralsNAEvent {
        Action action;
        std::optional<Label> label;
    };
    struct AppDataCollection {};

    using Case = std::variant<AutoConnect, AppUsage, ScreenView, User, CountryServerList, AppRating,
                              AssignedAbTestVariant, Onboarding, ToggleSidebar, AppNotifications, Preferences,
                              CategoryEvent, PresetShortcutsEvent, ReferralsEvent, ReferralsNAEvent, AppDataCollection>;
    Case payload;

    static TrackingEvent autoConnect(Category category, std::string action,
                                     std::optional<std::string> label = std::nullopt) {
        return {AutoConnect{category, std::move(action), std::move(label)}};
    }
    static TrackingEvent appUsage(AppUsageEventInfoContainer info) { return {AppUsage{std::move(info)}}; }
    static TrackingEvent screenView(Screen screenName) { return {ScreenView{screenName}}; }
    static TrackingEvent user(Action action, std::optional<Label> label = std::nullopt) {
        return {User{action, label}};
    }
    static TrackingEvent countryServerList(std::string country) { return {CountryServerList{std::move(country)}}; }
    static TrackingEvent appRating(Action action, std::optional<std::int64_t> rating) {
        return {AppRating{action, rating}};
    }
    static TrackingEvent assignedAbTestVariant(std::string test, std::string variant) {
        return {AssignedAbTestVariant{std::move(test), std::move(variant)}};
    }
    static TrackingEvent onboarding(Action action, std::optional<Label> label = std::nullopt) {
        return {Onboarding{action, label}};
    }
    static TrackingEvent toggleSidebar(bool status) { return {ToggleSidebar{status}}; }
    static TrackingEvent appNotifications(std::string action, std::optional<std::string> label = std::nullopt) {
        return {AppNotifications{std::move(action), std::move(label)}};
    }
    static TrackingEvent preferences(Category category, Action action,
                                     std::optional<std::string> label = std::nullopt) {
        return {Preferences{category, action, std::move(label)}};
    }
    static TrackingEvent event(Category category, Action action, std::optional<Label> label = std::nullopt,
                               std::optional<std::int64_t> value = std::nullopt) {
        return {CategoryEvent{category, action, label, value}};
    }
    static TrackingEvent presetShortcutsEvent(Action action, core::Preset::Suggestion suggestion,
                                              std::optional<std::int64_t> value = std::nullopt) {
        return {PresetShortcutsEvent{action, suggestion, value}};
    }
    static TrackingEvent referralsEvent(Action action, std::optional<std::string> label = std::nullopt) {
        return {ReferralsEvent{action, std::move(label)}};
    }
    static TrackingEvent referralsNAEvent(Action action, std::optional<Label> label = std::nullopt) {
        return {ReferralsNAEvent{action, label}};
    }
    static TrackingEvent appDataCollection() { return {AppDataCollection{}}; }
};

/// The texts of an event hit.
struct EventHitFields {
    std::string category;
    std::string action;
    std::optional<std::string> label;
    std::optional<std::int64_t> value;
};

/// The category ("ec"), action ("ea"), label ("el") and value ("ev") an event is sent
/// with; none for a screen view, which is sent as a screen-view pair instead.
std::optional<EventHitFields> eventHitFields(const TrackingEvent& event);

/// A sender of analytics hits.
class AnalyticsTrackable {
public:
    using Ptr = std::shared_ptr<AnalyticsTrackable>;
    using Dimensions = std::map<EventDimension, std::string>;
    virtual ~AnalyticsTrackable() noexcept = default;

    /// Sends one event of the vocabulary (a screen view as its screen-view hits).
    virtual void track(const TrackingEvent& event) = 0;
    /// Sends the screen-view hits of one screen.
    virtual void trackScreen(Constants::Analytics::Screen screen) = 0;
    /// Sends one event hit: category and action texts, an optional label and value, custom dimensions.
    virtual void sendEvent(const std::string& category, const std::string& action,
                           const std::optional<std::string>& label, std::optional<std::int64_t> value,
                           const Dimensions& dimensions) = 0;
};

/// What a sender's `track` does: a screen view goes to `trackScreen`, every other event
/// to `sendEvent` with its `eventHitFields` and no custom dimensions.
void sendMapped(AnalyticsTrackable& handler, const TrackingEvent& event);

/// Hands the event to every handler, in order, on the calling thread.
void track(const std::vector<AnalyticsTrackable::Ptr>& handlers, const TrackingEvent& event);

/// Sends an event with no value and no custom dimensions to every handler.
void sendEventToHandlers(const std::vector<AnalyticsTrackable::Ptr>& handlers, const std::string& category,
                         const std::string& action, const std::optional<std::string>& label = std::nullopt);

}  // namespace zelk::app
