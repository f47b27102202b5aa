#pragma once

#include <QLabel>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ZelkVPN/base/PreferencesToolbarItem.h"
#include "ZelkVPN/uikit/TableView.h"

namespace zelk::app {

/// Told when the user picks a tab in the sidebar.
class PreferencesSidebarInteracting {
public:
    virtual ~PreferencesSidebarInteracting() noexcept = default;
    virtual void select(const PreferencesToolbarItem& item) = 0;
};

/// One tab of the sidebar: its icon and name, highlighted (blue name, active icon) while
/// hovered or selected. A selected row stays highlighted when the pointer leaves it.
class PreferencesSidebarItemView : public TableCellView {
public:
    static constexpr const char* nibName = "PreferencesSidebarItemView";
    PreferencesSidebarItemView();

    /// Shows `item`, highlighted when selected; a click runs `clickAction`.
    void configure(const PreferencesToolbarItem& item, bool isSelected, std::function<void()> clickAction);
    void highlight();
    /// Back to the normal look, unless the row is selected.
    void unhighlight();

    QLabel* label;
    QLabel* imageView;
    std::optional<PreferencesToolbarItem> sidebarItem;
    std::function<void()> clickAction;
    bool isSelected = false;

    void prepareForReuse() override;

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
};

/// Fills the sidebar's table: one 44 px row per tab. The table never selects a row
/// itself; the highlighted row is the one `select` names.
class PreferencesSidebarTableDataSource final : public TableViewDataSource,
                                                public std::enable_shared_from_this<PreferencesSidebarTableDataSource> {
public:
    using Ptr = std::shared_ptr<PreferencesSidebarTableDataSource>;

    /// Feeds `tableView` (which holds it weakly: the caller keeps it), its views registered,
    /// with `selectedItem`'s row highlighted when it is listed.
    static Ptr make(TableView* tableView, std::vector<PreferencesToolbarItem> items,
                    std::function<void(const PreferencesToolbarItem&)> itemAction,
                    const PreferencesToolbarItem& selectedItem);

    /// Highlights the first row of `item`'s tab (whatever its presets screen), none when the
    /// tab is not listed, and reloads the table.
    void select(const PreferencesToolbarItem& item);
    /// Registers the row view with the table.
    void registerCells();

    int numberOfRows(TableView& table) override;
    int heightOfRow(TableView& table, int row) override;
    QWidget* viewForRow(TableView& table, int row) override;

    const double cellHeight = 44.0;
    const QPointer<TableView> tableView;
    const std::vector<PreferencesToolbarItem> items;
    const std::function<void(const PreferencesToolbarItem&)> itemAction;
    std::optional<int> selectedRow;

private:
    PreferencesSidebarTableDataSource(TableView* tableView, std::vector<PreferencesToolbarItem> items,
                                      std::function<void(const PreferencesToolbarItem&)> itemAction);
    std::optional<int> rowOf(const PreferencesToolbarItem& item) const;
};

/// The column of tabs on the left of the preferences window.
class PreferencesSidebarController : public QWidget {
public:
    PreferencesSidebarController(std::vector<PreferencesToolbarItem> sidebarItems, PreferencesToolbarItem initialItem);

    TableView* tableView;
    QLabel* sidebarTitle;
    const PreferencesToolbarItem initialItem;
    const std::vector<PreferencesToolbarItem> sidebarItems;
    PreferencesSidebarTableDataSource::Ptr dataSource;
    /// Not owned: the controller that shows the panes (and owns this sidebar).
    PreferencesSidebarInteracting* interactor = nullptr;
};

/// The frame around a pane: a white face with a header over the pane's view. Three
/// layouts, each under its own view name.
class PreferencesContentContainerView : public QWidget {
public:
    enum class Layout {
        /// "PreferencesContentContainerView": the header, the pane inside margins.
        standard,
        /// "PreferencesExtendedContentContainerView": the header, the pane out to the frame's sides.
        extended,
        /// "PreferencesFullHeightContentContainerView": no header, the pane over the whole frame.
        fullHeight,
    };
    static constexpr const char* nibName = "PreferencesContentContainerView";
    static constexpr const char* extendedNibName = "PreferencesExtendedContentContainerView";
    static constexpr const char* fullHeightNibName = "PreferencesFullHeightContentContainerView";

    explicit PreferencesContentContainerView(Layout layout);

    const Layout layout;
    QLabel* headerTitle;
    /// Receives the pane's view.
    QWidget* contentView;
};

/// Registers the sidebar's row view and the three content frames under their view names; once.
void registerPreferencesViews();

}  // namespace zelk::app
