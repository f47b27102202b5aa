#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>

#include "ZelkAppCore/connection/AppStateManager.h"
#include "ZelkVPN/sidebar/ServerListItems.h"

namespace zelk::app {

class TableView;

/// A controller with a table whose rows anchor the server-list popover: the sidebar
/// and the search results.
class PopoverPresentable {
public:
    PopoverPresentable() = default;
    PopoverPresentable(const PopoverPresentable&) = delete;
    PopoverPresentable& operator=(const PopoverPresentable&) = delete;
    virtual ~PopoverPresentable() = default;

    /// Shows the server list of `dto` in a pop-up beside the row that holds `from`:
    /// one at a time, only for a view inside a row of `tableView()` with a frame.
    /// The pop-up closes on a click outside it, on `onScroll` and on its own close action.
    virtual void showServerList(const ServerListDTO& dto, QWidget* from);

    /// Run by the conformer when its table scrolls.
    std::function<void()> onScroll;
    /// The open pop-up, or none.
    QPointer<QWidget> popover;
    /// The table whose rows anchor the pop-up.
    virtual TableView* tableView() const { return nullptr; }
    /// The user scrolled the table: the row whose pop-up is open is no longer selected,
    /// and `onScroll` runs (it closes the pop-up).
    void didLiveScroll();

protected:
    /// The state manager whose connected server the server list marks; the application's by default.
    virtual std::shared_ptr<core::AppStateManager> popoverStateManager() const;
    /// What the pop-up shows: the server list of `dto`, which closes it with `close`.
    virtual QWidget* makeServerListContent(const ServerListDTO& dto, const std::function<void()>& close);
    /// Told when the pop-up has gone, however it went: its row is no longer selected.
    virtual void popoverDidClose() { deselectSelectedRow(); }
    /// Takes the highlight off the table's selected row and deselects it.
    void deselectSelectedRow();

private:
    /// Lets the pop-up's callbacks outlive the conformer harmlessly.
    std::shared_ptr<PopoverPresentable*> self_ = std::make_shared<PopoverPresentable*>(this);
};

/// Where a pop-up of `size` goes beside `anchor` (global coordinates): past its right
/// edge, centred on it vertically, moved inside `screen` when it would stick out.
QRect popoverFrame(const QRect& anchor, const QSize& size, const QRect& screen);

}  // namespace zelk::app
