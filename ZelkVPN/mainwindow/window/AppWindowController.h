/*
 * Hands out the main window by reference without owning it, so the window must outlive this
 * object.
 */
#pragma once

#include "ZelkVPN/mainwindow/window/AppWindow.h"

namespace zelk::app {

/// The main window's controller.
class AppWindowController {
public:
    explicit AppWindowController(AppWindow& window) : window_(window) {}
    AppWindow& window() const { return window_; }

private:
    AppWindow& window_;
};

}  // namespace zelk::app
