/*
 * Builds the tray panel's content and its gear menu, and refreshes the main actions on request.
 * The public constructors differ in how the updater is made; both hand over to a private one that
 * creates the widgets, wires the presses and stacks main actions, line and sidebar. A press goes
 * from the buttons model's tap handler to reportTap and on to the interaction handler given at
 * construction. A refresh runs the other way: the updater fills the view, the second button is
 * shown or hidden, and the height is measured last.
 */
#include "ZelkVPN/mainwindow/menubar/MenuBarPopoverViewController.h"

#include <QApplication>
#include <QPointer>
#include <QVBoxLayout>

#include "ZelkVPN/account/ZelkAuthService.h"
#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/base/Routes.h"
#include "ZelkVPN/base/SharedServices.h"
#include "ZelkVPN/connection/NetworkMonitorWrapper.h"
#include "ZelkVPN/installation/CorrectAppPathChecker.h"
#include "ZelkVPN/sidebar/SidebarController.h"
#include "ZelkVPN/uikit/Palette.h"
#include "ZelkVPN/uikit/ViewHelpers.h"

namespace zelk::app {

// The actions capture nothing, so the set can be copied and outlive the menu; MenuBarHelper takes
// its defaults for the window and quit items from here too.
MenuBarPopoverSettingsMenu::Actions MenuBarPopoverSettingsMenu::applicationActions() {
    Actions actions;
    actions.showPreferences = [] {
        routes::open(Route::preferences());
        app::activateWindow(nullptr, Constants::Analytics::Event::Action::showPreferences);
    };
    actions.showMainWindow = [] { routes::showMainWindow("showMainWindow"); };
    actions.quit = [] { QCoreApplication::quit(); };
    return actions;
}

MenuBarPopoverSettingsMenu::MenuBarPopoverSettingsMenu(QWidget* parent)
    : MenuBarPopoverSettingsMenu(applicationActions(), parent) {}

// An action may be left empty: its item still appears, and pressing it does nothing.
MenuBarPopoverSettingsMenu::MenuBarPopoverSettingsMenu(Actions actions, QWidget* parent)
    : QMenu(parent), actions_(std::move(actions)) {
    setObjectName("menuBarPopoverSettingsMenu");
    addAction(QString::fromStdString(localizedString("openPreferencesTitle")), this, [this] { showPreferences(); });
    addAction(QString::fromStdString(localizedString("showMainWindow")), this, [this] { showMainWindow(); });
    addSeparator();
    addAction(QString::fromStdString(withApplicationName(localizedString("quitZelkVPNLocalizedText"))), this, [this] {
        if (actions_.quit) actions_.quit();
    });
}

void MenuBarPopoverSettingsMenu::showPreferences() {
    if (actions_.showPreferences) actions_.showPreferences();
}

void MenuBarPopoverSettingsMenu::showMainWindow() {
    if (actions_.showMainWindow) actions_.showMainWindow();
}

// Makes its own reachability notifier and leaves the updater to use the application's services.
MenuBarPopoverViewController::MenuBarPopoverViewController(
    std::shared_ptr<SidebarDataProvider> sidebarDataProvider,
    std::function<void(MainActionsView::Interaction, QRect)> interactionHandler,
    std::shared_ptr<ZelkAuthService> authService, QWidget* parent)
    : MenuBarPopoverViewController(
          std::move(sidebarDataProvider), std::move(interactionHandler),
          std::make_unique<MainActionsViewUpdater>(makeReachabilityNotifier(), std::move(authService)), parent) {}

MenuBarPopoverViewController::MenuBarPopoverViewController(
    std::shared_ptr<SidebarDataProvider> sidebarDataProvider,
    std::function<void(MainActionsView::Interaction, QRect)> interactionHandler,
    std::shared_ptr<ZelkAuthService> authService, core::ReachabilityNotifying::Ptr networkObserver,
    MainActionsViewUpdater::Services services, QWidget* parent)
    : MenuBarPopoverViewController(std::move(sidebarDataProvider), std::move(interactionHandler),
                                   std::make_unique<MainActionsViewUpdater>(
                                       std::move(networkObserver), std::move(authService), std::move(services)),
                                   parent) {}

// The sidebar is given the member sidebarDataProvider_, not the parameter, which has been moved
// from by then. This relies on the member being declared before sideBarController_.
MenuBarPopoverViewController::MenuBarPopoverViewController(
    std::shared_ptr<SidebarDataProvider> sidebarDataProvider,
    std::function<void(MainActionsView::Interaction, QRect)> interactionHandler,
    std::unique_ptr<MainActionsViewUpdater> updater, QWidget* parent)
    : QWidget(parent),
      sidebarDataProvider_(std::move(sidebarDataProvider)),
      mainActionsViewStateUpdater_(std::move(updater)),
      mainActionsView_(new MainActionsView),
      mainActionsPlaceholder_(new QWidget(this)),
      borderView_(new QWidget(this)),
      tableViewContainer_(new QWidget(this)),
      sideBarController_(new SidebarController(sidebarDataProvider_, false)) {
    setObjectName("menuBarPopoverViewController");
    mainActionsPlaceholder_->setObjectName("mainActionsPlaceholder");
    borderView_->setObjectName("borderView");
    tableViewContainer_->setObjectName("tableViewContainer");
    // Read at each press of the gear, so a replacement set after construction takes effect.
    makeSettingsMenu = [](QWidget* menuParent) -> QMenu* { return new MenuBarPopoverSettingsMenu(menuParent); };

    mainActionsView_->interactionHandler = std::move(interactionHandler);
    // Captures the view and not this object: the model that stores the handler belongs to the
    // view, so the pointer cannot outlive it. One handler serves both buttons because the
    // interaction comes with the call.
    auto report = [view = mainActionsView_](QAbstractButton* button, MainActionsView::Interaction interaction) {
        view->reportTap(button, interaction);
    };
    mainActionsView_->buttonsModel().mainButtonTapHandler = report;
    mainActionsView_->buttonsModel().secondaryButtonTapHandler = report;

    QPointer<MenuBarPopoverViewController> self(this);
    sideBarController_->preferencesButtonAction = [self](QPushButton* button) {
        if (self) self->showSettingsMenu(button);
    };

    // Makes the child fill its host without margins. Adding it to the layout also gives it the
    // host as parent, which the main actions view and the sidebar lack until here.
    auto pin = [](QWidget* child, QWidget* host) {
        auto* layout = new QVBoxLayout(host);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        layout->addWidget(child);
    };
    pin(mainActionsView_, mainActionsPlaceholder_);
    pin(sideBarController_, tableViewContainer_);
    sideBarController_->setTopViewConstraint(0);

    borderView_->setFixedHeight(1);
    setBackgroundColor(borderView_, AppColor::popoverSeparator());

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(mainActionsPlaceholder_);
    layout->addWidget(borderView_);
    // The stretch gives the sidebar what is left of the fixed height: with main actions 180 high
    // and the line of 1, it gets 459 of 640.
    layout->addWidget(tableViewContainer_, 1);
    setFixedSize(contentWidth, contentHeight);
    updateViewConstraints();
}

MenuBarPopoverViewController::~MenuBarPopoverViewController() = default;

void MenuBarPopoverViewController::updateViewConstraints() {
    mainActionsView_->adjustSize();
    // Measured at the panel's fixed width, since text that wraps needs more height the narrower it
    // gets. A result of zero or less is no usable height, and the size hint serves instead.
    const int height = mainActionsView_->layout()->totalHeightForWidth(contentWidth);
    mainActionsPlaceholder_->setFixedHeight(height > 0 ? height : mainActionsView_->sizeHint().height());
}

void MenuBarPopoverViewController::refreshMainActions(const core::AppStateManagerConstants::AppState& state,
                                                      const std::optional<core::Server>& server) {
    mainActionsViewStateUpdater_->update(mainActionsView_, state, server);
    mainActionsView_->updateSecondaryButtonVisibility(state);
    // A button hidden just now no longer takes room in the layout, so measuring before the
    // visibility change would keep the old height.
    updateViewConstraints();
}

void MenuBarPopoverViewController::showSettingsMenu(QPushButton* gearButton) {
    if (!gearButton || !makeSettingsMenu) return;
    QMenu* menu = makeSettingsMenu(this);
    // Each press makes a new menu with the panel as parent; without this, closed menus would pile
    // up until the panel goes. popup returns at once, so the menu cannot be deleted here.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    // The negative offset moves the menu left: a gear button at 200 on the screen opens it at 145,
    // level with the button's top.
    menu->popup(gearButton->mapToGlobal(QPoint(settingsMenuOffset, 0)));
}

}  // namespace zelk::app
