#pragma once

#include <memory>

#include "ZelkAppCore/database/DBHelper.h"
#include "ZelkVPN/base/ComponentContainmentType.h"

namespace zelk::app {

/// Opens the desktop shortcuts of presets.
class ShortcutOpener {};

/// The preset rows of one place.
struct PresetsProvider {
    ComponentContainmentType containmentType;
    core::DBHelper::Ptr dbHelper;
    std::shared_ptr<ShortcutOpener> shortcutOpener;
};

}  // namespace zelk::app
