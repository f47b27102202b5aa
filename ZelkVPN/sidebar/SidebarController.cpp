/*
 * Builds the sidebar's widgets and keeps its table in step with the store, the protocol and the
 * VPN state. A full reload reads all rows on a worker, then swaps them in on the main queue. A
 * section reload instead cuts one section out of the present rows and puts the fresh one in its
 * place, finding it by the type of its rows. Both routes measure by how many rows the table grew
 * or shrank and move the scroll position by that much. Widgets, data source and rows are touched
 * on the main queue, and closures bound for it hold the controller weakly.
 */
#include "ZelkVPN/sidebar/SidebarController.h"

#include <QHBoxLayout>
#include <QScreen>
#include <QScrollBar>

#include "ZelkVPN/base/AppIdentifiers.h"
#include "ZelkVPN/support/HelpMenu.h"
#include "ZelkVPN/uikit/Palette.h"
#include "ZelkVPN/uikit/ViewHelpers.h"

namespace zelk::app {

namespace {

/// Hands every server-list update to the sidebar on the main queue while it lives.
class ServerListRelay final : public core::ServersUpdatable {
public:
    explicit ServerListRelay(SidebarController* sidebar) : sidebar_(sidebar) {}
    void serverListUpdated() override {
        // The pointer is copied into the closure and tested only on the main queue, so an update
        // queued before the sidebar's end finds null and does nothing.
        dispatchOnMain([sidebar = sidebar_] {
            if (sidebar) sidebar->serverListUpdated();
        });
    }

private:
    QPointer<SidebarController> sidebar_;
};

// The parent owns the line. Only the height is fixed, so the layout stretches it over the full
// width.
QWidget* separatorLine(const QColor& colour, QWidget* parent) {
    auto* line = new QWidget(parent);
    line->setFixedHeight(1);
    setBackgroundColor(line, colour);
    return line;
}

}  // namespace

// The presenter pointer has an empty deleter because it does not own the controller. It exists so
// that others can hold the controller weakly; a strong copy kept elsewhere would not keep the
// widget alive.
SidebarController::SidebarController(std::shared_ptr<SidebarDataProvider> dataProvider, bool isBottomViewHidden,
                                     QWidget* parent)
    : QWidget(parent),
      dataProvider_(std::move(dataProvider)),
      isBottomViewHidden_(isBottomViewHidden),
      presenter_(static_cast<PopoverPresentable*>(this), [](PopoverPresentable*) {}) {
    setObjectName("sidebar");
    // A child widget paints its palette's window colour only with this set.
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, AppColor::sidebarBackground());
    palette.setColor(QPalette::Base, AppColor::sidebarBackground());
    setPalette(palette);

    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 10, 0, 0);
    layout_->setSpacing(0);
    auto* searchRow = new QHBoxLayout;
    searchRow->setContentsMargins(10, 0, 10, 0);
    searchField_ = new SidebarSearchField(this);
    searchRow->addWidget(searchField_);
    layout_->addLayout(searchRow);
    container_ = new QWidget(this);
    container_->setObjectName("sidebarContainer");
    tableView_ = new TableView(container_);
    tableView_->setObjectName("sidebarTable");
    pinToEdges(tableView_, container_);
    // The stretch of 1 gives the table's container all the height that the search row and the
    // bottom bar leave.
    layout_->addWidget(container_, 1);

    // The bottom bar: 28 high under two thin lines in the panel, no space beside the map.
    bottomView_ = new QWidget(this);
    bottomView_->setObjectName("sidebarBottomView");
    auto* bottomColumn = new QVBoxLayout(bottomView_);
    bottomColumn->setContentsMargins(0, 0, 0, 0);
    bottomColumn->setSpacing(0);
    bottomColumn->addWidget(separatorLine(AppColor::popoverSeparator(), bottomView_));
    bottomColumn->addWidget(separatorLine(QColor(255, 255, 255, 102), bottomView_));
    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(8, 0, 8, 0);
    preferencesButton_ = new SidebarPreferencesButton(bottomView_);
    helpButton_ = new SidebarContextHelpButton(bottomView_);
    buttons->addWidget(preferencesButton_);
    buttons->addStretch(1);
    buttons->addWidget(helpButton_);
    bottomColumn->addLayout(buttons);
    // 30 is the two lines of 1 each plus 28 for the buttons.
    bottomView_->setFixedHeight(isBottomViewHidden_ ? 0 : 30);
    bottomView_->setVisible(!isBottomViewHidden_);
    layout_->addWidget(bottomView_);
    // The action is looked up at each click, so it may be set after construction; an empty one is
    // skipped.
    QObject::connect(preferencesButton_, &QPushButton::clicked, this, [this] {
        if (preferencesButtonAction) preferencesButtonAction(preferencesButton_);
    });
    QObject::connect(helpButton_, &QPushButton::clicked, this, [this] {
        // popup() returns at once, so the menu must outlive this handler: it lives on the heap and
        // deletes itself when closed. Each click makes a new one, opened at the button's lower
        // left corner.
        auto* menu = new HelpMenu(helpButton_);
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->popup(helpButton_->mapToGlobal(QPoint(0, helpButton_->height())));
    });

    const auto& services = dataProvider_->services();
    dataSource_ =
        SidebarTableViewDataSource::make(tableView_, services.appStateManager ? services.appStateManager() : nullptr,
                                         services.dbHelper ? services.dbHelper() : nullptr);
    // Must come before the first reload: the data provider yields no rows until this call has made
    // its common data provider.
    dataProvider_->setDataPresentable(presenter_);
    if (const auto& recents = dataProvider_->recentsProvider()) recents->addUpdateObserver(this, this);
    // textChanged also fires for changes made by code and by the clear button, so emptying the
    // field in whatever way takes the results down.
    QObject::connect(searchField_, &QLineEdit::textChanged, this, [this] { handleWithSearchField(); });
    // Only the user's scrolling (wheel, bar, keys) is a live scroll: ours closes no popover.
    QObject::connect(tableView_->verticalScrollBar(), &QScrollBar::actionTriggered, this,
                     [this](int) { didLiveScroll(); });

    const QPointer<SidebarController> weakSelf(this);
    // Turns a member function into a notification handler that runs it on the main queue, and only
    // if the controller still exists by then.
    const auto onMain = [weakSelf](void (SidebarController::*operation)()) {
        return [weakSelf, operation](const platform::Notification&) {
            dispatchOnMain([weakSelf, operation] {
                if (weakSelf) (weakSelf->*operation)();
            });
        };
    };
    if (services.notificationCenter) {
        favoritesObservation_ = services.notificationCenter->addObserver(NotificationNames::reloadFavorites(), nullptr,
                                                                         onMain(&SidebarController::reloadFavorites));
        // The recents are read for the current protocol, so a change of protocol needs the rows
        // read again, not just redrawn.
        protocolObservation_ = services.notificationCenter->addObserver(
            NotificationNames::vpnProtocolDidChange(), nullptr, onMain(&SidebarController::reloadData));
    }
    if (auto manager = services.appStateManager ? services.appStateManager() : nullptr) {
        // A state change alters how rows look, not which rows there are, so the store is not read
        // here.
        stateRelay_ =
            std::make_shared<AppStateRelay>(this, [this](const auto&, const auto&) { reloadRowsKeepingSelection(); });
        manager->registerAppStateDelegate(stateRelay_);
    }
    if (services.observeServerList) {
        serverListRelay_ = std::make_shared<ServerListRelay>(this);
        services.observeServerList(serverListRelay_);
    }
}

