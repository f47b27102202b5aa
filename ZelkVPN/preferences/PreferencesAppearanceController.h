#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ZelkVPN/base/DefaultsKeys.h"
#include "ZelkVPN/uikit/TableView.h"

namespace zelk::app {

/// The rows of the appearance pane: a heading and the three places the icon can
/// live (taskbar, panel, both), rebuilt from "appIcon" on every table call so the
/// selection always mirrors what is stored. Main thread only.
class PreferencesAppearanceDataSourceDelegate final : public CellItemsDataSource {
public:
    using Ptr = std::shared_ptr<PreferencesAppearanceDataSourceDelegate>;

    static constexpr double descriptionHeight = 16;
    static constexpr double radioHeight = 60;
    static constexpr double separatorHeight = 1;

    /// Registers the description, radio and separator cells on `tableView`.
    explicit PreferencesAppearanceDataSourceDelegate(TableView* tableView);

    QPointer<TableView> tableView;
    /// Runs with the cell index (0-2) of the radio row the user picks.
    std::function<void(int)> onAppIconSelected;

    int numberOfRows(TableView& table) override;
    int heightOfRow(TableView& table, int row) override;
    QWidget* viewForRow(TableView& table, int row) override;

private:
    void rebuildCellItems();
};

/// The appearance tab of the preferences window: where the application shows
/// itself. A choice is stored under "appIcon" and applied at once to the main
/// window, the preferences window and the tray item.
class PreferencesAppearanceController final : public QWidget {
public:
    explicit PreferencesAppearanceController(QWidget* parent = nullptr);

    PlainTableView* tableView;
    PreferencesAppearanceDataSourceDelegate::Ptr dataSource;

    /// Stores the choice of the row with cell index `index` (another index clears
    /// "appIcon") and applies it.
    void appIconSelected(int index);

    /// The label of the "changedAppIcon" event for a stored value.
    static std::string changedAppIconLabel(std::optional<PreferencesTypes::AppIconButton> stored);

private:
    void viewDidLoad();
};

}  // namespace zelk::app
