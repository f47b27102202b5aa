#pragma once

#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

#include "ZelkAppCore/connection/AppStateManager.h"
#include "ZelkVPN/account/ZelkAuthService.h"
#include "ZelkVPN/analytics/Analytics.h"
#include "ZelkVPN/uikit/EventMonitor.h"
#include "platform/notifications/NotificationCenter.h"

namespace zelk::app {

class MenuBarPopoverViewController;

/// The frameless pop-up window that holds the tray panel, painted white with a thin frame.
class MenuBarPopoverView : public QWidget {
public:
    explicit MenuBarPopoverView(QWidget* content);
    /// Run when the window hides, whoever closed it (the system closes a pop-up on
    /// an outside click).
    std::function<void()> onHide;

protected:
    void paintEvent(QPaintEvent* event) override;
    void hideEvent(QHideEvent* event) override;
};

/// The application's tray icon: connected or not, shown or hidden as "appIcon"
/// says, opening the panel on a click and closing it when the application
/// loses the user's attention.
class MenuBarHelper : public QObject, public ZelkAuthStateDelegate {
public:
    static constexpr const char* connectedImageName = "statusBarConnectedBlack";
    static constexpr const char* disconnectedImageName = "statusBarDisconnectedBlack";

    struct Options {
        /// The tray menu's own items, made anew each time it opens; none: no items of its own.
        std::function<QMenu*()> makeDockMenu;
        /// The Help menu, offered as a submenu and made anew each time; none: no Help.
        std::function<QMenu*()> makeHelpMenu;
        std::function<void()> showMainWindow;
        std::function<void()> quit;
        /// Receivers of the screen hit; the application's by default.
        std::function<std::vector<AnalyticsTrackable::Ptr>()> eventHandlers;
        /// Where the icon notifications are posted; the default centre by default.
        platform::NotificationCenter::Ptr notificationCenter;
    };

    MenuBarHelper(MenuBarPopoverViewController* popoverContent, core::AppStateManager::Ptr appStateManager,
                  std::shared_ptr<ZelkAuthService> authService, Options options = {});
    ~MenuBarHelper() override;

    /// Shows a new tray icon unless "appIcon" says the taskbar only; in menu-bar-only
    /// mode the panel opens right after.
    void setupStatusItem();
    void updateStatusIcon(const core::AppStateManagerConstants::AppState& state);
    /// Opens the panel at the pointer, or closes it.
    void togglePopover();
    /// "MenuBarHelper.ShowMenuBarIcon" sets the icon up, "MenuBarHelper.HideMenuBarIcon" hides it.
    void handleMenuBarIconStateChange(const QString& name);
    /// The sign-in state changed: the panel's main actions follow.
    void authStateDidChange(bool isInProgress) override;
    void refreshMainActions();

    QSystemTrayIcon* statusBarItem() const { return statusBarItem_; }
    /// Whether a tray icon is shown now (never without a system tray).
    bool isStatusItemRegistered() const {
        return statusBarItem_ && statusBarItem_->isVisible() && QSystemTrayIcon::isSystemTrayAvailable();
    }
    /// The image the icon shows; empty before the first icon.
    const QString& statusImageName() const { return statusImageName_; }
    /// The panel's window, made on first use.
    QWidget* popover();
    bool isPopoverShown() const { return popover_ && popover_->isVisible(); }
    const EventMonitor& eventMonitor() const { return *eventMonitor_; }
    QMenu* contextMenu() const { return contextMenu_.get(); }

private:
    void closePopover();
    void closePopoverOnOutsideClick();
    void rebuildContextMenu();

    MenuBarPopoverViewController* popoverContentViewController_;
    core::AppStateManager::Ptr appStateManager_;
    std::shared_ptr<ZelkAuthService> authService_;
    Options options_;
    QPointer<QSystemTrayIcon> statusBarItem_;
    QString statusImageName_;
    std::unique_ptr<EventMonitor> eventMonitor_;
    std::unique_ptr<MenuBarPopoverView> popover_;
    std::unique_ptr<QMenu> contextMenu_;
    std::unique_ptr<QMenu> dockMenu_;
    std::unique_ptr<QMenu> helpMenu_;
    /// Held weakly by the sign-in service's delegates; ends with this object.
    std::shared_ptr<void> lifetime_ = std::make_shared<char>(0);
    std::vector<platform::NotificationObservation> observations_;
};

}  // namespace zelk::app