SidebarController::~SidebarController() {
    if (popover) popover->close();
    // Waits for the workers begun in reloadData. Rows they have already posted to the main queue
    // are dropped there, as the weak pointer is null by then.
    workers_.waitUntilDone();
}

void SidebarController::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Qt sends a show event at every showing; the flag keeps the first read to one.
    if (loaded_) return;
    loaded_ = true;
    reloadData();
}

SearchHandler& SidebarController::searchHandler() {
    if (!searchHandler_) {
        searchHandler_ = std::make_unique<SearchHandler>(this, dataProvider_->connectionInteractionResolver(),
                                                         dataProvider_->services());
    }
    return *searchHandler_;
}

void SidebarController::setTopViewConstraint(int constant) {
    QMargins margins = layout_->contentsMargins();
    margins.setTop(constant);
    layout_->setContentsMargins(margins);
}

int SidebarController::topViewConstraint() const { return layout_->contentsMargins().top(); }

// ---- full and section reloads

void SidebarController::reloadData() {
    // The worker holds the provider, never the controller: only the main queue looks it up.
    // Both pointers are made here: a worker may copy a QPointer, never make one.
    dispatchOnGlobal([provider = dataProvider_, self = QPointer<SidebarController>(this),
                      presenter = QPointer<QWidget>(this), running = workers_.begin()] {
        auto rows = provider->sidebarItems(presenter);
        dispatchOnMain([self, rows = std::move(rows)]() mutable {
            if (!self) return;
            // Counted here and not on the worker, because a section reload may have changed the
            // table in the meantime. With 40 rows shown and 43 read, delta is 3.
            const int delta = static_cast<int>(rows.size()) - self->tableView_->numberOfRows();
            self->applyKeepingVisibleRows(std::move(rows), delta);
        });
    });
}

