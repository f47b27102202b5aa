#pragma once

#include <QAbstractScrollArea>
#include <QColor>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ZelkVPN/uikit/ViewHelpers.h"

namespace zelk::app {

class TableView;

/// A view that a `TableView` shows as a row and reuses for other rows of its identifier.
class TableCellView : public QWidget {
public:
    using QWidget::QWidget;
    /// Called before the view is handed out again for another row.
    virtual void prepareForReuse() {}
};

/// The view under a row's cell, when the data source gives one: it holds the
/// cell and is selected with its row.
class TableRowView : public QWidget {
public:
    using QWidget::QWidget;
    bool isSelected() const { return selected_; }
    virtual void setSelected(bool selected) { selected_ = selected; }

private:
    bool selected_ = false;
};

/// What a `TableView` shows: rows, their heights and their views.
class TableViewDataSource {
public:
    virtual ~TableViewDataSource() noexcept = default;
    virtual int numberOfRows(TableView& table) = 0;
    /// The row's height in pixels.
    virtual int heightOfRow(TableView& table, int row) = 0;
    /// The row's view, usually from `TableView::makeView`; none leaves the row empty.
    virtual QWidget* viewForRow(TableView& table, int row) = 0;
    /// The view under the row's cell, usually from `TableView::makeView`; none (the
    /// default) puts the cell straight into the table.
    virtual TableRowView* rowViewForRow(TableView& /*table*/, int /*row*/) { return nullptr; }
};

/// A vertical table of row widgets. Only the rows in view have a widget; a
/// widget that scrolls out goes back to the pool of its identifier and is
/// handed out again by `makeView`.
class TableView : public QAbstractScrollArea {
public:
    explicit TableView(QWidget* parent = nullptr);
    ~TableView() override;

    /// The data source is held weakly.
    void setDataSource(const std::shared_ptr<TableViewDataSource>& dataSource);
    /// Registers the factory that makes the views of `identifier`.
    void registerView(const std::string& identifier, ViewFactory factory);
    /// A view of `identifier`: a reused one from its pool (after `prepareForReuse`)
    /// or a new one; none when nothing is registered under the identifier.
    QWidget* makeView(const std::string& identifier);

    /// Asks the data source for everything again; the rows in view get their views anew.
    void reloadData();
    /// Rows the data source has just gained, at their new indexes: they fade in.
    void insertRows(const std::vector<int>& rows);
    /// Rows the data source has just lost, at their old indexes: their views fade out.
    void removeRows(const std::vector<int>& rows);

    int numberOfRows() const { return static_cast<int>(offsets_.size()) - 1; }
    /// Top of the row in the table's content.
    int rowTop(int row) const { return offsets_.at(static_cast<std::size_t>(row)); }
    int contentHeight() const { return offsets_.back(); }
    /// The row at a point of the viewport, or -1.
    int rowAt(int y) const;
    /// The view shown for a row in view, or none.
    QWidget* viewAtRow(int row) const;
    /// The row view under a row in view, or none.
    TableRowView* rowViewAtRow(int row) const;
    /// The row in view whose cell is `view` or holds it, or -1.
    int rowForView(const QWidget* view) const;
    /// Widgets alive as rows (in view), not counting the pools.
    int liveRowViewCount() const { return static_cast<int>(live_.size()); }
    /// Rows that intersect the viewport.
    int visibleRowCount() const;
    void scrollToRow(int row);

    int selectedRow() const { return selectedRow_; }
    void selectRow(int row);
    void deselectAll();
    /// Called with the new selected row (-1 for none) when the user clicks a row.
    std::function<void(int)> selectionDidChange;
    /// Asked before a click selects a row; no keeps the selection as it is.
    std::function<bool(int row)> shouldSelectRow;
    /// Whether a click on a row selects it.
    bool allowsSelection = true;

    /// Reloads and selects the row `shiftedBy` below the earlier selection: none
    /// when nothing was selected, the count is negative or the new row is 0.
    void reloadDataKeepingSelection(int shiftedBy);

    QColor selectionColor;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    /// A row in view: its cell and, when the data source gave one, the row view holding it.
    struct LiveRow {
        QWidget* cell = nullptr;
        TableRowView* rowView = nullptr;
        QWidget* outer() const { return rowView ? static_cast<QWidget*>(rowView) : cell; }
    };

    void recomputeOffsets();
    void updateScrollRange();
    void layoutRows();
    void recycle(const LiveRow& row);
    void recycle(QWidget* view);
    /// Hides the views recycled since the last call that no row took back.
    void hideStaleViews();
    void fade(const LiveRow& row, bool in);
    std::pair<int, int> visibleRange() const;

    std::weak_ptr<TableViewDataSource> dataSource_;
    std::map<std::string, ViewFactory> factories_;
    std::map<std::string, std::vector<QWidget*>> pools_;
    /// Views recycled in this pass and still shown.
    std::vector<QWidget*> stale_;
    std::map<int, LiveRow> live_;
    std::vector<int> offsets_{0};
    int selectedRow_ = -1;
    bool layingOut_ = false;
};

/// The table of the settings panes: plain, without selection highlight.
class PlainTableView : public TableView {
public:
    explicit PlainTableView(QWidget* parent = nullptr);
};

// ---- the row contract

/// A row record: its height and the identifier of the view that shows it.
class CellPresentable {
public:
    virtual ~CellPresentable() noexcept = default;
    virtual double cellHeight() const = 0;
    virtual std::string cellIdentifier() const = 0;
};

/// A view that fills itself from a row record.
class CellPresenting {
public:
    virtual ~CellPresenting() noexcept = default;
    virtual void configure(const CellPresentable& item) = 0;
};

/// The data source of the settings tables: one record per row, each shown by the view
/// registered under its identifier and configured with it.
class CellItemsDataSource : public TableViewDataSource {
public:
    /// Registers each class name of the shared view registry with the table.
    static void registerCells(TableView& table, const std::vector<std::string>& classNames);

    std::vector<std::shared_ptr<const CellPresentable>> cellItems;

    int numberOfRows(TableView& table) override;
    int heightOfRow(TableView& table, int row) override;
    QWidget* viewForRow(TableView& table, int row) override;
};

/// A row that highlights while hovered (a rounded off-white background), shows the
/// pointing hand (unless a subclass says otherwise) and runs `onCellClickedAction` on a press.
class ClickableTableViewCell : public TableCellView {
public:
    explicit ClickableTableViewCell(QWidget* parent = nullptr);

    QColor hoverBackgroundColor;
    std::function<void()> onCellClickedAction;
    virtual bool showsPointingHandCursor() const { return true; }
    bool isHighlighted() const { return highlighted_; }
    void prepareForReuse() override;

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    bool highlighted_ = false;
};

}  // namespace zelk::app
