/*
 * Keeps a tray icon in step with the connection state and opens a frameless panel from it. A click
 * reaches togglePopover, which builds the window on first use, places it at the pointer and starts
 * the event monitor; hiding the window stops the monitor through onHide. Notifications show or
 * hide the icon, and sign-in changes refresh the panel's main actions. The context menu is filled
 * before the first icon takes it and again each time it opens. The panel's content is borrowed: it
 * moves into the window on first use and is taken out on destruction.
 */
#include "ZelkVPN/mainwindow/menubar/MenuBarHelper.h"

#include <algorithm>

#include <QCursor>
#include <QGuiApplication>
#include <QPainter>
#include <QScreen>
#include <QVBoxLayout>

#include "ZelkVPN/base/AppIdentifiers.h"
#include "ZelkVPN/base/DefaultsKeys.h"
#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/base/Routes.h"
#include "ZelkVPN/mainwindow/menubar/MenuBarPopoverViewController.h"
#include "ZelkVPN/uikit/Palette.h"
#include "ZelkVPN/uikit/ViewHelpers.h"
#include "platform/dispatch/DispatchQueue.h"

namespace zelk::app {

using State = core::AppStateManagerConstants::AppState;

namespace {

std::int64_t appIconSetting() { return DefaultsKeys::userDefaults()->integer(DefaultsKeys::appIcon().keyPath); }

}  // namespace

MenuBarPopoverView::MenuBarPopoverView(QWidget* content) : QWidget(nullptr, Qt::Popup | Qt::FramelessWindowHint) {
    setObjectName("menuBarPopover");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(1, 1, 1, 1);
    layout->setSpacing(0);
    layout->addWidget(content);
    // A layout gives no room to a hidden child, so the content must be shown before the size is
    // taken. With content of 250 by 640 and the one-pixel margins the window becomes 252 by 642.
    content->show();
    setFixedSize(layout->sizeHint());
}

void MenuBarPopoverView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), AppColor::sidebarBackground());
    painter.setPen(AppColor::popoverSeparator());
    // A one-pixel pen paints one pixel beyond the rectangle's width and height, so without the -1
    // the right and bottom edges would fall outside the window.
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
}

void MenuBarPopoverView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    if (onHide) onHide();
}

MenuBarHelper::MenuBarHelper(MenuBarPopoverViewController* popoverContent, core::AppStateManager::Ptr appStateManager,
                             std::shared_ptr<ZelkAuthService> authService, Options options)
    : popoverContentViewController_(popoverContent),
      appStateManager_(std::move(appStateManager)),
      authService_(std::move(authService)),
      options_(std::move(options)),
      contextMenu_(std::make_unique<QMenu>()) {
    if (!options_.eventHandlers) options_.eventHandlers = [] { return routeServices().eventHandlers(); };
    if (!options_.showMainWindow || !options_.quit) {
        auto actions = MenuBarPopoverSettingsMenu::applicationActions();
        if (!options_.showMainWindow) options_.showMainWindow = actions.showMainWindow;
        if (!options_.quit) options_.quit = actions.quit;
    }
    if (!options_.notificationCenter) options_.notificationCenter = platform::NotificationCenter::defaultCenter();
    contextMenu_->setObjectName("statusItemMenu");
    QObject::connect(contextMenu_.get(), &QMenu::aboutToShow, this, [this] { rebuildContextMenu(); });
    rebuildContextMenu();

    // The panel's opening is queued in there, not called, because togglePopover uses the monitor
    // that is made only below.
    setupStatusItem();

    // The callbacks below hold a guarded pointer, so one that arrives after this object is gone
    // does nothing.
    QPointer<MenuBarHelper> self(this);
    eventMonitor_ = std::make_unique<EventMonitor>(EventMonitor::leftMouseDown | EventMonitor::rightMouseDown,
                                                   EventMonitor::EventType::global, [self](QEvent*) {
                                                       if (self) self->closePopoverOnOutsideClick();
                                                   });

    for (const auto& name : {NotificationNames::showMenuBarIcon(), NotificationNames::hideMenuBarIcon()}) {
        observations_.push_back(
            options_.notificationCenter->addObserver(name, nullptr, [self](const platform::Notification& notification) {
                if (self) self->handleMenuBarIconStateChange(QString::fromStdString(notification.name));
            }));
    }
    if (authService_) {
        // This pointer shares the count of lifetime_ but points at this object, so it never
        // deletes the helper; resetting lifetime_ makes the service's weak reference expire.
        authService_->stateDelegates().add(
            std::shared_ptr<ZelkAuthStateDelegate>(lifetime_, static_cast<ZelkAuthStateDelegate*>(this)));
    }
}

MenuBarHelper::~MenuBarHelper() {
    lifetime_.reset();
    observations_.clear();
    if (popover_) {
        // A hide during teardown must not call back into a helper that is being destroyed.
        popover_->onHide = nullptr;
        // The content belongs to its creator: out of the window before the window goes.
        if (popoverContentViewController_) popoverContentViewController_->setParent(nullptr);
    }
    // As a child the icon would go only after the members, yet it refers to contextMenu_, so it is
    // deleted while the menu still exists.
    delete statusBarItem_.data();
}

