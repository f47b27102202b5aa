#include "ZelkVPN/mainwindow/window/AppWindow.h"

#include <QGuiApplication>
#include <QScreen>
#include <QToolBar>

#include "ZelkVPN/base/DefaultsKeys.h"

namespace zelk::app {

namespace {
/// A toolbar without items, for windows made without a toolbar maker.
class BareToolbarFactory final : public ZelkToolbarProviding {
public:
    QToolBar* makeToolbar(QMainWindow* parentWindow) override {
        auto* toolbar = new QToolBar(parentWindow);
        toolbar->setObjectName("mainToolbar");
        toolbar->setMovable(false);
        toolbar->setFloatable(false);
        toolbar->setMinimumHeight(52);
        toolbar->setStyleSheet(AppWindow::toolbarStyleSheet());
        return toolbar;
    }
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
        move(area.center() - QPoint(size.width() / 2, size.height() / 2));
    }
    show();
    raise();
    activateWindow();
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
