#pragma once

#include "ZelkAppCore/database/DBHelper.h"

namespace zelk::app {

/// Stores the three suggested presets once, at a start when the store holds no
/// preset and they were never stored; then marks them stored.
void addDefaultPresetsIfNeeded(const core::DBHelper::Ptr& dbHelper);

}  // namespace zelk::app
