/*
 * Builds the preferences window's sidebar and the frame around a pane's content. The controller
 * owns a table whose data source makes one row view per toolbar item and marks the selected one. A
 * click runs from the row's stored action through the data source to the controller's interactor;
 * the table's own selection is switched off. The click itself does not move the highlight: that
 * happens when select is called on the data source, which reloads the rows. The views are made by
 * factories that have to be registered before the table can ask for them.
 */
#include "ZelkVPN/preferences/PreferencesSidebarController.h"

#include <QEnterEvent>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QVBoxLayout>

#include <mutex>

#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/uikit/Palette.h"
#include "ZelkVPN/uikit/ViewHelpers.h"

namespace zelk::app {

namespace {

// Side of the square icon label, in logical pixels. QLabel does not scale its pixmap by default,
// so a larger image would be cut.
constexpr int iconSize = 20;

/// Paints `widget`'s background in `color` by itself.
void fillBackground(QWidget* widget, const QColor& color) {
    widget->setAutoFillBackground(true);
    QPalette colours = widget->palette();
    // Which role a widget paints with depends on its kind: plain widgets use Window, the viewport
    // of a scroll area normally Base. Setting both lets one helper serve either.
    colours.setColor(QPalette::Window, color);
    colours.setColor(QPalette::Base, color);
    widget->setPalette(colours);
}

}  // namespace

// May be called repeatedly, as each data source does; the flag lets the registration run once. The
// three container names share one class and differ in the layout passed to it, so a new layout
// needs its own name here.
void registerPreferencesViews() {
    static std::once_flag once;
    std::call_once(once, [] {
        using Layout = PreferencesContentContainerView::Layout;
        auto& registry = ViewFactoryRegistry::shared();
        registry.registerView(PreferencesSidebarItemView::nibName, [] { return new PreferencesSidebarItemView; });
        registry.registerView(PreferencesContentContainerView::nibName,
                              [] { return new PreferencesContentContainerView(Layout::standard); });
        registry.registerView(PreferencesContentContainerView::extendedNibName,
                              [] { return new PreferencesContentContainerView(Layout::extended); });
        registry.registerView(PreferencesContentContainerView::fullHeightNibName,
                              [] { return new PreferencesContentContainerView(Layout::fullHeight); });
    });
}

// ---- a row

PreferencesSidebarItemView::PreferencesSidebarItemView() {
    setObjectName("preferencesSidebarItem");
    setAttribute(Qt::WA_Hover);
    setMouseTracking(true);
    imageView = new QLabel(this);
    imageView->setFixedSize(iconSize, iconSize);
    label = new QLabel(this);
    label->setFont(systemFont(13));
    // Titles are shown literally; without this QLabel would guess the format and could render a
    // title that looks like markup.
    label->setTextFormat(Qt::PlainText);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(20, 0, 12, 0);
    row->setSpacing(10);
    row->addWidget(imageView, 0, Qt::AlignVCenter);
    row->addWidget(label, 1, Qt::AlignVCenter);
    unhighlight();
}

void PreferencesSidebarItemView::configure(const PreferencesToolbarItem& item, bool selected,
                                           std::function<void()> action) {
    sidebarItem = item;
    clickAction = std::move(action);
    // Has to be set before the branch below, because unhighlight returns early for a row that is
    // still marked as selected.
    isSelected = selected;
    // The presets tab takes its sidebar text from its own string; the other tabs use the item's
    // title.
    label->setText(QString::fromStdString(
        item.tab == PreferencesToolbarItem::Tab::presets ? strings::settingsTabPresets() : item.title()));
    if (isSelected) {
        highlight();
    } else {
        unhighlight();
    }
}

// Serves both selection and hovering, so a hovered row looks the same as the selected one. A row
// without an item gets an empty icon.
void PreferencesSidebarItemView::highlight() {
    setTextColor(label, ThemeColor::linkBlue());
    imageView->setPixmap(sidebarItem ? QPixmap::fromImage(sidebarItem->activeImage()) : QPixmap());
}

void PreferencesSidebarItemView::unhighlight() {
    // Keeps the selected row highlighted when the pointer leaves it.
    if (isSelected) return;
    setTextColor(label, ThemeColor::primaryText());
    imageView->setPixmap(sidebarItem ? QPixmap::fromImage(sidebarItem->image()) : QPixmap());
}

void PreferencesSidebarItemView::prepareForReuse() {
    TableCellView::prepareForReuse();
    // A recycled row must not keep the old item or action, or a click could pick the wrong tab.
    // The item and the selected mark are cleared before unhighlight, which would otherwise keep
    // the old icon or return without doing anything.
    sidebarItem.reset();
    clickAction = nullptr;
    isSelected = false;
    unhighlight();
}

void PreferencesSidebarItemView::enterEvent(QEnterEvent* event) {
    TableCellView::enterEvent(event);
    setCursor(Qt::PointingHandCursor);
    highlight();
}

void PreferencesSidebarItemView::leaveEvent(QEvent* event) {
    TableCellView::leaveEvent(event);
    setCursor(Qt::ArrowCursor);
    unhighlight();
}

void PreferencesSidebarItemView::mousePressEvent(QMouseEvent* event) {
    // The row's own click: the table beneath never selects it.
    event->accept();
}

void PreferencesSidebarItemView::mouseReleaseEvent(QMouseEvent* event) {
    event->accept();
    // Qt sends the release to the widget that took the press, even if the pointer has moved away.
    // The rectangle test lets the user cancel a click by dragging off the row before letting go.
    if (event->button() != Qt::LeftButton || !rect().contains(event->position().toPoint()) || !clickAction) return;
    // The click may reload the table, which configures this row anew: run a copy.
    const auto action = clickAction;
    // Nothing of this row may be used after the call, since the action may have changed it.
    action();
}

// ---- the table's data source

PreferencesSidebarTableDataSource::PreferencesSidebarTableDataSource(
    TableView* tableView_, std::vector<PreferencesToolbarItem> items_,
    std::function<void(const PreferencesToolbarItem&)> itemAction_)
    : tableView(tableView_), items(std::move(items_)), itemAction(std::move(itemAction_)) {}

PreferencesSidebarTableDataSource::Ptr PreferencesSidebarTableDataSource::make(
    TableView* tableView, std::vector<PreferencesToolbarItem> items,
    std::function<void(const PreferencesToolbarItem&)> itemAction, const PreferencesToolbarItem& selectedItem) {
    Ptr made(new PreferencesSidebarTableDataSource(tableView, std::move(items), std::move(itemAction)));
    // Found before the table receives the source, so that rows built from then on already know
    // which of them is selected.
    made->selectedRow = made->rowOf(selectedItem);
    if (tableView) {
        // Both switches turn the table's own selection off; the highlight comes from selectedRow
        // alone.
        tableView->allowsSelection = false;
        tableView->shouldSelectRow = [](int) { return false; };
        // The row view has to be known to the table before the data source is set, because loading
        // rows asks for it by name.
        made->registerCells();
        tableView->setDataSource(made);
    }
    return made;
}

// Compares tabs, not whole items. If two items share a tab the first one wins, and a tab that is
// not listed gives no row.
std::optional<int> PreferencesSidebarTableDataSource::rowOf(const PreferencesToolbarItem& item) const {
    for (std::size_t row = 0; row < items.size(); ++row) {
        if (items[row].sameTab(item)) return static_cast<int>(row);
    }
    return std::nullopt;
}

void PreferencesSidebarTableDataSource::select(const PreferencesToolbarItem& item) {
    // An item outside the list clears the selection, leaving no row marked.
    selectedRow = rowOf(item);
    // Reloading configures the rows again, which removes the old highlight and sets the new one in
    // one go.
    if (tableView) tableView->reloadData();
}

void PreferencesSidebarTableDataSource::registerCells() {
    // Must come before the lookup below, which would otherwise find no factory under the name and
    // register an empty one.
    registerPreferencesViews();
    if (!tableView) return;
    tableView->registerView(
        PreferencesSidebarItemView::nibName,
        ViewFactoryRegistry::shared().nib(PreferencesSidebarItemView::nibName).value_or(ViewFactory{}));
}

int PreferencesSidebarTableDataSource::numberOfRows(TableView&) { return static_cast<int>(items.size()); }

int PreferencesSidebarTableDataSource::heightOfRow(TableView&, int row) {
    if (row < 0 || row >= static_cast<int>(items.size())) return 0;
    return static_cast<int>(cellHeight);
}

QWidget* PreferencesSidebarTableDataSource::viewForRow(TableView& table, int row) {
    // Rows run from 0 to size - 1. With 5 items, row 5 and row -1 give no view, matching the zero
    // height heightOfRow reports for them.
    if (row < 0 || row >= static_cast<int>(items.size())) return nullptr;
    QWidget* made = table.makeView(PreferencesSidebarItemView::nibName);
    auto* view = dynamic_cast<PreferencesSidebarItemView*>(made);
    if (!view) return nullptr;
    const auto& item = items[static_cast<std::size_t>(row)];
    std::weak_ptr<PreferencesSidebarTableDataSource> weakSelf = weak_from_this();
    // selectedRow is optional and an empty one equals no row number; with selectedRow 2, only row
    // 2 is configured as selected. The action keeps its own copy of the item and a weak pointer to
    // the source, so a row that outlives the source does nothing when clicked.
    view->configure(item, selectedRow == row, [weakSelf, item] {
        const auto self = weakSelf.lock();
        if (!self || !self->itemAction) return;
        // The callback gets a reference to this local copy, which stays valid for the whole call,
        // whatever happens to the row. The locked pointer keeps the source alive for as long.
        const PreferencesToolbarItem picked = item;
        self->itemAction(picked);
    });
    return view;
}

// ---- the column

PreferencesSidebarController::PreferencesSidebarController(std::vector<PreferencesToolbarItem> sidebarItems_,
                                                           PreferencesToolbarItem initialItem_)
    : initialItem(std::move(initialItem_)), sidebarItems(std::move(sidebarItems_)) {
    setObjectName("preferencesSidebar");
    fillBackground(this, ThemeColor::offWhiteBackground());
    sidebarTitle = new QLabel(QString::fromStdString(strings::preferencesTitle()), this);
    sidebarTitle->setObjectName("preferencesSidebarTitle");
    sidebarTitle->setFont(systemFont(18, QFont::Bold));
    setTextColor(sidebarTitle, ThemeColor::primaryText());
    tableView = new TableView(this);
    tableView->setObjectName("preferencesSidebarTable");
    tableView->setFrameShape(QFrame::NoFrame);
    tableView->selectionColor = Qt::transparent;
    fillBackground(tableView, ThemeColor::offWhiteBackground());
    // The viewport is a separate widget lying over the table's frame and has its own palette, so
    // it needs filling as well.
    fillBackground(tableView->viewport(), ThemeColor::offWhiteBackground());
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 24, 0, 0);
    column->setSpacing(16);
    auto* title = new QHBoxLayout;
    title->setContentsMargins(20, 0, 20, 0);
    title->addWidget(sidebarTitle);
    column->addLayout(title);
    column->addWidget(tableView, 1);
    setFixedWidth(200);

