#include "ZelkVPN/preferences/PreferencesController.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "ZelkVPN/uikit/ViewHelpers.h"

namespace zelk::app {

PreferencesSidebarController::PreferencesSidebarController(std::vector<PreferencesToolbarItem> sidebarItems_,
                                                           PreferencesToolbarItem initialItem_)
    : sidebarItems(std::move(sidebarItems_)), initialItem(initialItem_) {
    setObjectName("preferencesSidebar");
    tableView = new QListWidget(this);
    tableView->setObjectName("preferencesSidebarTable");
    for (const auto& item : sidebarItems) tableView->addItem(QString::fromStdString(item.title()));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(tableView);
    setFixedWidth(200);
    selectRow(initialItem);
    QObject::connect(tableView, &QListWidget::itemClicked, this, [this](QListWidgetItem* clicked) {
        const int row = tableView->row(clicked);
        if (interactor && row >= 0 && row < static_cast<int>(sidebarItems.size())) {
            interactor->select(sidebarItems[static_cast<std::size_t>(row)]);
        }
    });
}

void PreferencesSidebarController::selectRow(const PreferencesToolbarItem& item) {
    for (std::size_t row = 0; row < sidebarItems.size(); ++row) {
        if (sidebarItems[row].sameTab(item)) {
            tableView->setCurrentRow(static_cast<int>(row));
            return;
        }
    }
    tableView->clearSelection();
}

PreferencesController::PreferencesController(PreferencesSidebarController* sidebarController_,
                                             PreferencesToolbarItem toolbarItem_)
    : sidebarController(sidebarController_), toolbarItem(toolbarItem_) {
    setObjectName("preferencesController");
    sidebarController->setParent(this);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(sidebarController);
    setMinimumSize(720, 480);
    showPane();
}

void PreferencesController::select(const PreferencesToolbarItem& item) {
    sidebarController->selectRow(item);
    toolbarItem = item;
    showPane();
}

void PreferencesController::showPane() {
    if (currentController) {
        layout()->removeWidget(currentController);
        currentController->deleteLater();
    }
    // Each tab's own pane comes with the preferences screens; until then its title.
    auto* pane = new QWidget(this);
    pane->setObjectName("preferencesPane");
    auto* title = new QLabel(QString::fromStdString(toolbarItem.title()), pane);
    title->setObjectName("preferencesPaneTitle");
    title->setFont(systemFont(20, QFont::Bold));
    auto* column = new QVBoxLayout(pane);
    column->setContentsMargins(24, 24, 24, 24);
    column->addWidget(title);
    column->addStretch(1);
    layout()->addWidget(pane);
    currentController = pane;
    setWindowTitle(QString::fromStdString(toolbarItem.title()));
}

}  // namespace zelk::app
