#pragma once

#include <functional>

#include "ZelkVPN/sidebar/ServerListItems.h"

class QWidget;

namespace zelk::app {

/// A controller with a table whose rows anchor the server-list popover: the sidebar
/// and the search results.
class PopoverPresentable {
public:
    virtual ~PopoverPresentable() = default;
    /// Shows the popover of `dto` beside `from`, a view inside one of the table's rows.
    virtual void showServerList(const ServerListDTO& dto, QWidget* from) = 0;

    /// Run by the conformer when its table scrolls.
    std::function<void()> onScroll;
};

}  // namespace zelk::app
