#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ZelkAppCore/connection/ConnectionTarget.h"
#include "ZelkAppCore/connection/Preset.h"
#include "ZelkVPN/analytics/Analytics.h"

namespace zelk::app {

/// A preset created, edited or deleted, as the analytics see it.
struct PresetEditingEvent {
    Constants::Analytics::Event::Category category;
    core::Preset preset;
    std::optional<core::ConnectionTarget> connectionTarget;

    /// Technology ("recommended" without one), server category (empty without a
    /// target) and Sentrel.
    AnalyticsTrackable::Dimensions dimensions() const;
};

/// Reports the user's work on presets and the shortcuts they open.
class PresetEventsTracker {
public:
    using Ptr = std::shared_ptr<PresetEventsTracker>;
    /// What the shortcuts list of one editor counted until it saved.
    struct ShortcutEditingStats {
        std::int64_t linksAdded = 0;
        std::int64_t linksRemoved = 0;
        std::int64_t appsAdded = 0;
        std::int64_t appsRemoved = 0;
    };

    explicit PresetEventsTracker(std::vector<AnalyticsTrackable::Ptr> eventHandlers_)
        : eventHandlers(std::move(eventHandlers_)) {}
    virtual ~PresetEventsTracker() noexcept = default;
    const std::vector<AnalyticsTrackable::Ptr> eventHandlers;

    /// "create_new_preset" or "edit_preset", then the shortcut counts that are not 0:
    /// links added, links removed, apps added, apps removed.
    void trackPresetSaved(const core::Preset& preset, const core::ConnectionTarget& target, bool isNew,
                          const ShortcutEditingStats& stats);
    /// "delete_preset"; an empty action when the target no longer rebuilds.
    void trackPresetDeleted(const core::Preset& preset, const std::optional<core::ConnectionTarget>& target);
    /// "preset_shortcuts" with the action and the count; nothing for a count of 0.
    void trackShortcutEvent(Constants::Analytics::Event::Action action, core::Preset::Suggestion suggestion,
                            std::optional<std::int64_t> value);

private:
    void sendEditing(const PresetEditingEvent& event);
};

}  // namespace zelk::app
