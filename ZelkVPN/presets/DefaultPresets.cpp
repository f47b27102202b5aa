/*
 * Seeds an empty preset store with three starter presets. addDefaultPresetsIfNeeded() checks a
 * flag in the user defaults and the store, has makeDefaultPreset() turn a server category into a
 * connection target, and sets the flag once all writes succeed.
 */
#include "ZelkVPN/presets/DefaultPresets.h"

#include "ZelkAppCore/connection/ConnectionTarget.h"
#include "ZelkVPN/base/DefaultsKeys.h"
#include "ZelkVPN/base/LocalizedStrings.h"

namespace zelk::app {

namespace {

core::Preset makeDefaultPreset(core::Preset::Suggestion suggestion, const std::string& name,
                               std::optional<xpc::VPNProtocol> technology, core::DBHelperServerCategory category,
                               const core::DBHelper& dbHelper) {
    const auto categories = dbHelper.categoriesFrom({category});
    // When the database knows no such category, the preset falls back to the quick target instead
    // of being left without one.
    const auto target =
        categories.empty() ? core::ConnectionTarget::quick() : core::ConnectionTarget::category(categories.front());
    return core::Preset(name, suggestion, std::move(technology), target.primaryKey(), false,
                        std::vector<core::Shortcut>{});
}

}  // namespace

void addDefaultPresetsIfNeeded(const core::DBHelper::Ptr& dbHelper) {
    const auto defaults = DefaultsKeys::userDefaults();
    const auto& used = DefaultsKeys::isDefaultPresetsUsed().keyPath;
    // The flag keeps the defaults from returning after the user deletes them all. Leaving here
    // because presets exist does not set it.
    if (defaults->bool_(used) || !dbHelper->presets(false).empty()) return;
    using Suggestion = core::Preset::Suggestion;
    using Transport = xpc::VPNProtocol::CommunicationProtocol;
    const core::Preset presets[] = {
        makeDefaultPreset(Suggestion::browsing, localizedString("settingsPresetEditSuggestionBrowsing"), std::nullopt,
                          core::DBHelperServerCategory::standard, *dbHelper),
        makeDefaultPreset(Suggestion::speed, localizedString("settingsPresetEditSuggestionSpeed"),
                          xpc::VPNProtocol::ovpn(Transport::udp), core::DBHelperServerCategory::standard, *dbHelper),
        makeDefaultPreset(Suggestion::downloads, localizedString("settingsPresetEditSuggestionDownload"),
                          xpc::VPNProtocol::ovpn(Transport::tcp), core::DBHelperServerCategory::p2p, *dbHelper),
    };
    bool stored = true;
    // write() stands left of && so that it runs for each preset; the other way round, one failure
    // would skip the rest.
    for (const auto& preset : presets) stored = dbHelper->write(preset, false) && stored;
    // Not stored (the store could not be opened, the disk is full): the next start tries again.
    if (stored) defaults->set(true, used);
}

}  // namespace zelk::app
