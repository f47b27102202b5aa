/*
 * Builds the main window's menu bar and turns its items into effects on the application. The
 * application menu holds a set of callbacks, given by the caller or taken from
 * applicationActions(), and its items call them when triggered, so other behaviour can sit behind
 * the same menu. Quitting first consults the stored icon preference, which decides between hiding
 * and ending. The full-screen item works on the window its menu belongs to. makeMainMenuBar()
 * creates the bar first because it is the parent of the menus.
 */
#include "ZelkVPN/mainwindow/menus/AppMenus.h"

#include <QAction>
#include <QApplication>
#include <QGridLayout>
#include <QMessageBox>

#include "ZelkVPN/base/AppBundle.h"
#include "ZelkVPN/base/DefaultsKeys.h"
#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/base/Routes.h"
#include "ZelkVPN/mainwindow/menus/MenuItems.h"
#include "platform/bundle/Bundle.h"

namespace zelk::app {

ZelkVPNMenu::Actions ZelkVPNMenu::applicationActions() {
    Actions actions;
    // exec() runs its own event loop until the panel is closed and then deletes a dialog that has
    // WA_DeleteOnClose, so the raw pointer is not kept.
    actions.showAbout = [] { makeAboutPanel(QApplication::activeWindow())->exec(); };
    actions.openPreferences = [] { routes::open(Route::preferences()); };
    actions.hideApplication = [] {
        for (QWidget* window : QApplication::topLevelWidgets()) {
            if (window->isVisible()) window->hide();
        }
    };
    actions.terminate = [] { QCoreApplication::quit(); };
    return actions;
}

QMessageBox* ZelkVPNMenu::makeAboutPanel(QWidget* parent) {
    const QString title = QString::fromStdString(strings::aboutZelkVPNLocalizedText());
    const auto bundle = platform::Bundle::main();
    // The main bundle's short version wins; without a bundle, or without that value in it, the
    // version set on QCoreApplication is used.
    const std::string version = bundle && bundle->shortVersion() ? *bundle->shortVersion()
                                                                 : QCoreApplication::applicationVersion().toStdString();
    auto* panel = new QMessageBox(parent);
    panel->setObjectName("aboutPanel");
    panel->setAttribute(Qt::WA_DeleteOnClose);
    panel->setWindowTitle(title);
    panel->setText(QString::fromStdString(std::string(applicationName) + ' ' + version));
    panel->setStandardButtons(QMessageBox::Ok);
    if (const QIcon icon = QApplication::windowIcon(); !icon.isNull()) panel->setIconPixmap(icon.pixmap(64, 64));
    // A message box is only as wide as its text: room for the title besides the
    // window manager's buttons, or the title bar cuts it short.
    const int titleWidth = QFontMetrics(QApplication::font("QMdiSubWindowTitleBar")).horizontalAdvance(title);
    if (auto* grid = qobject_cast<QGridLayout*>(panel->layout())) {
        // An empty row below the last one, spanning all columns, sets the grid's minimum width
        // without showing anything: a title 100 px wide asks for 100 * 2 + 160 = 360 px.
        grid->addItem(new QSpacerItem(titleWidth * 2 + 160, 0, QSizePolicy::Minimum, QSizePolicy::Expanding),
                      grid->rowCount(), 0, 1, grid->columnCount());
    }
    return panel;
}

ZelkVPNMenu::ZelkVPNMenu(QWidget* parent) : ZelkVPNMenu(applicationActions(), parent) {}

// The menu calls these functions without testing them, so all four must be set: calling an empty
// std::function throws std::bad_function_call.
ZelkVPNMenu::ZelkVPNMenu(Actions actions, QWidget* parent)
    : QMenu(QString::fromStdString(applicationName), parent), actions_(std::move(actions)) {
    setObjectName("zelkVPNMenu");
    setupItems();
}

void ZelkVPNMenu::setupItems() {
    addNamedItem(*this, strings::aboutZelkVPNLocalizedText(), "orderFrontStandardAboutPanel", this,
                 [this] { actions_.showAbout(); });
    addSeparator();
    addNamedItem(
        *this, strings::preferencesTitleThreeDots(), "openPreferences", this, [this] { openPreferences(); },
        QKeySequence(Qt::CTRL | Qt::Key_Comma));
    addSeparator();
    // Kept for the menu's shape; without an updater it stays out of sight.
    addNamedItem(*this, strings::checkForUpdatesLocalizedText(), "checkForUpdates", this, [this] {
        checkForUpdates();
    })->setVisible(false);
    addSeparator();
    addNamedItem(
        *this, strings::hideZelkVPNLocalizedText(), "hide", this, [this] { actions_.hideApplication(); },
        QKeySequence(Qt::CTRL | Qt::Key_H));
    addSeparator();
    addNamedItem(
        *this, strings::quitZelkVPNLocalizedText(), "performCloseActions", this, [this] { performCloseActions(); },
        QKeySequence(Qt::CTRL | Qt::Key_Q));
}

void ZelkVPNMenu::openPreferences() { actions_.openPreferences(); }

void ZelkVPNMenu::performCloseActions() {
    // Read at each trigger, so a changed preference applies to the next Ctrl+Q without rebuilding
    // the menu.
    const auto appIcon = DefaultsKeys::userDefaults()->integer(DefaultsKeys::appIcon().keyPath);
    if (appIcon == static_cast<std::int64_t>(DefaultsKeys::AppIconButton::menuBar)) {
        actions_.hideApplication();
    } else {
        actions_.terminate();
    }
}

ViewMenu::ViewMenu(QWidget* parent) : ViewMenu(QString::fromStdString(strings::viewMenuTitle()), parent) {}

ViewMenu::ViewMenu(const QString& title, QWidget* parent) : QMenu(title, parent) {
    setObjectName("viewMenu");
    setupItems();
}

void ViewMenu::setupItems() {
    addNamedItem(
        *this, strings::enterFullScreen(), "toggleFullScreen", this, [this] { toggleFullScreen(); },
        QKeySequence(Qt::Key_F11));
}

void ViewMenu::toggleFullScreen() {
    // window() climbs from the parent, here the menu bar, to its top-level window. The lookup
    // happens at each toggle, so it follows a bar that has been moved to another window.
    QWidget* window = parentWidget() ? parentWidget()->window() : QApplication::activeWindow();
    if (!window) return;
    if (window->isFullScreen()) {
        window->showNormal();
    } else {
        window->showFullScreen();
    }
}

QMenuBar* makeMainMenuBar(QWidget* parent, HelpMenu::Dependencies helpDependencies) {
    auto* bar = new QMenuBar(parent);
    bar->setObjectName("mainMenuBar");
    // QMenuBar::addMenu() does not take ownership of a menu; the bar passed as parent is what
    // deletes it.
    bar->addMenu(new ZelkVPNMenu(bar));
    bar->addMenu(new ViewMenu(bar));
    auto* help = new HelpMenu(std::move(helpDependencies), bar);
    help->setTitle(QString::fromStdString(strings::help()));
    bar->addMenu(help);
    return bar;
}

}  // namespace zelk::app
