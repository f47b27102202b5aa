#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ZelkAppCore/database/DBHelper.h"
#include "ZelkAppCore/servers/AppStateReading.h"
#include "ZelkVPN/sidebar/SidebarItems.h"
#include "ZelkVPN/uikit/TableView.h"

namespace zelk::app {

class SidebarHeaderItemView;
class SidebarItemView;
class SidebarRecentItemView;
class SidebarPresetItemView;

/// Highlights (or un-highlights) the view of the table's selected row, when it has one.
void setSelectedRowHighlighted(TableView& table, bool highlighted);

/// Feeds one sidebar table: its rows, their heights and views, the connected and
/// connecting looks from the application's state, and the selection that marks
/// the row whose server list is open. Rows are never selected by a click.
class SidebarTableViewDataSource : public TableViewDataSource,
                                   public std::enable_shared_from_this<SidebarTableViewDataSource> {
public:
    static constexpr int rowItemHeight = 26;
    static constexpr int rowExpandedPresetItemHeight = 58;
    static constexpr int headerItemHeight = 34;
    /// The row view classes registered with the table, by name.
    static const std::vector<std::string>& tableViewItemTypes();

    /// Registers the row views with `table` and becomes its data source. Without a state
    /// manager the rows show no state; without a store, no country is the intent's.
    static std::shared_ptr<SidebarTableViewDataSource> make(TableView* table,
                                                            core::AppStateReading::Ptr appStateManager,
                                                            core::DBHelper::Ptr dbHelper);

    TableView* tableView() const { return tableView_; }
    const std::map<std::string, std::string>& identifiers() const { return identifiers_; }
    const std::vector<std::shared_ptr<SidebarItemProtocol>>& items() const { return items_; }
    /// Replaces the rows; the owner reloads the table.
    void setItems(std::vector<std::shared_ptr<SidebarItemProtocol>> items);

    virtual bool isConnected(const SidebarPresetItem& item) const;
    virtual bool isConnecting(const SidebarPresetItem& item) const;
    /// Selects exactly `row`, after taking the highlight off another selected row.
    void selectRow(int row);
    /// The selected row's view takes the highlight.
    void selectionDidChange();

    int numberOfRows(TableView& table) override;
    int heightOfRow(TableView& table, int row) override;
    QWidget* viewForRow(TableView& table, int row) override;
    TableRowView* rowViewForRow(TableView& table, int row) override;

protected:
    SidebarTableViewDataSource(TableView* table, core::AppStateReading::Ptr appStateManager,
                               core::DBHelper::Ptr dbHelper);

    virtual QWidget* headerView(const SidebarHeaderItem& item);
    virtual QWidget* itemView(const SidebarConnectableRow& item, int row);
    virtual QWidget* presetView(const SidebarPresetItem& item);
    virtual QWidget* recentView(const SidebarRecentItem& item);

private:
    const SidebarItemProtocol* itemAt(int row) const;
    /// The application's state; disconnected without a state manager.
    core::AppStateManagerConstants::AppState::Case state() const;
    /// The stored name of the last intent's country; none without one.
    std::optional<std::string> intentCountryName();
    bool presetIntent(const SidebarPresetItem& item, core::AppStateManagerConstants::AppState::Case state) const;

    TableView* tableView_;
    core::AppStateReading::Ptr appStateManager_;
    core::DBHelper::Ptr dbHelper_;
    std::map<std::string, std::string> identifiers_;
    std::vector<std::shared_ptr<SidebarItemProtocol>> items_;
    /// Country names by code, read once per set of rows: reloads ask for every visible row.
    std::map<std::string, std::optional<std::string>> countryNames_;
};

}  // namespace zelk::app
