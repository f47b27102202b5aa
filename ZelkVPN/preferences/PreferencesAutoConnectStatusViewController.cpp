/*
 * Joins the table and the model through one data source: choices made in the rows go out through
 * the model's two handlers, and a stored rule comes back through a callback that rebuilds the
 * rows.
 */
#include "ZelkVPN/preferences/PreferencesAutoConnectStatusViewController.h"

#include <QVBoxLayout>

namespace zelk::app {

PreferencesAutoConnectStatusViewController::PreferencesAutoConnectStatusViewController(
    std::shared_ptr<PreferencesAutoConnectStatusViewModelType> viewModel_, QWidget* parent)
    : QWidget(parent), viewModel(std::move(viewModel_)) {
    tableView = new PlainTableView(this);
    tableView->setObjectName("tableView");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 12, 20, 0);
    layout->addWidget(tableView);

    dataSource_ = PreferencesAutoConnectStatusDataSource::create(tableView, viewModel->autoConnectTargetChangeHandler(),
                                                                 viewModel->autoConnectRuleChangeHandler(),
                                                                 viewModel->dbHelper());
    tableView->setDataSource(dataSource_);
    // The model is shared and can outlive this widget, so its callback holds the data source
    // weakly and does nothing once that is gone.
    viewModel->setAutoConnectRuleChanged(
        [weak = std::weak_ptr<PreferencesAutoConnectStatusDataSource>(dataSource_)](core::AutoConnectRule rule) {
            if (auto dataSource = weak.lock()) {
                dataSource->autoConnectRule = rule;
                dataSource->recreateCellItems();
            }
        });
}

}  // namespace zelk::app