// Call it before the reload and run the returned function after it: the target is worked out from
// the old scroll value, but can only be set once the table has its new height. With delta 2 and a
// scroll value of 100, the target is 100 plus two row heights. The scroll bar clamps a target
// outside its range, and setValue does not count as a live scroll.
std::function<void()> SidebarController::keepVisibleRows(int delta) {
    if (delta == 0 || tableView_->numberOfRows() == 0) return [] {};
    const int y = delta * rowHeight + tableView_->verticalScrollBar()->value();
    return [this, y] { tableView_->verticalScrollBar()->setValue(y); };
}

void SidebarController::setItems(Rows items, int selectionShift) {
    // The data source gets the new rows first, so that the table's reload finds them there.
    dataSource_->setItems(std::move(items));
    tableView_->reloadDataKeepingSelection(selectionShift);
}

void SidebarController::applyKeepingVisibleRows(Rows items, int delta) {
    const auto scroll = keepVisibleRows(delta);
    setItems(std::move(items), delta);
    scroll();
}

// For rows that are already in the data source; applyKeepingVisibleRows also puts them there.
void SidebarController::reloadKeepingVisibleRows(int delta) {
    const auto scroll = keepVisibleRows(delta);
    tableView_->reloadDataKeepingSelection(delta);
    scroll();
}

int SidebarController::lastIndexOf(const std::type_info& type) const {
    const auto& rows = dataSource_->items();
    for (int index = static_cast<int>(rows.size()) - 1; index >= 0; --index) {
        const auto& row = rows[static_cast<std::size_t>(index)];
        // Compares the exact dynamic type, so a row of a derived class does not match. Null rows
        // are skipped.
        if (row && typeid(*row) == type) return index;
    }
    return -1;
}

