#pragma once

#include <QWidget>

#include <memory>

#include "ZelkVPN/preferences/PreferencesAutoConnectStatusDataSource.h"
#include "ZelkVPN/preferences/PreferencesAutoConnectViewModelTypes.h"
#include "ZelkVPN/uikit/TableView.h"

namespace zelk::app {

/// The upper half of the auto-connect pane: the switch and the target dropdowns in
/// a plain table, rebuilt whenever the model reports a stored rule change. Whether
/// someone is signed in comes from `routeServices()`.
class PreferencesAutoConnectStatusViewController : public QWidget {
public:
    explicit PreferencesAutoConnectStatusViewController(
        std::shared_ptr<PreferencesAutoConnectStatusViewModelType> viewModel, QWidget* parent = nullptr);

    const std::shared_ptr<PreferencesAutoConnectStatusViewModelType> viewModel;
    PlainTableView* tableView;
    const PreferencesAutoConnectStatusDataSource::Ptr& dataSource() const { return dataSource_; }

private:
    PreferencesAutoConnectStatusDataSource::Ptr dataSource_;
};

}  // namespace zelk::app
