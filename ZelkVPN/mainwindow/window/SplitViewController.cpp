/*
 * Puts the sidebar and the main pane side by side in a splitter whose handle paints nothing. Both
 * panes come from the configurator it shares; adding them makes the splitter their parent, so Qt
 * deletes them with it.
 */
#include "ZelkVPN/mainwindow/window/SplitViewController.h"

#include <QMouseEvent>

namespace zelk::app {

namespace {
class ClearHandle final : public QSplitterHandle {
public:
    using QSplitterHandle::QSplitterHandle;

protected:
    void paintEvent(QPaintEvent* /*event*/) override {}
};
}  // namespace

SplitViewController::SplitViewController(std::shared_ptr<SplitViewStackConfigurator> stackConfigurator_,
                                         QWidget* parent)
    : QSplitter(Qt::Horizontal, parent), stackConfigurator(std::move(stackConfigurator_)) {
    setObjectName("splitView");
    setChildrenCollapsible(false);
    setHandleWidth(1);
    QWidget* sidebar = stackConfigurator->sideBarController();
    sidebar->setMinimumWidth(minSidebarItemWidth);
    sidebar->setMaximumWidth(maxSidebarItemWidth);
    addWidget(sidebar);
    addWidget(stackConfigurator->mainController());
    setStretchFactor(0, 0);
    setStretchFactor(1, 1);
    // The sidebar starts at its narrowest; the main pane takes the rest and grows first.
    setSizes({minSidebarItemWidth, QWIDGETSIZE_MAX});
}

QSplitterHandle* SplitViewController::createHandle() { return new ClearHandle(orientation(), this); }

void SplitViewController::mousePressEvent(QMouseEvent* event) {
    QSplitter::mousePressEvent(event);
    QWidget* sidebar = stackConfigurator->sideBarController();
    // The click is in the splitter's coordinates, and so is the geometry of a child pane, so the
    // two compare without mapping. A click within the sidebar leaves its focus alone.
    if (sidebar->geometry().contains(event->position().toPoint())) return;
    if (QWidget* focused = sidebar->window()->focusWidget()) focused->clearFocus();
}

}  // namespace zelk::app
