#pragma once

namespace zelk::app {

/// Where a list of servers is shown.
enum class ComponentContainmentType { mainWindow, menuBar, dockIconRecents };

}  // namespace zelk::app
