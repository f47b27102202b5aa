/*
 * Sets up the main window, shows or hides it by the stored icon setting, and can hold work back
 * until the first frame is drawn. configure sizes the window first, then adds the toolbar and
 * content, and presents it last, since centring depends on the size. afterFirstFrame either queues
 * the work at once or leaves it to a watcher that belongs to the native window.
 */
#include "ZelkVPN/mainwindow/window/AppWindow.h"

#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>
#include <QToolBar>
#include <QWindow>

#include "ZelkVPN/base/DefaultsKeys.h"

namespace zelk::app {

namespace {
/// A toolbar without items, for windows made without a toolbar maker.
class BareToolbarFactory final : public ZelkToolbarProviding {
public:
    QToolBar* makeToolbar(QMainWindow* parentWindow) override {
        auto* toolbar = new QToolBar(parentWindow);
        // The name must match the "QToolBar#mainToolbar" selector in toolbarStyleSheet, or the
        // style would not apply.
        toolbar->setObjectName("mainToolbar");
        toolbar->setMovable(false);
        toolbar->setFloatable(false);
        toolbar->setMinimumHeight(52);
        toolbar->setStyleSheet(AppWindow::toolbarStyleSheet());
        return toolbar;
    }
};

/// Runs its work once: at the first exposure of the window it watches, after
/// the drawing that exposure brings, or when its bound has passed.
class FirstFrameWatch final : public QObject {
public:
    // As a child of the window, the watch is destroyed with it. Its timers use the watch as
    // context, so they are dropped too and the work never runs.
    FirstFrameWatch(QWindow* window, std::function<void()> work, std::chrono::milliseconds bound)
        : QObject(window), work_(std::move(work)) {
        window->installEventFilter(this);
        QTimer::singleShot(bound, this, [this] { run(); });
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        // An expose event also arrives when a window stops being exposed, hence the second test.
        if (event->type() == QEvent::Expose && static_cast<QWindow*>(watched)->isExposed()) {
            // The exposure is drawn while this event is handled: the work comes after it.
            QTimer::singleShot(0, this, [this] { run(); });
        }
        // Returning false passes the event on, so the window still gets to draw.
        return false;
    }

private:
    void run() {
        // Repeated exposures and the bound can each call this; the emptied work_ turns every call
        // after the first into a no-op.
        if (!work_) return;
        // The work moves to a local so that it survives if the watch is deleted while it runs, for
        // example from a nested event loop. work_ is then cleared explicitly, because a moved-from
        // std::function need not be empty.
        const auto work = std::move(work_);
        work_ = nullptr;
        deleteLater();
        work();
    }

    std::function<void()> work_;
};
}  // namespace

AppWindow::AppWindow(Qt::WindowFlags flags, ZelkToolbarProviding::Ptr toolbarFactory)
    : QMainWindow(nullptr, flags | Qt::Window),
      toolbarFactory_(toolbarFactory ? std::move(toolbarFactory) : std::make_shared<BareToolbarFactory>()) {
    setObjectName("mainWindow");
}

void AppWindow::configure(QWidget* contentViewController) {
    setUpWindow();
    if (QToolBar* toolbar = toolbarFactory_->makeToolbar(this)) addToolBar(Qt::TopToolBarArea, toolbar);
    setCentralWidget(contentViewController);

    const auto appIcon = DefaultsKeys::userDefaults()->integer(DefaultsKeys::appIcon().keyPath);
    // Any stored value other than menuBar leads to the normal, visible window.
    if (appIcon == static_cast<std::int64_t>(DefaultsKeys::AppIconButton::menuBar)) {
        setActivationPolicy(ActivationPolicy::accessory);
        hide();
    } else {
        setActivationPolicy(ActivationPolicy::regular);
        present();
    }
}

QString AppWindow::toolbarStyleSheet() {
    return QStringLiteral(
        "QToolBar#mainToolbar { background: white; border: none;"
        " border-bottom: 1px solid rgba(51, 59, 64, 26); }");
}

void AppWindow::present() {
    if (QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        const QSize size = this->size().expandedTo(minimumSize());
        // For a 1920 by 1080 area at the origin, QRect's centre is (959, 539), so an 870 by 560
        // window goes to (524, 259).
        move(area.center() - QPoint(size.width() / 2, size.height() / 2));
    }
    show();
    raise();
    activateWindow();
}

void AppWindow::afterFirstFrame(std::function<void()> work, std::chrono::milliseconds bound) {
    QWindow* const window = windowHandle();
    // Even when there is nothing to wait for, the work is queued rather than called, so it never
    // runs inside the caller.
    if (!isVisible() || !window || window->isExposed()) {
        QTimer::singleShot(0, this, std::move(work));
        return;
    }
    new FirstFrameWatch(window, std::move(work), bound);
}

void AppWindow::setUpWindow() {
    // The window manager draws the title bar; the title names the window on the taskbar.
    setWindowTitle("ZelkVPN");
    setUnifiedTitleAndToolBarOnMac(false);
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, Qt::white);
    setPalette(palette);
    setMinimumSize(minimumWidth, minimumHeight);
    resize(minimumWidth, 560);
}

}  // namespace zelk::app