// The anchor is the last row of the section before, or 0 for none; 0 is free for that because a
// section's header puts its last row at 1 or later. With recents in rows 0 to 2 and presets in 3
// to 5, presets have anchor 2 and start 3, so rows 3 to 5 are replaced. An empty new section
// removes the old one with its header.
void SidebarController::replaceSection(Rows section, int anchor, const std::type_info& type) {
    const int start = anchor > 0 ? anchor + 1 : 0;
    Rows rows = dataSource_->items();
    // A missing section gives -1, which is below start: nothing is erased and the new rows are
    // just inserted.
    if (const int last = lastIndexOf(type); last >= start) rows.erase(rows.begin() + start, rows.begin() + last + 1);
    rows.insert(rows.begin() + std::min<std::ptrdiff_t>(start, static_cast<std::ptrdiff_t>(rows.size())),
                section.begin(), section.end());
    // Taken before the data source changes, while the table still counts the old rows.
    const int delta = static_cast<int>(rows.size()) - tableView_->numberOfRows();
    dataSource_->setItems(std::move(rows));
    reloadKeepingVisibleRows(delta);
    // The selected row may have moved, and the popover has to follow it.
    repositionPopover();
}

void SidebarController::recentsDidUpdate() {
    replaceSection(dataProvider_->recentSection(), 0, typeid(SidebarRecentItem));
}

void SidebarController::reloadPresets() {
    // Without recents the -1 becomes 0, and the presets go to the top.
    const int anchor = std::max(0, lastIndexOf(typeid(SidebarRecentItem)));
    replaceSection(dataProvider_->presetSection(this), anchor, typeid(SidebarPresetItem));
}

void SidebarController::reloadFavorites() {
    dispatchOnMain([self = QPointer<SidebarController>(this)] {
        if (!self) return;
        // Favourites follow the presets, else the recents, else they start at the top. With no
        // presets and the last recent in row 3, they start at row 4.
        int anchor = self->lastIndexOf(typeid(SidebarPresetItem));
        if (anchor < 0) anchor = std::max(0, self->lastIndexOf(typeid(SidebarRecentItem)));
        const auto& favorites = self->dataProvider_->favoritesHelper();
        self->replaceSection(favorites ? favorites->favoriteItems() : Rows{}, anchor, typeid(SideBarFavoriteItem));
    });
}

void SidebarController::reloadRowsKeepingSelection() {
    tableView_->reloadDataKeepingSelection(0);
    // The search results have a table of their own, which shows the same state.
    if (currentSearchController_) currentSearchController_->tableView()->reloadDataKeepingSelection(0);
}

// ---- search

void SidebarController::handleWithSearchField() {
    if (!searchField_->text().isEmpty()) {
        searchHandler().searchAction(searchField_);
        return;
    }
    if (currentSearchController_) currentSearchController_->removeFromSidebar();
    // With the pointer cleared, later state changes no longer refresh results that have been taken
    // down.
    currentSearchController_ = nullptr;
}

// ---- the popover

std::shared_ptr<core::AppStateManager> SidebarController::popoverStateManager() const {
    const auto& services = dataProvider_->services();
    return services.appStateManager ? services.appStateManager() : nullptr;
}

void SidebarController::repositionPopover() {
    if (!popover || !popover->isVisible() || tableView_->selectedRow() < 0) return;
    const QWidget* cell = tableView_->viewAtRow(tableView_->selectedRow());
    // A row without a laid-out cell gives no place to point at, so the popover stays where it is.
    if (!cell || cell->size().isEmpty()) return;
    // The anchor keeps the cell's size but is moved 10 right and 1 down: a cell at (0, 56) in the
    // table gives (10, 57), then mapped to the screen.
    const QRect anchor(tableView_->mapToGlobal(cell->mapTo(tableView_, QPoint(0, 0)) + QPoint(10, 1)), cell->size());
    popover->setGeometry(popoverFrame(anchor, popover->size(), popover->screen()->availableGeometry()));
}

void focusWithCursorAtEnd(QLineEdit* field) {
    if (!field || !field->window()) return;
    // The window is activated first, as only the active window's widgets receive keys. Setting the
    // cursor last also drops a selection, so typing appends to the text instead of replacing it.
    field->window()->activateWindow();
    field->setFocus(Qt::OtherFocusReason);
    field->setCursorPosition(static_cast<int>(field->text().size()));
}

}  // namespace zelk::app
