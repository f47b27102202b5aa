#pragma once

#include <QSplitter>

#include <memory>

#include "ZelkVPN/mainwindow/window/SplitViewStackConfigurator.h"

namespace zelk::app {

/// The main window's content: the sidebar beside the main area.
class SplitViewController : public QSplitter {
public:
    /// The sidebar keeps between `minSidebarItemWidth` and `maxSidebarItemWidth` pixels.
    SplitViewController(int minSidebarItemWidth, int maxSidebarItemWidth,
                        std::shared_ptr<SplitViewStackConfigurator> stackConfigurator, QWidget* parent = nullptr);

    const int minSidebarItemWidth;
    const int maxSidebarItemWidth;
    const std::shared_ptr<SplitViewStackConfigurator> stackConfigurator;
};

}  // namespace zelk::app