void MenuBarHelper::setupStatusItem() {
    if (appIconSetting() == static_cast<std::int64_t>(DefaultsKeys::AppIconButton::dock)) return;
    // A new item replaces the earlier one.
    delete statusBarItem_.data();
    auto* item = new QSystemTrayIcon(this);
    item->setObjectName("statusBarItem");
    item->setToolTip(QStringLiteral("ZelkVPN"));
    item->setContextMenu(contextMenu_.get());
    QObject::connect(item, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger) togglePopover();
    });
    statusBarItem_ = item;
    // Comes after the assignment, since updateStatusIcon returns early without an item, and before
    // show, so the icon has an image when it appears.
    updateStatusIcon(appStateManager_ ? appStateManager_->appState() : State(State::Case::disconnected));
    item->show();

    QPointer<MenuBarHelper> self(this);
    platform::DispatchQueue::main()->async([self] {
        if (!self) return;
        // Without a tray there is no icon to open the panel under: the main window shows instead.
        if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
        // The taskbar-only setting returned at the top, so a value other than `both` means the
        // tray icon stands alone and the panel opens by itself.
        if (appIconSetting() != static_cast<std::int64_t>(DefaultsKeys::AppIconButton::both)) self->togglePopover();
    });
}

void MenuBarHelper::updateStatusIcon(const State& state) {
    if (!statusBarItem_) return;
    // Every state but connected, those in between included, shows the disconnected image.
    statusImageName_ = state.stateCase() == State::Case::connected ? connectedImageName : disconnectedImageName;
    QIcon icon;
    for (const int size : {16, 22, 32, 48}) {
        icon.addPixmap(QPixmap::fromImage(imageNamed(statusImageName_.toStdString(), QSize(size, size), 1.0)));
    }
    statusBarItem_->setIcon(icon);
}

QWidget* MenuBarHelper::popover() {
    if (!popover_) {
        popover_ = std::make_unique<MenuBarPopoverView>(popoverContentViewController_);
        // The system closes a pop-up on a click outside it: the monitor stops with it.
        popover_->onHide = [this] { eventMonitor_->stop(); };
    }
    return popover_.get();
}

void MenuBarHelper::togglePopover() {
    if (!statusBarItem_) return;
    if (isPopoverShown()) {
        closePopover();
        return;
    }
    QWidget* window = popover();
    // The tray reports no geometry of its own: the panel opens at the pointer,
    // inside the screen's available area.
    const QPoint pointer = QCursor::pos();
    // No screen is found when the pointer lies outside all of them; the primary one is used then.
    QScreen* screen = QGuiApplication::screenAt(pointer);
    if (!screen) screen = QGuiApplication::primaryScreen();
    QRect frame(pointer, window->size());
    if (screen) {
        const QRect available = screen->availableGeometry();
        // QRect's right edge is its last pixel, hence the + 1: on a screen from 0 to 1919 a panel
        // 252 wide can start at 1668 at most, so a pointer at 1900 gives 1668. The inner max keeps
        // clamp's bounds in order when the panel is larger than the screen, which then pins it to
        // the left or top edge.
        frame.moveLeft(std::clamp(frame.left(), available.left(),
                                  std::max(available.left(), available.right() - frame.width() + 1)));
        frame.moveTop(std::clamp(frame.top(), available.top(),
                                 std::max(available.top(), available.bottom() - frame.height() + 1)));
    }
    window->move(frame.topLeft());
    window->show();
    eventMonitor_->start();
    track(options_.eventHandlers(), TrackingEvent::screenView(AnalyticsScreen::menuBar));
}

void MenuBarHelper::closePopover() {
    if (popover_) popover_->hide();
    // Hiding a visible window has already stopped the monitor through onHide; this call also
    // covers a window that was never made or is hidden.
    eventMonitor_->stop();
}

void MenuBarHelper::closePopoverOnOutsideClick() {
    if (isPopoverShown()) closePopover();
}

void MenuBarHelper::handleMenuBarIconStateChange(const QString& name) {
    if (name == QString::fromStdString(NotificationNames::showMenuBarIcon())) {
        // Showing makes a new icon and reads the setting again, while hiding keeps the object.
        // Other names are ignored.
        setupStatusItem();
    } else if (name == QString::fromStdString(NotificationNames::hideMenuBarIcon())) {
        if (statusBarItem_) statusBarItem_->hide();
    }
}

void MenuBarHelper::authStateDidChange(bool /*isInProgress*/) { refreshMainActions(); }

void MenuBarHelper::refreshMainActions() {
    if (!popoverContentViewController_ || !appStateManager_) return;
    popoverContentViewController_->refreshMainActions(appStateManager_->appState(), appStateManager_->intendedServer());
}

void MenuBarHelper::rebuildContextMenu() {
    // Cleared before the old dock and help menus are replaced, as it still lists their actions.
    contextMenu_->clear();
    dockMenu_.reset(options_.makeDockMenu ? options_.makeDockMenu() : nullptr);
    if (dockMenu_) {
        // The actions stay owned by dockMenu_, which therefore has to live as long as the context
        // menu shows them. The same holds for helpMenu_, since addMenu takes no ownership.
        contextMenu_->addActions(dockMenu_->actions());
        if (!dockMenu_->actions().isEmpty()) contextMenu_->addSeparator();
    }
    helpMenu_.reset(options_.makeHelpMenu ? options_.makeHelpMenu() : nullptr);
    if (helpMenu_) {
        helpMenu_->setTitle(QString::fromStdString(localizedString("help")));
        contextMenu_->addMenu(helpMenu_.get());
    }
    contextMenu_->addAction(QString::fromStdString(localizedString("showMainWindow")), this, [this] {
        if (options_.showMainWindow) options_.showMainWindow();
    });
    contextMenu_->addAction(QString::fromStdString(withApplicationName(localizedString("quitZelkVPNLocalizedText"))),
                            this, [this] {
                                if (options_.quit) options_.quit();
                            });
}

}  // namespace zelk::app
