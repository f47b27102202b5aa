/*
 * Turns presets into sidebar rows, each with a connect action and its shortcuts. The actions hold
 * their own copies of the preset and shortcut, so the rows do not depend on the passed list
 * staying alive. Every shortcut of a preset is converted here; the limit on how many are displayed
 * belongs to the row view.
 */
#include "ZelkVPN/sidebar/PresetRows.h"

namespace zelk::app {

SidebarPresetItem::Shortcut makeSidebarShortcut(const PresetsProvider& provider, const core::Shortcut& shortcut,
                                                const core::Preset& preset) {
    // The icon comes from the first source that gives one: the opener, then the image data stored
    // with the shortcut, then a letter drawn from the URL. Stored data that cannot be decoded
    // gives a null image and so also ends at the letter.
    QImage icon = provider.shortcutOpener ? provider.shortcutOpener->iconImage(shortcut) : QImage();
    if (icon.isNull() && shortcut.iconData && !shortcut.iconData->empty()) {
        icon = QImage::fromData(shortcut.iconData->data(), static_cast<int>(shortcut.iconData->size()));
    }
    const std::string url = shortcut.url().absoluteString();
    if (icon.isNull()) icon = SidebarPresetItem::Shortcut::drawLetterIcon(url);
    return {icon, url, shortcut.isFileURL(), [opener = provider.shortcutOpener, shortcut, preset] {
                if (opener) opener->open(shortcut, preset);
            }};
}

ConnectSource presetConnectSource(const PresetsProvider& provider) {
    // Any place other than the menu bar counts as the sidebar, dockIconRecents included.
    return provider.containmentType == ComponentContainmentType::menuBar ? ConnectSource::statusBarPreset
                                                                         : ConnectSource::sidebarPreset;
}

std::vector<std::shared_ptr<SidebarItemProtocol>> presetSidebarItems(const std::shared_ptr<PresetsProvider>& provider,
                                                                     const std::vector<core::Preset>& presets,
                                                                     QPointer<QWidget> presenter,
                                                                     const SidebarServices& services) {
    std::vector<std::shared_ptr<SidebarItemProtocol>> rows;
    rows.reserve(presets.size());
    const ConnectSource source = presetConnectSource(*provider);
    for (const auto& preset : presets) {
        std::vector<SidebarPresetItem::Shortcut> shortcuts;
        // A preset without a shortcut list is treated like one with an empty list and still gets
        // its row.
        for (const auto& shortcut : preset.shortcuts.value_or(std::vector<core::Shortcut>{})) {
            shortcuts.push_back(makeSidebarShortcut(*provider, shortcut, preset));
        }
        rows.push_back(std::make_shared<SidebarPresetItem>(
            [connect = services.connectPreset, preset, source, presenter](const QRect&) {
                connect(preset, source, presenter.data());
            },
            preset.uuid(), preset.name, std::move(shortcuts)));
    }
    return rows;
}

}  // namespace zelk::app
