#pragma once

#include <QImage>

#include <memory>

#include "ZelkAppCore/connection/Preset.h"
#include "ZelkAppCore/connection/Shortcut.h"
#include "ZelkAppCore/database/DBHelper.h"
#include "ZelkVPN/base/ComponentContainmentType.h"

namespace zelk::app {

/// Opens the shortcuts of presets (presets/ShortcutOpener.h is the application's).
class ShortcutOpening {
public:
    using Ptr = std::shared_ptr<ShortcutOpening>;
    virtual ~ShortcutOpening() noexcept = default;
    /// Starts the application or opens the link, and records that it was opened.
    virtual void open(const core::Shortcut& shortcut, const core::Preset& preset) = 0;
    /// The shortcut's icon as the presets show it; null leaves the caller's own.
    virtual QImage iconImage(const core::Shortcut& /*shortcut*/) const { return {}; }
};

/// The preset rows of one place.
struct PresetsProvider {
    ComponentContainmentType containmentType;
    core::DBHelper::Ptr dbHelper;
    std::shared_ptr<ShortcutOpening> shortcutOpener;
};

}  // namespace zelk::app
