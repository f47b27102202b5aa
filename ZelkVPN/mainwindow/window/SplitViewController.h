#pragma once

#include <QSplitter>

#include <memory>

#include "ZelkVPN/mainwindow/window/SplitViewStackConfigurator.h"

namespace zelk::app {

/// The main window's content: the sidebar beside the main pane, split by a thin,
/// clear divider. The sidebar cannot be collapsed; the main pane grows first.
class SplitViewController : public QSplitter {
public:
    static constexpr int defaultMinSidebarItemWidth = 210;
    static constexpr int defaultMaxSidebarItemWidth = 400;

    explicit SplitViewController(std::shared_ptr<SplitViewStackConfigurator> stackConfigurator,
                                 QWidget* parent = nullptr);

    const int minSidebarItemWidth = defaultMinSidebarItemWidth;
    const int maxSidebarItemWidth = defaultMaxSidebarItemWidth;
    const std::shared_ptr<SplitViewStackConfigurator> stackConfigurator;

protected:
    /// A click that no view took, outside the sidebar, takes the keyboard focus
    /// away (a sidebar field stops editing).
    void mousePressEvent(QMouseEvent* event) override;
    /// The divider draws nothing: the panes' backgrounds show through it.
    QSplitterHandle* createHandle() override;
};

}  // namespace zelk::app
