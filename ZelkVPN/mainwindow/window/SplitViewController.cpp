#include "ZelkVPN/mainwindow/window/SplitViewController.h"

namespace zelk::app {

SplitViewController::SplitViewController(int minSidebarItemWidth_, int maxSidebarItemWidth_,
                                         std::shared_ptr<SplitViewStackConfigurator> stackConfigurator_,
                                         QWidget* parent)
    : QSplitter(Qt::Horizontal, parent),
      minSidebarItemWidth(minSidebarItemWidth_),
      maxSidebarItemWidth(maxSidebarItemWidth_),
      stackConfigurator(std::move(stackConfigurator_)) {
    setObjectName("splitView");
    setChildrenCollapsible(false);
    QWidget* sidebar = stackConfigurator->makeSidebarViewController();
    sidebar->setMinimumWidth(minSidebarItemWidth);
    sidebar->setMaximumWidth(maxSidebarItemWidth);
    addWidget(sidebar);
    addWidget(stackConfigurator->makeMainViewController());
    setStretchFactor(1, 1);
    // The sidebar starts at its narrowest; the main pane takes the rest and grows first.
    setSizes({minSidebarItemWidth, QWIDGETSIZE_MAX});
}

}  // namespace zelk::app
