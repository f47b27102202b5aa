/*
 * Shows a table of many rows with widgets for just the rows that cross the viewport. Row heights
 * become cumulative offsets, the offsets set the scroll range, and a layout pass matches the live
 * widgets to the scroll position. That order matters: each step reads what the one before it
 * wrote. Widgets that leave the view wait in a pool per identifier, from which the data source
 * takes them back through the table while the same pass is running. Inserting and removing
 * renumber the live rows instead of rebuilding them, and expect a data source that has already
 * changed.
 */
#include "ZelkVPN/uikit/TableView.h"

#include <QGraphicsOpacityEffect>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QScrollBar>

#include <algorithm>

#include "ZelkVPN/uikit/Palette.h"

namespace zelk::app {

namespace {
// Written on each view that `makeView` creates and read by `recycle` to find the view's pool; a
// view without it is deleted instead of pooled.
constexpr const char* reuseIdentifierProperty = "zelkReuseIdentifier";
constexpr int fadeMilliseconds = 200;
}  // namespace

TableView::TableView(QWidget* parent) : QAbstractScrollArea(parent), selectionColor(220, 232, 250) {
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    verticalScrollBar()->setSingleStep(20);
    // `paintEvent` fills the whole viewport itself.
    viewport()->setAutoFillBackground(false);
}

TableView::~TableView() = default;

// The caller keeps the source alive: once it is gone, the next reload finds no rows and the table
// empties.
void TableView::setDataSource(const std::shared_ptr<TableViewDataSource>& dataSource) {
    dataSource_ = dataSource;
    reloadData();
}

void TableView::registerView(const std::string& identifier, ViewFactory factory) {
    factories_[identifier] = std::move(factory);
}

// Looks in the pool first and calls the factory only when the pool is empty. A new view becomes a
// child of the viewport, so Qt deletes it with the table even while it sits in a pool.
QWidget* TableView::makeView(const std::string& identifier) {
    if (auto pool = pools_.find(identifier); pool != pools_.end() && !pool->second.empty()) {
        QWidget* view = pool->second.back();
        pool->second.pop_back();
        // A view recycled earlier in this pass is in use again; left in `stale_`, it would be
        // hidden when the pass ends.
        if (const auto stale = std::find(stale_.begin(), stale_.end(), view); stale != stale_.end())
            stale_.erase(stale);
        if (auto* cell = dynamic_cast<TableCellView*>(view)) cell->prepareForReuse();
        return view;
    }
    const auto factory = factories_.find(identifier);
    if (factory == factories_.end() || !factory->second) return nullptr;
    QWidget* view = factory->second();
    if (!view) return nullptr;
    view->setParent(viewport());
    view->setProperty(reuseIdentifierProperty, QString::fromStdString(identifier));
    return view;
}

// Entry i is the top of row i, and one more entry holds the total: heights 20, 30 and 10 give {0,
// 20, 50, 60}. Negative heights count as 0, which keeps the list sorted for the binary searches.
// With no source the single 0 remains, meaning no rows.
void TableView::recomputeOffsets() {
    offsets_.assign(1, 0);
    auto source = dataSource_.lock();
    if (!source) return;
    const int rows = std::max(0, source->numberOfRows(*this));
    offsets_.reserve(static_cast<std::size_t>(rows) + 1);
    for (int row = 0; row < rows; ++row)
        offsets_.push_back(offsets_.back() + std::max(0, source->heightOfRow(*this, row)));
}

// Content of 500 in a viewport of 200 scrolls from 0 to 300; content that fits gives 0 to 0. A
// smaller range can pull the scroll value down, which runs `scrollContentsBy` and so a layout at
// once. The keys of `live_` must therefore already match the new offsets when this is called.
void TableView::updateScrollRange() {
    verticalScrollBar()->setPageStep(viewport()->height());
    verticalScrollBar()->setRange(0, std::max(0, contentHeight() - viewport()->height()));
}

std::pair<int, int> TableView::visibleRange() const {
    const int top = verticalScrollBar()->value();
    const int bottom = top + viewport()->height();
    // An empty range with last below first, so that loops over it do nothing.
    if (numberOfRows() == 0 || viewport()->height() <= 0) return {0, -1};
    // The last row whose top is at or above `top`, through the last row starting above `bottom`.
    const auto first = std::upper_bound(offsets_.begin(), offsets_.end() - 1, top) - offsets_.begin() - 1;
    // With offsets {0, 20, 50, 60}, a scroll value of 20 and a height of 30, bottom is 50 and the
    // range is {1, 1}: row 2 starts exactly at the bottom edge and is left out.
    const auto last = std::lower_bound(offsets_.begin(), offsets_.end() - 1, bottom) - offsets_.begin() - 1;
    return {static_cast<int>(std::max<std::ptrdiff_t>(0, first)),
            static_cast<int>(std::min<std::ptrdiff_t>(numberOfRows() - 1, last))};
}

int TableView::visibleRowCount() const {
    const auto [first, last] = visibleRange();
    return std::max(0, last - first + 1);
}

// A point on a border belongs to the lower row, and a row of height 0 is never hit: with offsets
// {0, 20, 20, 50}, content position 20 gives row 2, not row 1.
int TableView::rowAt(int y) const {
    const int content = y + verticalScrollBar()->value();
    if (content < 0 || content >= contentHeight()) return -1;
    return static_cast<int>(std::upper_bound(offsets_.begin(), offsets_.end(), content) - offsets_.begin() - 1);
}

QWidget* TableView::viewAtRow(int row) const {
    const auto found = live_.find(row);
    return found == live_.end() ? nullptr : found->second.cell;
}

TableRowView* TableView::rowViewAtRow(int row) const {
    const auto found = live_.find(row);
    return found == live_.end() ? nullptr : found->second.rowView;
}

// Climbs from the view towards the viewport, so a button deep inside a cell finds its row too.
int TableView::rowForView(const QWidget* view) const {
    for (; view && view != viewport(); view = view->parentWidget()) {
        for (const auto& [row, live] : live_) {
            if (live.cell == view || live.rowView == view) return row;
        }
    }
    return -1;
}

void TableView::recycle(const LiveRow& row) {
    // The cell goes to its pool before its row view, so that the next row takes them
    // back as the same pair and the cell stays where it is.
    recycle(row.cell);
    if (row.rowView) recycle(row.rowView);
}

void TableView::recycle(QWidget* view) {
    const QString identifier = view->property(reuseIdentifierProperty).toString();
    if (identifier.isEmpty()) {
        // Not made by makeView: nobody else will hand it out again.
        view->hide();
        // Deletion waits for the event loop, since an event of this very view may have led here.
        view->deleteLater();
        return;
    }
    // Shown until the pass ends: a view handed out again in the same pass is never hidden.
    pools_[identifier.toStdString()].push_back(view);
    stale_.push_back(view);
}

void TableView::hideStaleViews() {
    for (QWidget* view : stale_) {
        // A pooled cell must not stay inside a pooled row view: either may be handed out alone.
        if (view->parentWidget() != viewport()) view->setParent(viewport());
        view->hide();
    }
    stale_.clear();
}

// Recycles the rows that left the range before it asks for new ones, so that `makeView` can serve
// the entering rows with the same widgets.
void TableView::layoutRows() {
    // A data source that scrolls the table from one of its callbacks would come back here and
    // change `live_` in the middle of the loops.
    if (layingOut_) return;
    layingOut_ = true;
    const auto [first, last] = visibleRange();
    for (auto it = live_.begin(); it != live_.end();) {
        if (it->first < first || it->first > last) {
            recycle(it->second);
            it = live_.erase(it);
        } else {
            ++it;
        }
    }
    auto source = dataSource_.lock();
    const int scroll = verticalScrollBar()->value();
    for (int row = first; source && row <= last; ++row) {
        auto found = live_.find(row);
        if (found == live_.end()) {
            LiveRow made{source->viewForRow(*this, row)};
            // The row gets no entry in `live_`, so the data source is asked for it again in each
            // later pass.
            if (!made.cell) continue;
            made.rowView = source->rowViewForRow(*this, row);
            if (made.rowView && made.rowView->parentWidget() != viewport()) made.rowView->setParent(viewport());
            QWidget* cellParent = made.rowView ? static_cast<QWidget*>(made.rowView) : viewport();
            // Changing the parent hides a widget, so it is done only when the parent really
            // differs.
            if (made.cell->parentWidget() != cellParent) made.cell->setParent(cellParent);
            found = live_.emplace(row, made).first;
        }
        const LiveRow& live = found->second;
        // Viewport coordinates: a row whose top is 50 lies at y 20 when the table is scrolled by
        // 30.
        live.outer()->setGeometry(0, rowTop(row) - scroll, viewport()->width(), rowTop(row + 1) - rowTop(row));
        if (live.rowView) {
            // Set on each pass, because a row view from the pool may still carry the state of its
            // former row.
            live.rowView->setSelected(row == selectedRow_);
            live.cell->setGeometry(live.rowView->rect());
            live.cell->show();
        }
        live.outer()->show();
    }
    hideStaleViews();
    layingOut_ = false;
    // The selection band is painted by the table, not by a widget, and has to move with the rows.
    viewport()->update();
}

// All live views go to the pools first and are still shown, so the layout can hand them out again
// without flicker. The selection stays at its index, even if that now holds other data, and is
// dropped only when the index is past the end.
void TableView::reloadData() {
    for (auto& [row, live] : live_) recycle(live);
    live_.clear();
    recomputeOffsets();
    if (selectedRow_ >= numberOfRows()) selectedRow_ = -1;
    updateScrollRange();
    layoutRows();
}

void TableView::fade(const LiveRow& row, bool in) {
    QWidget* view = row.outer();
    auto* effect = new QGraphicsOpacityEffect(view);
    effect->setOpacity(in ? 0.0 : 1.0);
    view->setGraphicsEffect(effect);
    auto* animation = new QPropertyAnimation(effect, "opacity", view);
    animation->setDuration(fadeMilliseconds);
    animation->setStartValue(in ? 0.0 : 1.0);
    animation->setEndValue(in ? 1.0 : 0.0);
    QPointer<QWidget> cell(row.cell);
    QPointer<TableRowView> rowView(row.rowView);
    QPointer<TableView> self(this);
    // The fading view is the context object, so the connection ends with it. `hadRowView` tells a
    // row that never had a row view from one whose row view was destroyed meanwhile.
    QObject::connect(animation, &QAbstractAnimation::finished, view,
                     [cell, rowView, hadRowView = row.rowView != nullptr, self, in] {
                         if (!cell || (hadRowView && !rowView)) return;
                         LiveRow faded{cell, rowView};
                         faded.outer()->setGraphicsEffect(nullptr);
                         // `removeRows` has already taken the row out of `live_`, so it reaches
                         // the pool only here; no layout pass follows, hence the explicit hiding.
                         if (!in && self) {
                             self->recycle(faded);
                             self->hideStaleViews();
                         }
                     });
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void TableView::insertRows(const std::vector<int>& rows) {
    std::vector<int> sorted = rows;
    std::sort(sorted.begin(), sorted.end());
    // The indexes count in the final numbering, so they are applied in ascending order. Inserting
    // 1 and 3 moves live rows 0, 1, 2 first to 0, 2, 3 and then to 0, 2, 4, which leaves 1 and 3
    // free for the layout to fill.
    for (const int inserted : sorted) {
        std::map<int, LiveRow> moved;
        for (auto& [row, live] : live_) moved[row >= inserted ? row + 1 : row] = live;
        live_ = std::move(moved);
        if (selectedRow_ >= inserted) ++selectedRow_;
    }
    recomputeOffsets();
    updateScrollRange();
    layoutRows();
    for (const int row : sorted) {
        if (auto found = live_.find(row); found != live_.end()) fade(found->second, true);
    }
}

void TableView::removeRows(const std::vector<int>& rows) {
    std::vector<int> sorted = rows;
    std::sort(sorted.begin(), sorted.end());
    // A row named twice must not shift the rows below it twice.
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    // The indexes all count in the old numbering, so one shift per row is enough: after removing 1
    // and 3, row 2 becomes 1 and row 4 becomes 2.
    const auto removedBefore = [&](int row) {
        return static_cast<int>(std::lower_bound(sorted.begin(), sorted.end(), row) - sorted.begin());
    };
    std::map<int, LiveRow> kept;
    for (auto& [row, live] : live_) {
        if (std::binary_search(sorted.begin(), sorted.end(), row)) {
            // Out of `live_`, the view stays where it is while the rows below close up, and cannot
            // be reused until its fade ends.
            fade(live, false);
        } else {
            kept[row - removedBefore(row)] = live;
        }
    }
    live_ = std::move(kept);
    if (selectedRow_ >= 0) {
        selectedRow_ = std::binary_search(sorted.begin(), sorted.end(), selectedRow_)
                           ? -1
                           : selectedRow_ - removedBefore(selectedRow_);
    }
    recomputeOffsets();
    updateScrollRange();
    layoutRows();
}

// Moves as little as possible, and not at all for a row fully in view. A row from 50 to 60 in a
// viewport of 30, scrolled to 0, scrolls to 30.
void TableView::scrollToRow(int row) {
    if (row < 0 || row >= numberOfRows()) return;
    const int top = rowTop(row);
    const int bottom = rowTop(row + 1);
    auto* bar = verticalScrollBar();
    if (top < bar->value()) {
        bar->setValue(top);
    } else if (bottom > bar->value() + viewport()->height()) {
        bar->setValue(bottom - viewport()->height());
    }
}

// An index out of range clears the selection. `selectionDidChange` is not called here, only for
// clicks; a row out of view gets its state when the layout next creates it.
void TableView::selectRow(int row) {
    if (auto* old = rowViewAtRow(selectedRow_)) old->setSelected(false);
    selectedRow_ = row >= 0 && row < numberOfRows() ? row : -1;
    if (auto* now = rowViewAtRow(selectedRow_)) now->setSelected(true);
    viewport()->update();
}

void TableView::deselectAll() { selectRow(-1); }

void TableView::reloadDataKeepingSelection(int shiftedBy) {
    // Read before the reload, which may drop the selection.
    const int selected = selectedRow_;
    const int newRow = shiftedBy < 0 ? 0 : selected + shiftedBy;
    reloadData();
    if (selected != -1 && newRow > 0) {
        selectRow(newRow);
    } else {
        deselectAll();
    }
}

void TableView::paintEvent(QPaintEvent*) {
    QPainter painter(viewport());
    painter.fillRect(viewport()->rect(), palette().color(QPalette::Base));
    if (selectedRow_ >= 0 && selectionColor.alpha() > 0) {
        const int top = rowTop(selectedRow_) - verticalScrollBar()->value();
        // Painted on the viewport and so beneath the row widgets. The extra last offset makes row
        // + 1 valid for the last row as well.
        painter.fillRect(QRect(0, top, viewport()->width(), rowTop(selectedRow_ + 1) - rowTop(selectedRow_)),
                         selectionColor);
    }
}

void TableView::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    updateScrollRange();
    layoutRows();
}

// The deltas are not needed, as the layout places rows from the scroll bar's value.
void TableView::scrollContentsBy(int, int) { layoutRows(); }

// A click below the last row arrives as row -1: `shouldSelectRow` is asked about it too, and it
// clears the selection. The callback also runs when the same row is clicked again.
void TableView::mousePressEvent(QMouseEvent* event) {
    if (!allowsSelection) return;
    const int row = rowAt(static_cast<int>(event->position().y()));
    if (shouldSelectRow && !shouldSelectRow(row)) return;
    selectRow(row);
    if (selectionDidChange) selectionDidChange(selectedRow_);
}

PlainTableView::PlainTableView(QWidget* parent) : TableView(parent) {
    // Alpha 0 makes `paintEvent` skip the band, so even a row selected by code shows none.
    selectionColor = Qt::transparent;
    allowsSelection = false;
}

// ---- the row contract

void CellItemsDataSource::registerCells(TableView& table, const std::vector<std::string>& classNames) {
    for (const auto& name : classNames) {
        // Unknown names are skipped; `makeView` then gives no view for them and their rows stay
        // empty.
        if (auto factory = ViewFactoryRegistry::shared().nib(name)) table.registerView(name, *factory);
    }
}

int CellItemsDataSource::numberOfRows(TableView&) { return static_cast<int>(cellItems.size()); }

int CellItemsDataSource::heightOfRow(TableView&, int row) {
    if (row < 0 || row >= static_cast<int>(cellItems.size())) return 0;
    // Fractions are cut off: a height of 43.9 gives 43 pixels.
    return static_cast<int>(cellItems[static_cast<std::size_t>(row)]->cellHeight());
}

QWidget* CellItemsDataSource::viewForRow(TableView& table, int row) {
    if (row < 0 || row >= static_cast<int>(cellItems.size())) return nullptr;
    const auto& item = *cellItems[static_cast<std::size_t>(row)];
    QWidget* view = table.makeView(item.cellIdentifier());
    // `CellPresenting` is no QWidget, so the cast goes sideways from the view to its other base; a
    // view without it is shown as it is.
    if (auto* cell = dynamic_cast<CellPresenting*>(view)) cell->configure(item);
    return view;
}

ClickableTableViewCell::ClickableTableViewCell(QWidget* parent)
    : TableCellView(parent), hoverBackgroundColor(ThemeColor::offWhiteBackground()) {
    setAttribute(Qt::WA_Hover);
}

void ClickableTableViewCell::prepareForReuse() {
    TableCellView::prepareForReuse();
    // A view recycled under the pointer may not have had its leave event and would show the
    // highlight in another row.
    highlighted_ = false;
    update();
}

void ClickableTableViewCell::enterEvent(QEnterEvent* event) {
    TableCellView::enterEvent(event);
    if (showsPointingHandCursor()) setCursor(Qt::PointingHandCursor);
    highlighted_ = true;
    update();
}

void ClickableTableViewCell::leaveEvent(QEvent* event) {
    TableCellView::leaveEvent(event);
    if (showsPointingHandCursor()) setCursor(Qt::ArrowCursor);
    highlighted_ = false;
    update();
}

void ClickableTableViewCell::mousePressEvent(QMouseEvent* event) {
    // An accepted press does not travel up to the table, so it does not select the row.
    event->accept();
    if (onCellClickedAction) onCellClickedAction();
}

void ClickableTableViewCell::paintEvent(QPaintEvent*) {
    // Nothing is painted, so the table's background or selection band shows through.
    if (!highlighted_) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath background;
    background.addRoundedRect(QRectF(rect()), 4, 4);
    painter.fillPath(background, hoverBackgroundColor);
}

}  // namespace zelk::app
