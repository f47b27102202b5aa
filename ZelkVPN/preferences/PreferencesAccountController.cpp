/*
 * Shows the account rows of a view model in one table and reports the pane's appearances back to
 * the model. The model pushes whole row lists through cellItemsList; the listener set in
 * viewDidLoad copies each into the data source and reloads the table. Loading runs inside the
 * constructor, so the coordinator learns of the pane only afterwards and finds no window until
 * then.
 */
#include "ZelkVPN/preferences/PreferencesAccountController.h"

#include <QShowEvent>
#include <QVBoxLayout>

#include "ZelkVPN/account/RequireSessionCell.h"
#include "ZelkVPN/uikit/Cells.h"
#include "ZelkVPN/uikit/ChildWindow.h"

namespace zelk::app {

QWidget* PreferencesCoordinator::window() const {
    // A deleted pane reads as null through the QPointer, so the loop ends at once and no window is
    // returned.
    for (QWidget* widget = pane; widget; widget = widget->parentWidget()) {
        if (dynamic_cast<ChildWindow*>(widget)) return widget;
    }
    return nullptr;
}

void PreferencesAccountDataSource::configure(TableView* table) {
    // Stored before the check, so a null table also clears an earlier one.
    tableView = table;
    if (!table) return;
    RequireSessionCell::registerView();
    registerCells(*table, {RequireSessionCell::nibName, InfoCell::nibName, SeparatorCell::nibName, LinkCell::nibName});
}

PreferencesAccountController* PreferencesAccountController::make(std::shared_ptr<PreferencesCoordinator> coordinator,
                                                                 QWidget* parent, PreferencesAccountServices services) {
    auto viewModel = PreferencesAccountViewModel::make(std::move(services), coordinator);
    auto* controller = new PreferencesAccountController(std::move(viewModel), parent);
    if (coordinator) coordinator->pane = controller;
    return controller;
}

PreferencesAccountController::PreferencesAccountController(PreferencesAccountViewModel::Ptr viewModel_, QWidget* parent)
    : QWidget(parent), viewModel(std::move(viewModel_)), interactor_(viewModel) {
    setObjectName("preferencesAccountController");
    tableView = new PlainTableView(this);
    tableView->setObjectName("tableView");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 12, 20, 0);
    layout->addWidget(tableView);
    viewDidLoad();
}

void PreferencesAccountController::viewDidLoad() {
    // The model builds its rows here, before the listener below is set; the explicit listener call
    // at the end puts those first rows on screen.
    if (auto interactor = interactor_.lock()) interactor->viewDidLoad();
    dataSource->configure(tableView);
    tableView->setDataSource(dataSource);
    // Each rebuild replaces the rows whole and reloads the table once.
    viewModel->cellItemsList.listener = [weak = std::weak_ptr<PreferencesAccountDataSource>(dataSource)](
                                            const std::optional<PreferencesAccountViewModel::CellItems>& items) {
        auto source = weak.lock();
        if (!source || !items) return;
        source->cellItems = *items;
        if (source->tableView) source->tableView->reloadData();
    };
    viewModel->cellItemsList.listener(viewModel->cellItemsList.wrappedValue());
}

void PreferencesAccountController::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Appearing again after the window was minimised is no new appearance of the pane.
    if (event->spontaneous()) return;
    // Showing the pane again from within the application counts as an appearance and asks for the
    // status anew.
    if (auto interactor = interactor_.lock()) interactor->viewDidAppear();
}

}  // namespace zelk::app
