#pragma once

#include <QWidget>

#include <vector>

#include "ZelkVPN/base/PreferencesToolbarItem.h"
#include "ZelkVPN/preferences/PreferencesSidebarController.h"
#include "ZelkVPN/uikit/ChildWindow.h"

namespace zelk::app {

/// The preferences window's content: the sidebar and the pane of the current tab in its frame.
class PreferencesController : public QWidget, public PreferencesSidebarInteracting {
public:
    /// Takes `sidebarController` over and shows `toolbarItem`'s pane.
    PreferencesController(PreferencesSidebarController* sidebarController, PreferencesToolbarItem toolbarItem);

    /// Shows that tab: highlights its sidebar row, keeps it as `toolbarItem` and replaces the
    /// pane. A tab that needs a signed-in user while nobody is opens the sign-in prompt instead
    /// and changes nothing here.
    void select(const PreferencesToolbarItem& item) override;

    /// The frame layout of a tab's pane.
    static PreferencesContentContainerView::Layout containerLayout(const PreferencesToolbarItem& item);

    PreferencesSidebarController* const sidebarController;
    /// The current tab's frame and the pane inside it.
    PreferencesContentContainerView* contentContainer = nullptr;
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
