#pragma once

#include <QPointer>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "ZelkAppCore/api/LoggerDescriber.h"
#include "ZelkAppCore/connection/AppStateManager.h"
#include "ZelkVPN/analytics/Analytics.h"
#include "ZelkVPN/connection/ConnectionAlerts.h"
#include "ZelkVPN/preferences/VPNProtocolSelectionDropdownDataSource.h"
#include "ZelkVPN/uikit/Cells.h"

namespace zelk::app {

/// The height of the compact check-box rows of the preference panes.
inline constexpr double compactCheckboxCellHeight = 28.0;

/// What the general pane works with; `standard()` gives the application's own.
struct PreferencesGeneralServices {
    core::AppStateManager::Ptr appStateManager;
    std::vector<AnalyticsTrackable::Ptr> eventHandlers;
    VPNProtocolSelectionDropdownDataSource::SwitcherMaker makeProtocolSwitcher;
    /// Shows a file selected in the file manager.
    std::function<void(const std::filesystem::path&)> revealFile;
    /// The log, asked for when something is to be written.
    std::function<core::LoggerDescriber::Ptr()> logger;

    static PreferencesGeneralServices standard();
    /// Replaces what `standard()` answers (none: the application's own again). For tests.
    static void setStandard(std::optional<PreferencesGeneralServices> services);
};

/// The controller's handlers that the rows call. There is no updater, so there are no
/// update handlers.
struct PreferencesGeneralCallbacks {
    std::function<void(bool)> toggleSentrel;
    /// Start at login was asked for while other copies of the application are installed.
    std::function<void(const std::vector<std::filesystem::path>& otherCopies)> otherInstallationsFound;
};

/// The rows of the general pane, built once: start at login, Sentrel, the VPN protocol
/// and help us improve, with separators. Main thread only.
class PreferencesGeneralDataSourceDelegate final
    : public CellItemsDataSource,
      public std::enable_shared_from_this<PreferencesGeneralDataSourceDelegate> {
public:
    using Ptr = std::shared_ptr<PreferencesGeneralDataSourceDelegate>;

    /// Registers the cells on the table (held weakly) and builds the rows.
    static Ptr create(TableView* tableView, PreferencesGeneralCallbacks callbacks,
                      const PreferencesGeneralServices& services);

    void startOnBootChanged(bool on);
    void helpUsImproveChanged(bool on);

    const PreferencesGeneralCallbacks callbacks;
    const core::AppStateManager::Ptr appStateManager;
    VPNProtocolSelectionDropdownDataSource::Ptr protocolDataSource;

private:
    PreferencesGeneralDataSourceDelegate(TableView* tableView, PreferencesGeneralCallbacks callbacks,
                                         const PreferencesGeneralServices& services);
    void createCellItems();
    std::shared_ptr<CheckboxCellDTO> startOnBootItem();
    /// Shows the start-at-login switch as stored again.
    void reloadStartOnBoot();

    QPointer<TableView> tableView_;
    std::vector<AnalyticsTrackable::Ptr> eventHandlers_;
    std::function<core::LoggerDescriber::Ptr()> logger_;
};

/// The general tab of the preferences window.
class PreferencesGeneralController : public QWidget, public AlertButtonActionHandler {
public:
    explicit PreferencesGeneralController(PreferencesGeneralServices services = PreferencesGeneralServices::standard(),
                                          QWidget* parent = nullptr);

    /// Before Sentrel changes: the preset alert while connected through a preset, else the
    /// Sentrel information while connected.
    virtual void sentrelWillChange();
    virtual void showPresetOverridesAlert();
    void alertButtonAction(QMessageBox& alert, int response) override;

    const core::AppStateManager::Ptr appStateManager;
    TableView* tableView = nullptr;
    PreferencesGeneralDataSourceDelegate::Ptr dataSource;

private:
    void setupTableView();
    void toggleSentrel(bool on);
    void showOtherInstallationsAlert(const std::vector<std::filesystem::path>& otherCopies);

    PreferencesGeneralServices services_;
    /// The copies the open other-installations alert offers to reveal.
    std::vector<std::filesystem::path> otherInstallations_;
};

}  // namespace zelk::app