    // Becomes null when the widget is destroyed, so a late click does not reach a dead controller.
    // The interactor is looked up at click time and may therefore be set after construction; until
    // then clicks do nothing.
    QPointer<PreferencesSidebarController> weakSelf(this);
    dataSource = PreferencesSidebarTableDataSource::make(
        tableView, sidebarItems,
        [weakSelf](const PreferencesToolbarItem& item) {
            if (weakSelf && weakSelf->interactor) weakSelf->interactor->select(item);
        },
        initialItem);
}

// ---- the pane's frame

PreferencesContentContainerView::PreferencesContentContainerView(Layout layout_) : layout(layout_) {
    setObjectName("preferencesContentContainer");
    fillBackground(this, Qt::white);
    headerTitle = new QLabel(QString::fromStdString(strings::preferencesTitle()), this);
    headerTitle->setObjectName("preferencesContentHeader");
    headerTitle->setTextFormat(Qt::PlainText);
    headerTitle->setFont(systemFont(13, QFont::Medium));
    setTextColor(headerTitle, ThemeColor::secondaryText());
    contentView = new QWidget(this);
    contentView->setObjectName("preferencesContentView");

    // Only the standard layout insets the content at the sides. The extended one runs it from edge
    // to edge but keeps the 24 px header margins.
    const int side = layout == Layout::standard ? 24 : 0;
    auto* column = new QVBoxLayout(this);
    column->setSpacing(12);
    if (layout == Layout::fullHeight) {
        column->setContentsMargins(0, 0, 0, 0);
        // The label is a child of this view but joins no layout here, so without hiding it would
        // be drawn over the content in the top left corner.
        headerTitle->hide();
    } else {
        // The standard layout also leaves 24 px at the bottom; the extended one lets the content
        // reach the lower edge.
        column->setContentsMargins(0, 24, 0, layout == Layout::standard ? 24 : 0);
        auto* header = new QHBoxLayout;
        header->setContentsMargins(24, 0, 24, 0);
        header->addWidget(headerTitle);
        column->addLayout(header);
    }
    auto* content = new QHBoxLayout;
    content->setContentsMargins(side, 0, side, 0);
    content->addWidget(contentView);
    // The stretch gives the content all the height the header does not use.
    column->addLayout(content, 1);
}

}  // namespace zelk::app
