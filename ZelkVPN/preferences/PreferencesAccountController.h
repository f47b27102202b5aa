#pragma once

#include <QPointer>
#include <QWidget>

#include <memory>

#include "ZelkVPN/preferences/PreferencesAccountViewModel.h"
#include "ZelkVPN/uikit/TableView.h"

namespace zelk::app {

/// What the account tab is given of the preferences window: the window that shows its
/// pane, looked up when an alert is due (the pane is built before the window is presented).
class PreferencesCoordinator final : public PreferencesCoordinating {
public:
    /// The window holding the pane, when it is in one.
    QWidget* window() const override;
    QPointer<QWidget> pane;
};

/// The account pane's rows: each record's height and cell; a view that does not present
/// records is shown as it comes.
class PreferencesAccountDataSource final : public CellItemsDataSource {
public:
    /// Registers the pane's cells with the table (held weakly).
    void configure(TableView* tableView);
    QPointer<TableView> tableView;
};

/// The account tab of the preferences window: one table following its model's rows.
class PreferencesAccountController final : public QWidget {
public:
    /// The account tab's pane with the application's services (or those given); the
    /// coordinator is told the pane.
    static PreferencesAccountController* make(
        std::shared_ptr<PreferencesCoordinator> coordinator, QWidget* parent = nullptr,
        PreferencesAccountServices services = PreferencesAccountServices::standard());

    PreferencesAccountController(PreferencesAccountViewModel::Ptr viewModel, QWidget* parent = nullptr);

    const PreferencesAccountViewModel::Ptr viewModel;
    const std::shared_ptr<PreferencesAccountDataSource> dataSource = std::make_shared<PreferencesAccountDataSource>();
    PlainTableView* tableView;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void viewDidLoad();
    std::weak_ptr<PreferencesAccountInteracting> interactor_;
};

}  // namespace zelk::app
