#pragma once

#include <QMenu>
#include <QPushButton>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

#include "ZelkAppCore/api/ReachabilityNotifying.h"
#include "ZelkAppCore/connection/AppStateManagerConstants.h"
#include "ZelkAppCore/servers/Server.h"
#include "ZelkVPN/mainwindow/menubar/MainActionsView.h"

namespace zelk::app {

class SidebarController;
class SidebarDataProvider;
class ZelkAuthService;

/// The gear menu of the tray's panel: preferences, the main window and quit.
class MenuBarPopoverSettingsMenu : public QMenu {
public:
    /// What the items do; `applicationActions()` gives the real ones.
    struct Actions {
        std::function<void()> showPreferences;
        std::function<void()> showMainWindow;
        std::function<void()> quit;
    };
    static Actions applicationActions();

    explicit MenuBarPopoverSettingsMenu(QWidget* parent = nullptr);
    MenuBarPopoverSettingsMenu(Actions actions, QWidget* parent);

    void showPreferences();
    void showMainWindow();

private:
    Actions actions_;
};

/// The tray panel's content, 250 by 640: the main actions on top, a separator
/// line, and a sidebar with its bottom bar, whose gear opens the settings menu.
class MenuBarPopoverViewController : public QWidget {
public:
    static constexpr int contentWidth = 250;
    static constexpr int contentHeight = 640;
    /// Where the gear menu opens, left of the gear button.
    static constexpr int settingsMenuOffset = -55;

    MenuBarPopoverViewController(std::shared_ptr<SidebarDataProvider> sidebarDataProvider,
                                 std::function<void(MainActionsView::Interaction, QRect)> interactionHandler,
                                 std::shared_ptr<ZelkAuthService> authService, QWidget* parent = nullptr);
    /// With the network observation and the updater's services given.
    MenuBarPopoverViewController(std::shared_ptr<SidebarDataProvider> sidebarDataProvider,
                                 std::function<void(MainActionsView::Interaction, QRect)> interactionHandler,
                                 std::shared_ptr<ZelkAuthService> authService,
                                 core::ReachabilityNotifying::Ptr networkObserver,
                                 MainActionsViewUpdater::Services services, QWidget* parent = nullptr);
    ~MenuBarPopoverViewController() override;

    MainActionsView* mainActionsView() const { return mainActionsView_; }
    MainActionsViewUpdater& mainActionsViewStateUpdater() { return *mainActionsViewStateUpdater_; }
    SidebarController* sideBarController() const { return sideBarController_; }
    QWidget* mainActionsPlaceholder() const { return mainActionsPlaceholder_; }
    QWidget* borderView() const { return borderView_; }
    QWidget* tableViewContainer() const { return tableViewContainer_; }

    /// Fits the main actions' placeholder to the height the view needs now.
    void updateViewConstraints();
    /// Update, secondary button, height: the refresh after a state or sign-in change.
    void refreshMainActions(const core::AppStateManagerConstants::AppState& state,
                            const std::optional<core::Server>& server);

    /// Makes the gear menu; a new one on every press. Tests replace it.
    std::function<QMenu*(QWidget* parent)> makeSettingsMenu;
    /// Pops a new settings menu up beside the gear button.
    void showSettingsMenu(QPushButton* gearButton);

private:
    MenuBarPopoverViewController(std::shared_ptr<SidebarDataProvider> sidebarDataProvider,
                                 std::function<void(MainActionsView::Interaction, QRect)> interactionHandler,
                                 std::unique_ptr<MainActionsViewUpdater> updater, QWidget* parent);

    std::shared_ptr<SidebarDataProvider> sidebarDataProvider_;
    std::unique_ptr<MainActionsViewUpdater> mainActionsViewStateUpdater_;
    MainActionsView* mainActionsView_;
    QWidget* mainActionsPlaceholder_;
    QWidget* borderView_;
    QWidget* tableViewContainer_;
    SidebarController* sideBarController_;
};

}  // namespace zelk::app
