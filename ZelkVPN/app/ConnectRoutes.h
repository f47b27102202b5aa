#pragma once

#include <QWidget>

#include <functional>

namespace zelk::app {

/// Gives the connect helper and the connection alerts the application's windows:
/// the location check with its move prompt, the sign-in prompt, the keychain
/// screen, the preset editor and the main window's split view controller
/// (`mainController`, none while there is no main window). Called once at start-up.
void installConnectRoutes(std::function<QWidget*()> mainController);

}  // namespace zelk::app
