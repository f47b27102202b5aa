#pragma once

namespace zelk::app {

/// Whether the application shows itself on the taskbar with its main window
/// (regular) or lives in the menu-bar icon only (accessory).
enum class ActivationPolicy { regular, accessory };
ActivationPolicy activationPolicy();
void setActivationPolicy(ActivationPolicy policy);

}  // namespace zelk::app
