#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QPointer>

#include "ZelkAppCore/connection/ConnectionTarget.h"
#include "ZelkAppCore/database/AutoConnectConfig.h"
#include "ZelkAppCore/database/DBHelper.h"
#include "ZelkVPN/sidebar/ConnectionTargetDropdownDataSource.h"
#include "ZelkVPN/uikit/Cells.h"
#include "ZelkXPCDataStructures/VPNProtocol.h"
#include "platform/notifications/NotificationCenter.h"

namespace zelk::app {

/// The rows of the auto-connect half of the auto-connect pane: the switch, where
/// auto-connect connects to, a second dropdown that narrows that choice (only for a
/// stored target other than the quick one) and a separator. The target is stored per
/// protocol ("autoConnectOnLaunchConnectionTarget"); a protocol change rebuilds the rows.
/// Main thread only.
class PreferencesAutoConnectStatusDataSource final
    : public CellItemsDataSource,
      public std::enable_shared_from_this<PreferencesAutoConnectStatusDataSource> {
public:
    using Ptr = std::shared_ptr<PreferencesAutoConnectStatusDataSource>;

    static constexpr double switchHeight = 44;
    static constexpr double autoConnectDropdownHeight = 62;
    static constexpr double countryDropdownHeight = 34;
    static constexpr double separatorHeight = 32;
    /// The narrowing row is the only one that comes and goes, always at this index.
    static constexpr int narrowingRow = 2;

    /// Reads the stored rule, registers the cells on the table, observes protocol
    /// changes and builds the rows. The table is held weakly.
    static Ptr create(TableView* tableView,
                      std::function<void(const core::ConnectionTarget&)> autoConnectTargetChangeHandler,
                      std::function<void(bool)> autoConnectRuleChangeHandler, core::DBHelper::Ptr dbHelper);

    /// Rebuilds the rows for the stored rule, protocol and target, and updates the table.
    void recreateCellItems();

    /// The rule the switch shows; the owner sets it after each stored change.
    core::AutoConnectRule autoConnectRule;
    const std::function<void(bool)> autoConnectRuleChangeHandler;
    const std::function<void(const core::ConnectionTarget&)> autoConnectTargetChangeHandler;
    const core::DBHelper::Ptr dbHelper;

    /// The target stored for the current protocol; none when nothing is stored.
    std::optional<core::ConnectionTarget> storedTarget() const;

    /// The two menus' entries, by section, for a stored target.
    std::vector<std::vector<DropdownPresentable>> firstDropdownSections() const;
    std::vector<std::vector<DropdownPresentable>> secondDropdownSections(const core::ConnectionTarget& stored) const;
    /// The entry each menu shows selected for a stored target.
    static std::optional<std::string> firstDropdownSelectedItem(const core::ConnectionTarget& stored);
    static std::optional<std::string> secondDropdownSelectedItem(const core::ConnectionTarget& stored);
    /// The target a choice in the narrowing menu stores, from the one stored before.
    core::ConnectionTarget narrowedTarget(const core::ConnectionTarget& stored,
                                          const core::ConnectionTarget& chosen) const;

private:
    PreferencesAutoConnectStatusDataSource(TableView* tableView,
                                           std::function<void(const core::ConnectionTarget&)> targetChangeHandler,
                                           std::function<void(bool)> ruleChangeHandler, core::DBHelper::Ptr dbHelper);

    void createCellItems();
    std::shared_ptr<CheckboxCellDTO> switchItem();
    void updateTableRows();
    /// Fills the view of a row in view again from its record.
    void reloadRow(int row);

    void switchChanged(bool on);
    void firstDropdownChosen(const SelectedDropdownValueDTO& value);
    void secondDropdownChosen(const SelectedDropdownValueDTO& value);

    QPointer<TableView> tableView_;
    platform::NotificationObservation protocolChange_;
};

}  // namespace zelk::app
