#pragma once

#include <QPointer>
#include <QWidget>

#include <memory>
#include <vector>

#include "ZelkAppCore/connection/Preset.h"
#include "ZelkVPN/base/PresetsProvider.h"
#include "ZelkVPN/sidebar/FavoriteServers.h"
#include "ZelkVPN/sidebar/SidebarItems.h"

namespace zelk::app {

/// A shortcut's button in a preset row: its stored icon, else a letter icon of its
/// link; opens it through the provider's shortcut opener.
SidebarPresetItem::Shortcut makeSidebarShortcut(const PresetsProvider& provider, const core::Shortcut& shortcut,
                                                const core::Preset& preset);

/// The preset's connect source in the provider's place: "clicked on status bar preset
/// item" in the menu-bar popover, "clicked on sidebar preset item" elsewhere.
ConnectSource presetConnectSource(const PresetsProvider& provider);

/// One row per preset, in order; a row connects with its preset (an error shown on
/// `presenter` while it exists).
std::vector<std::shared_ptr<SidebarItemProtocol>> presetSidebarItems(const std::shared_ptr<PresetsProvider>& provider,
                                                                     const std::vector<core::Preset>& presets,
                                                                     QPointer<QWidget> presenter,
                                                                     const SidebarServices& services);

}  // namespace zelk::app
