/*
 * Turns preset edits and shortcut changes into analytics hits for each handler. Saving sends one
 * editing hit followed by up to four shortcut hits, and deleting sends an editing hit alone. Both
 * go through sendEditing, which works out the action and dimensions once, before the loop, so the
 * handlers receive identical values.
 */
#include "ZelkVPN/analytics/PresetEventsTracker.h"

#include "ZelkAppCore/database/DBHelperServerCategory.h"
#include "ZelkVPN/analytics/ConnectionEvents.h"

namespace zelk::app {

namespace {

using Category = Constants::Analytics::Event::Category;
using Action = Constants::Analytics::Event::Action;

// No technology means the choice is left open, which is reported as "recommended" and not as a
// missing value.
std::string technologyText(const std::optional<xpc::VPNProtocol>& technology) {
    if (!technology) return "recommended";
    switch (technology->kind()) {
        case xpc::VPNProtocol::Kind::ike: return "ike";
        case xpc::VPNProtocol::Kind::wireguard: return "wireguard";
        case xpc::VPNProtocol::Kind::ovpn: return "openvpn";
    }
    return "openvpn";
}

}  // namespace

AnalyticsTrackable::Dimensions PresetEditingEvent::dimensions() const {
    std::string serverCategory;
    if (connectionTarget) {
        // A target without an analytics category of its own counts as a standard server; the text
        // stays empty only when there is no target at all.
        serverCategory = analyticsCategoryName(*connectionTarget)
                             .value_or(core::DBHelperServerCategory(core::DBHelperServerCategory::standard).string());
    }
    return {
        {EventDimension::vpnProtocol, technologyText(preset.technology)},
        {EventDimension::serverCategory, serverCategory},
        {EventDimension::sentrel, preset.sentrel ? "on" : "off"},
    };
}

void PresetEventsTracker::sendEditing(const PresetEditingEvent& event) {
    // The kind of target serves as the hit's action, so a deleted preset whose target is gone is
    // still reported, with an empty action.
    const auto action = event.connectionTarget ? analyticsTargetType(*event.connectionTarget) : std::string();
    const auto dimensions = event.dimensions();
    for (const auto& handler : eventHandlers) {
        handler->sendEvent(rawValue(event.category), action, caseName(event.preset.usedSuggestion), std::nullopt,
                           dimensions);
    }
}

void PresetEventsTracker::trackPresetSaved(const core::Preset& preset, const core::ConnectionTarget& target, bool isNew,
                                           const ShortcutEditingStats& stats) {
    // A new preset and an edited one differ only in the category.
    sendEditing({isNew ? Category::presetCreate : Category::presetEdit, preset, target});
    trackShortcutEvent(Action::presetShortcutAddLink, preset.usedSuggestion, stats.linksAdded);
    trackShortcutEvent(Action::presetShortcutRemoveLink, preset.usedSuggestion, stats.linksRemoved);
    trackShortcutEvent(Action::presetShortcutAddApp, preset.usedSuggestion, stats.appsAdded);
    trackShortcutEvent(Action::presetShortcutRemoveApp, preset.usedSuggestion, stats.appsRemoved);
}

void PresetEventsTracker::trackPresetDeleted(const core::Preset& preset,
                                             const std::optional<core::ConnectionTarget>& target) {
    sendEditing({Category::presetDelete, preset, target});
}

void PresetEventsTracker::trackShortcutEvent(Action action, core::Preset::Suggestion suggestion,
                                             std::optional<std::int64_t> value) {
    // An empty optional does not equal 0, so an event without a count is still sent, while a count
    // of 0 is skipped. With 2 links added and nothing else changed, a save sends one shortcut hit.
    if (value == 0) return;
    for (const auto& handler : eventHandlers)
        handler->sendEvent("preset_shortcuts", rawValue(action), caseName(suggestion), value, {});
}

}  // namespace zelk::app
