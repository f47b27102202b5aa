#pragma once

#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>

#include <functional>

#include "ZelkVPN/support/HelpMenu.h"

namespace zelk::app {

/// The application menu of the main window's menu bar: about, preferences (Ctrl+Comma),
/// the hidden update check, hide (Ctrl+H) and quit (Ctrl+Q). Each item's QAction is
/// named after its action.
class ZelkVPNMenu : public QMenu {
public:
    /// What the items do to the application; `applicationActions()` gives the real ones.
    struct Actions {
        std::function<void()> showAbout;
        std::function<void()> openPreferences;
        /// Hides every top-level window; the application keeps running.
        std::function<void()> hideApplication;
        /// Asks the application to quit (its delegate confirms and disconnects).
        std::function<void()> terminate;
    };
    static Actions applicationActions();
    /// The about panel: the application's icon, name and version, wide enough for
    /// its title in a window manager's title bar. Deletes itself when closed.
    static QMessageBox* makeAboutPanel(QWidget* parent);

    explicit ZelkVPNMenu(QWidget* parent = nullptr);
    explicit ZelkVPNMenu(Actions actions, QWidget* parent = nullptr);

    void openPreferences();
    /// There is no updater: nothing to check.
    void checkForUpdates() {}
    /// Menu bar only ("appIcon" 1): hides the application; otherwise quits.
    void performCloseActions();

private:
    void setupItems();

    Actions actions_;
};

/// The View menu: one full-screen item (F11) for the window the menu bar belongs to.
class ViewMenu : public QMenu {
public:
    explicit ViewMenu(QWidget* parent = nullptr);
    ViewMenu(const QString& title, QWidget* parent = nullptr);

    /// Switches the menu's window (the active one when the menu has none) in or out of full screen.
    void toggleFullScreen();

private:
    void setupItems();
};

/// The main window's menu bar: the application menu, View and Help.
QMenuBar* makeMainMenuBar(QWidget* parent, HelpMenu::Dependencies helpDependencies);

}  // namespace zelk::app
