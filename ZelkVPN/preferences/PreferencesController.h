#pragma once

#include <QLabel>
#include <QListWidget>
#include <QWidget>

#include <vector>

#include "ZelkVPN/base/PreferencesToolbarItem.h"
#include "ZelkVPN/uikit/ChildWindow.h"

namespace zelk::app {

/// Told when the user picks a tab in the sidebar.
class PreferencesSidebarInteracting {
public:
    virtual ~PreferencesSidebarInteracting() noexcept = default;
    virtual void select(const PreferencesToolbarItem& item) = 0;
};

/// The list of tabs on the left of the preferences window.
class PreferencesSidebarController : public QWidget {
public:
    PreferencesSidebarController(std::vector<PreferencesToolbarItem> sidebarItems, PreferencesToolbarItem initialItem);

    const std::vector<PreferencesToolbarItem> sidebarItems;
    const PreferencesToolbarItem initialItem;
    /// Not owned: the controller that shows the panes (and owns this sidebar).
    PreferencesSidebarInteracting* interactor = nullptr;

    /// Highlights the row of `item`'s tab, or none when the tab is not listed; tells nobody.
    void selectRow(const PreferencesToolbarItem& item);
    QListWidget* tableView;
};

/// The preferences window's content: the sidebar and the pane of the current tab.
class PreferencesController : public QWidget, public PreferencesSidebarInteracting {
public:
    /// Takes `sidebarController` over and shows `toolbarItem`'s pane.
    PreferencesController(PreferencesSidebarController* sidebarController, PreferencesToolbarItem toolbarItem);

    /// Shows that tab: selects its sidebar row, keeps it as `toolbarItem` and replaces the pane.
    void select(const PreferencesToolbarItem& item) override;

    PreferencesSidebarController* const sidebarController;
    /// The current tab's pane.
    QWidget* currentController = nullptr;
    PreferencesToolbarItem toolbarItem;

private:
    void showPane();
};

/// The preferences window. Closing it ends its modal session, when one runs.
class PreferencesWindow : public ChildWindow {
public:
    explicit PreferencesWindow(QWidget* content = nullptr) : ChildWindow(miniaturizableStyleMask, content) {}
};

}  // namespace zelk::app
