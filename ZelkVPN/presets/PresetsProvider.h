#pragma once

#include <memory>

#include "ZelkAppCore/connection/Preset.h"
#include "ZelkAppCore/connection/Shortcut.h"
#include "ZelkAppCore/database/DBHelper.h"
#include "ZelkVPN/base/ComponentContainmentType.h"

namespace zelk::app {

/// Opens the desktop shortcuts of presets. Opens nothing until the presets'
/// shortcuts are built.
class ShortcutOpener {
public:
    virtual ~ShortcutOpener() = default;
    virtual void open(const core::Shortcut& /*shortcut*/, const core::Preset& /*preset*/) {}
};

/// The preset rows of one place.
struct PresetsProvider {
    ComponentContainmentType containmentType;
    core::DBHelper::Ptr dbHelper;
    std::shared_ptr<ShortcutOpener> shortcutOpener;
};

}  // namespace zelk::app
