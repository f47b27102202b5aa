#include "ZelkVPN/preferences/PreferencesController.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "ZelkVPN/preferences/PreferencesAppearanceController.h"
#include "ZelkVPN/preferences/PreferencesAutoConnectContainerController.h"
#include "ZelkVPN/preferences/PreferencesDnsController.h"
#include "ZelkVPN/preferences/PreferencesGeneralController.h"
#include "ZelkVPN/preferences/PreferencesKillSwitchController.h"
#include "ZelkVPN/preferences/PreferencesOtherAppsController.h"
#include "ZelkVPN/preferences/PreferencesSuperKillSwitch.h"
#include "ZelkVPN/uikit/ViewHelpers.h"

namespace zelk::app {

using Tab = PreferencesToolbarItem::Tab;

PreferencesController::PreferencesController(PreferencesSidebarController* sidebarController_,
                                             PreferencesToolbarItem toolbarItem_)
    : sidebarController(sidebarController_), toolbarItem(std::move(toolbarItem_)) {
    setObjectName("preferencesController");
    sidebarController->setParent(this);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(sidebarController);
    setMinimumSize(720, 480);
    showPane();
}

PreferencesContentContainerView::Layout PreferencesController::containerLayout(const PreferencesToolbarItem& item) {
    using Layout = PreferencesContentContainerView::Layout;
    switch (item.tab) {
        case Tab::presets:
        case Tab::account:
        case Tab::referrals: return Layout::extended;
        case Tab::darkWebMonitor: return Layout::fullHeight;
        default: return Layout::standard;
    }
}

void PreferencesController::select(const PreferencesToolbarItem& item) {
    if (!item.isAccessible(true)) return;
    sidebarController->dataSource->select(item);
    toolbarItem = item;
    showPane();
}

void PreferencesController::showPane() {
    if (contentContainer) {
        layout()->removeWidget(contentContainer);
        contentContainer->deleteLater();
    }
    registerPreferencesViews();
    using Layout = PreferencesContentContainerView::Layout;
    const auto layoutOfTab = containerLayout(toolbarItem);
    const char* nib = layoutOfTab == Layout::extended     ? PreferencesContentContainerView::extendedNibName
                      : layoutOfTab == Layout::fullHeight ? PreferencesContentContainerView::fullHeightNibName
                                                          : PreferencesContentContainerView::nibName;
    contentContainer = fromNib<PreferencesContentContainerView>(nib);
    contentContainer->setParent(this);
    contentContainer->headerTitle->setText(QString::fromStdString(toolbarItem.title()));
    // Each tab's own pane comes with the preferences screens; until then an empty one.
    QWidget* pane = nullptr;
    if (toolbarItem.tab == Tab::general) {
        pane = new PreferencesGeneralController(PreferencesGeneralServices::standard(), contentContainer->contentView);
    } else if (toolbarItem.tab == Tab::appearance) {
        pane = new PreferencesAppearanceController(contentContainer->contentView);
        pane->setObjectName("preferencesPane");
    } else if (toolbarItem.tab == Tab::killSwitch) {
        pane = new PreferencesKillSwitchController(nullptr, nullptr, contentContainer->contentView);
    } else if (toolbarItem.tab == Tab::superKillSwitch) {
        pane = makePreferencesSuperKillSwitchPane(contentContainer->contentView);
    } else if (toolbarItem.tab == Tab::dns) {
        pane = new PreferencesDnsController(std::nullopt, contentContainer->contentView);
    } else if (toolbarItem.tab == Tab::autoConnect) {
        pane = new PreferencesAutoConnectContainerController(nullptr, contentContainer->contentView);
    } else if (toolbarItem.tab == Tab::otherApps) {
        pane = new PreferencesOtherAppsController(std::nullopt, contentContainer->contentView);
    } else {
        pane = new QWidget(contentContainer->contentView);
        pane->setObjectName("preferencesPane");
    }
    auto* paneLayout = new QVBoxLayout(contentContainer->contentView);
    paneLayout->setContentsMargins(0, 0, 0, 0);
    paneLayout->addWidget(pane);
    layout()->addWidget(contentContainer);
    currentController = pane;
    setWindowTitle(QString::fromStdString(toolbarItem.title()));
}

}  // namespace zelk::app
