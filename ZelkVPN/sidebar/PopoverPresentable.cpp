/*
 * Opens a pop-up beside a table row and tidies up when it goes. showServerList gives one close
 * function to both the content and onScroll, so a scroll and the content's own close action take
 * the same path. However the pop-up is closed, it ends in the widget's destruction, which runs
 * popoverDidClose and by default deselects the row. The pop-up deletes itself; popover only
 * observes it.
 */
#include "ZelkVPN/sidebar/PopoverPresentable.h"

#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>

#include "ZelkVPN/sidebar/ServerListViewController.h"
#include "ZelkVPN/sidebar/SidebarTableDataSource.h"
#include "ZelkVPN/uikit/TableView.h"
#include "ZelkVPN/uikit/ViewHelpers.h"

namespace zelk::app {

// With a 1440 by 900 screen at 0,0, an anchor at 1200,700 of 200 by 30 and a size of 300 by 400,
// the frame starts at 1400,514 and is moved to 1140,500. An empty screen skips the move.
QRect popoverFrame(const QRect& anchor, const QSize& size, const QRect& screen) {
    QRect frame(QPoint(anchor.right() + 1, anchor.center().y() - size.height() / 2), size);
    if (screen.isEmpty()) return frame;
    // The outer max wins when the pop-up is larger than the screen, so its left and top edges stay
    // visible.
    frame.moveLeft(std::max(screen.left(), std::min(frame.left(), screen.right() + 1 - frame.width())));
    frame.moveTop(std::max(screen.top(), std::min(frame.top(), screen.bottom() + 1 - frame.height())));
    return frame;
}

std::shared_ptr<core::AppStateManager> PopoverPresentable::popoverStateManager() const {
    return ServerListViewController::applicationStateManager();
}

QWidget* PopoverPresentable::makeServerListContent(const ServerListDTO& dto, const std::function<void()>& close) {
    return new ServerListViewController(dto, close, popoverStateManager());
}

void PopoverPresentable::deselectSelectedRow() {
    TableView* table = tableView();
    if (!table || table->selectedRow() < 0) return;
    // The highlight comes off first, while the table still has a selected row to apply it to.
    setSelectedRowHighlighted(*table, false);
    table->deselectAll();
}

void PopoverPresentable::didLiveScroll() {
    deselectSelectedRow();
    if (onScroll) onScroll();
}

void PopoverPresentable::showServerList(const ServerListDTO& dto, QWidget* from) {
    if (popover && popover->isVisible()) return;
    TableView* table = tableView();
    const int row = table ? table->rowForView(from) : -1;
    // Also covers a missing table, for which the row is -1.
    if (row < 0) return;
    const QWidget* cell = table->viewAtRow(row);
    if (cell->size().isEmpty()) return;
    const QRect cellFrame(cell->mapTo(table, QPoint(0, 0)), cell->size());

    auto* shown = new QWidget(table, Qt::Popup | Qt::FramelessWindowHint);
    shown->setAttribute(Qt::WA_DeleteOnClose);
    popover = shown;
    const std::weak_ptr<PopoverPresentable*> weakSelf = self_;
    const auto close = [weakSelf] {
        if (auto self = weakSelf.lock()) {
            // Deletion on close waits for the event loop, so the pointer is cleared by hand and
            // does not name a closed pop-up in the meantime.
            if ((*self)->popover) (*self)->popover->close();
            (*self)->popover = nullptr;
        }
    };
    QObject::connect(shown, &QObject::destroyed, [weakSelf] {
        if (auto self = weakSelf.lock()) (*self)->popoverDidClose();
    });
    auto* layout = new QVBoxLayout(shown);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(makeServerListContent(dto, close));
    onScroll = close;

    // The shift of 10 pixels leaves a gap of that width between the cell's right edge and the
    // pop-up.
    const QRect anchor(table->mapToGlobal(cellFrame.topLeft() + QPoint(10, 1)), cellFrame.size());
    const QScreen* screen = table->screen();
    // The size must be settled first, since the position is worked out from it.
    shown->adjustSize();
    shown->setGeometry(popoverFrame(anchor, shown->size(), screen ? screen->availableGeometry() : QRect()));
    shown->show();
}

}  // namespace zelk::app
