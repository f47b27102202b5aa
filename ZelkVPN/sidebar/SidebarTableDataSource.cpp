/*
 * Turns a list of sidebar items into table rows and keeps one of them highlighted. The owner hands
 * over items, and the table then asks for the count, heights and views by row number; each answer
 * starts from the item's dynamic type. The connected and connecting looks are worked out when a
 * view is built, from the application state and the last connection intent, so a state change
 * shows only once the rows are asked for again. Instances come from `make`, because the callbacks
 * given to views need a shared owner to point back to.
 */
#include "ZelkVPN/sidebar/SidebarTableDataSource.h"

#include "ZelkAppCore/connection/LastConnectionIntent.h"
#include "ZelkVPN/sidebar/PresetRowViews.h"
#include "ZelkVPN/sidebar/SidebarChrome.h"
#include "ZelkVPN/sidebar/SidebarRowViews.h"
#include "ZelkVPN/sidebar/SidebarServices.h"
#include "ZelkVPN/uikit/Palette.h"
#include "ZelkVPN/uikit/ViewHelpers.h"

namespace zelk::app {

using StateCase = core::AppStateManagerConstants::AppState::Case;

void setSelectedRowHighlighted(TableView& table, bool highlighted) {
    // A selected row that has no view, or whose view cannot be highlighted, fails the cast and is
    // left alone.
    if (auto* selectable = dynamic_cast<SidebarItemViewSelectable*>(table.viewAtRow(table.selectedRow())))
        selectable->setHighlighted(highlighted);
}

const std::vector<std::string>& SidebarTableViewDataSource::tableViewItemTypes() {
    static const std::vector<std::string> types = {SidebarHeaderItemView::nibName, SidebarItemView::nibName,
                                                   SidebarRecentItemView::nibName, SidebarPresetItemView::nibName,
                                                   SidebarItemRow::nibName};
    return types;
}

SidebarTableViewDataSource::SidebarTableViewDataSource(TableView* table, core::AppStateReading::Ptr appStateManager,
                                                       core::DBHelper::Ptr dbHelper)
    : tableView_(table), appStateManager_(std::move(appStateManager)), dbHelper_(std::move(dbHelper)) {
    // Has to run before the loop, which finds each factory in the registry by name. A name without
    // a factory is still registered, with an empty one. The view builders fetch identifiers with
    // `at`, which throws for a name missing from `tableViewItemTypes`.
    registerSidebarViews();
    for (const auto& name : tableViewItemTypes()) {
        table->registerView(name, ViewFactoryRegistry::shared().nib(name).value_or(ViewFactory{}));
        identifiers_[name] = name;
    }
}

std::shared_ptr<SidebarTableViewDataSource> SidebarTableViewDataSource::make(TableView* table,
                                                                             core::AppStateReading::Ptr appStateManager,
                                                                             core::DBHelper::Ptr dbHelper) {
    // The constructor is protected, so make_shared cannot reach it. The shared_ptr has to exist
    // before the weak pointer below is taken and before `itemView` calls weak_from_this.
    std::shared_ptr<SidebarTableViewDataSource> made(
        new SidebarTableViewDataSource(table, std::move(appStateManager), std::move(dbHelper)));
    // The highlight of the selected row is the row's own; a click never selects.
    table->selectionColor = Qt::transparent;
    // A click takes the highlight off the selected row but leaves that row selected. The weak
    // capture keeps this handler from holding the data source alive.
    table->shouldSelectRow = [weak = std::weak_ptr(made)](int) {
        if (auto self = weak.lock(); self && self->tableView_->selectedRow() >= 0)
            setSelectedRowHighlighted(*self->tableView_, false);
        return false;
    };
    table->setDataSource(made);
    return made;
}

void SidebarTableViewDataSource::setItems(std::vector<std::shared_ptr<SidebarItemProtocol>> items) {
    items_ = std::move(items);
    // The names go with the old rows, so the next rows read the store afresh.
    countryNames_.clear();
}

const SidebarItemProtocol* SidebarTableViewDataSource::itemAt(int row) const {
    // Callers lean on the null: casting it gives null again, so `heightOfRow` ends at the ordinary
    // height and `viewForRow` returns no view.
    if (row < 0 || row >= static_cast<int>(items_.size())) return nullptr;
    return items_[static_cast<std::size_t>(row)].get();
}

StateCase SidebarTableViewDataSource::state() const {
    return appStateManager_ ? appStateManager_->appState().stateCase() : StateCase::disconnected;
}

bool SidebarTableViewDataSource::presetIntent(const SidebarPresetItem& item, StateCase state) const {
    // The parameter hides the method of the same name, hence `this->`. An intent without a preset
    // identifier matches no preset.
    if (this->state() != state) return false;
    const auto intent = core::LastConnectionIntent::current();
    return intent && intent->presetUUID && *intent->presetUUID == item.presetItemPrimaryKey();
}

bool SidebarTableViewDataSource::isConnected(const SidebarPresetItem& item) const {
    return presetIntent(item, StateCase::connected);
}

bool SidebarTableViewDataSource::isConnecting(const SidebarPresetItem& item) const {
    return presetIntent(item, StateCase::connecting);
}

int SidebarTableViewDataSource::numberOfRows(TableView&) { return static_cast<int>(items_.size()); }

int SidebarTableViewDataSource::heightOfRow(TableView&, int row) {
    const auto* item = itemAt(row);
    if (dynamic_cast<const SidebarHeaderItem*>(item)) return headerItemHeight;
    if (const auto* preset = dynamic_cast<const SidebarPresetItem*>(item)) {
        // The height depends on the state: a preset with shortcuts is 58 high while connected but
        // 26 while connecting, so the table must ask again when the state changes.
        return isConnected(*preset) && !preset->shortcuts().empty() ? rowExpandedPresetItemHeight : rowItemHeight;
    }
    return rowItemHeight;
}

QWidget* SidebarTableViewDataSource::viewForRow(TableView&, int row) {
    const auto* item = itemAt(row);
    if (!item) return nullptr;
    // The first matching cast wins, so the order matters for an item that fits more than one type.
    // A new kind of item needs its own branch here, or it ends in fatalError.
    if (const auto* header = dynamic_cast<const SidebarHeaderItem*>(item)) return headerView(*header);
    if (const auto* connectable = dynamic_cast<const SidebarConnectableRow*>(item)) return itemView(*connectable, row);
    if (const auto* preset = dynamic_cast<const SidebarPresetItem*>(item)) return presetView(*preset);
    if (const auto* recent = dynamic_cast<const SidebarRecentItem*>(item)) return recentView(*recent);
    fatalError("unrecognized SidebarItemProtocol type");
}

TableRowView* SidebarTableViewDataSource::rowViewForRow(TableView& table, int row) {
    if (dynamic_cast<const SidebarHeaderItem*>(itemAt(row))) return nullptr;
    QWidget* made = table.makeView(identifiers_.at(SidebarItemRow::nibName));
    if (auto* rowView = dynamic_cast<TableRowView*>(made)) return rowView;
    delete made;
    return nullptr;
}

QWidget* SidebarTableViewDataSource::headerView(const SidebarHeaderItem& item) {
    auto* view =
        dynamic_cast<SidebarHeaderItemView*>(tableView_->makeView(identifiers_.at(SidebarHeaderItemView::nibName)));
    if (!view) return nullptr;
    setPlainTitle(view->title, item.title());
    setTextColor(view->title, AppColor::sectionHeaderText());
    return view;
}

std::optional<std::string> SidebarTableViewDataSource::intentCountryName() {
    const auto intent = core::LastConnectionIntent::current();
    if (!intent || !intent->countryCode) return std::nullopt;
    auto cached = countryNames_.find(*intent->countryCode);
    // Misses are stored too: a code the store does not know is kept as an empty name, so the
    // following rows do not query the database for it again.
    if (cached == countryNames_.end()) {
        std::optional<std::string> name;
        if (dbHelper_) {
            if (auto country = storedCountry(*dbHelper_, *intent->countryCode)) name = country->name;
        }
        cached = countryNames_.emplace(*intent->countryCode, std::move(name)).first;
    }
    return cached->second;
}

QWidget* SidebarTableViewDataSource::itemView(const SidebarConnectableRow& item, int row) {
    auto* view = dynamic_cast<SidebarItemView*>(tableView_->makeView(identifiers_.at(SidebarItemView::nibName)));
    if (!view) return nullptr;
    view->configure(item);
    const auto state = this->state();
    // The match is by name, not by code, so a row is marked only when its title is spelled exactly
    // like the stored country.
    const bool isIntentCountry = intentCountryName() == item.title();
    view->connectionStatusBubble->setVisible(isIntentCountry && state == StateCase::connected);
    bool connecting = false;
    if (state == StateCase::connecting) {
        // No null check is needed: without a state manager `state()` reports disconnected and this
        // branch is not reached. The server's name lets a row that is not a country show as
        // connecting as well.
        const auto server = appStateManager_->intendedServer();
        connecting = isIntentCountry || (server && server->name == item.title());
    }
    view->setConnecting(connecting);
    // The row number is fixed when the view is built, so it fits only the items set at that time.
    view->selectRowAction = [weak = weak_from_this(), row] {
        if (auto self = weak.lock()) self->selectRow(row);
    };
    return view;
}

QWidget* SidebarTableViewDataSource::presetView(const SidebarPresetItem& item) {
    auto* view =
        dynamic_cast<SidebarPresetItemView*>(tableView_->makeView(identifiers_.at(SidebarPresetItemView::nibName)));
    if (!view) return nullptr;
    view->configure(item);
    const bool connected = isConnected(item);
    view->connectionStatusBubble->setVisible(connected);
    view->setConnected(connected);
    view->setConnecting(isConnecting(item));
    return view;
}

QWidget* SidebarTableViewDataSource::recentView(const SidebarRecentItem& item) {
    auto* view =
        dynamic_cast<SidebarRecentItemView*>(tableView_->makeView(identifiers_.at(SidebarRecentItemView::nibName)));
    if (!view) return nullptr;
    view->configure(item);
    return view;
}

void SidebarTableViewDataSource::selectRow(int row) {
    const int selected = tableView_->selectedRow();
    // The old highlight must come off before the selection moves, because the helper acts on
    // whichever row is selected at that moment. Going from row 2 to row 5 clears 2, selects 5 and
    // highlights 5. Choosing row 2 again skips the clearing and just restores a highlight that a
    // click had removed.
    if (selected >= 0 && selected != row) setSelectedRowHighlighted(*tableView_, false);
    tableView_->selectRow(row);
    selectionDidChange();
}

void SidebarTableViewDataSource::selectionDidChange() {
    if (tableView_->selectedRow() >= 0) setSelectedRowHighlighted(*tableView_, true);
}

}  // namespace zelk::app
