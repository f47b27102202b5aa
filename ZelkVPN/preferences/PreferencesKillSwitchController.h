#pragma once

#include <QFileDialog>
#include <QFrame>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ZelkAppCore/api/LoggerDescriber.h"
#include "ZelkVPN/connection/AppKiller.h"
#include "ZelkVPN/uikit/Cells.h"
#include "ZelkVPN/uikit/TableView.h"

namespace zelk::app {

/// The height of a check-box row of the preference panes.
inline constexpr double checkboxCellHeight = 44.0;

/// The add button of the list panes: a light border, its title drawn 20 px in from each side.
class KillSwitchAddButtonCell : public QPushButton {
public:
    explicit KillSwitchAddButtonCell(const std::string& title, QWidget* parent = nullptr);
    /// Where the title is drawn inside `bounds`.
    static QRect drawingRectForBounds(const QRect& bounds);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

/// What the list panes (kill switch, custom DNS) are made of, laid out in the pane: a
/// check-box row's container over a bordered table, the add button under it.
struct ListPaneParts {
    QWidget* checkboxStackContainer;
    QFrame* scrollView;
    PlainTableView* tableView;
    KillSwitchAddButtonCell* addButton;
};
/// Lays the parts out in `pane`; the add button runs `addAction`.
ListPaneParts layOutListPane(QWidget* pane, const std::string& addButtonTitle, std::function<void()> addAction);

/// The remove button of a list row: the remove icon, flat; a click takes no focus from a field.
QPushButton* makeRowRemoveButton(QWidget* row);

/// A separator line in a row of `height`, for a pane's stack of views.
SeparatorCell* makeSeparatorRow(QWidget* parent, int height);

/// A check-box row of `checkboxCellHeight` in `container`.
CheckboxCell* addCheckboxRow(QWidget* container, const std::string& title, bool on, std::function<void(bool)> changed);

/// One application of the kill-switch list: its icon, its file name and a remove button.
class AppToKillCell : public TableCellView {
public:
    static constexpr const char* nibName = "AppToKillCell";
    static constexpr int iconSize = 24;
    AppToKillCell();

    /// Shows the path's icon and last component; `removeButtonAction` runs after the
    /// remove button took the path off the stored list.
    void configure(const std::string& appPath, std::function<void()> removeButtonAction);
    void removeButtonClicked();

    /// What a listed path shows: the icon its desktop entry names, else that of its file type.
    static QImage iconForFile(const std::filesystem::path& path);

    QLabel* appIconView;
    QLabel* titleLabel;
    QPushButton* removeButton;
    std::optional<std::string> appPath;
    std::function<void()> removeButtonAction;
    /// Takes the path off the list; set by the data source.
    std::shared_ptr<AppKiller> killer;
};

/// The rows of the kill-switch list, read afresh from "appPathsToBeKilled" on every call.
class PreferencesKillSwitchTableDataSource final : public TableViewDataSource {
public:
    static constexpr int rowHeight = 40;
    /// Registers `AppToKillCell` on the table (held weakly).
    PreferencesKillSwitchTableDataSource(TableView* tableView, std::shared_ptr<AppKiller> killer);

    int numberOfRows(TableView& table) override;
    int heightOfRow(TableView& table, int row) override;
    QWidget* viewForRow(TableView& table, int row) override;

    QPointer<TableView> tableView;
    const std::shared_ptr<AppKiller> killer;
};

/// The kill-switch tab: the switch ("killSwitchEnabled") and the applications closed
/// when the tunnel drops ("appPathsToBeKilled"), added through a file dialog.
class PreferencesKillSwitchController : public QWidget {
public:
    /// `killer` keeps the list, `logger` hears what was left out; none: the application's.
    explicit PreferencesKillSwitchController(std::shared_ptr<AppKiller> killer = nullptr,
                                             core::LoggerDescriber::Ptr logger = nullptr, QWidget* parent = nullptr);

    /// Opens the file dialog on the pane's window; nothing when the pane is in no window.
    void addButtonAction();
    /// Adds the picked paths that `AppKiller` can close and the list lacks; logs each one left out.
    void addPaths(const std::vector<std::string>& paths);

    /// Where the dialog opens: the first "applications" folder of `$XDG_DATA_DIRS`; none when none exists.
    static std::optional<std::filesystem::path> applicationsDirectory();

    QWidget* checkboxStackContainer;
    CheckboxCell* checkboxCell = nullptr;
    QFrame* scrollView = nullptr;
    PlainTableView* tableView;
    KillSwitchAddButtonCell* addButton;
    /// Made on first use, then shown again each time.
    QPointer<QFileDialog> panel;
    std::shared_ptr<PreferencesKillSwitchTableDataSource> dataSource;

private:
    std::shared_ptr<AppKiller> killer_;
    core::LoggerDescriber::Ptr logger_;
};

}  // namespace zelk::app
