#include "ZelkVPN/mainwindow/toolbar/ZelkToolbarFactory.h"

#include <QMainWindow>
#include <QToolBar>

namespace zelk::app {

QToolBar* ZelkToolbarFactory::makeToolbar(QMainWindow* parentWindow) {
    auto* toolbar = new QToolBar(parentWindow);
    toolbar->setObjectName("mainToolbar");
    toolbar->setMovable(false);
    toolbar->setFloatable(false);
    toolbar->setMinimumHeight(52);
    return toolbar;
}

}  // namespace zelk::app
