/*
 * Passes activation and quit requests from Qt to the delegate; without a delegate, Qt's own
 * handling applies.
 */
#include "ZelkVPN/app/ZelkApplication.h"

#include <QEvent>

#include "ZelkVPN/app/AppDelegate.h"

namespace zelk::app {

ZelkApplication::ZelkApplication(int& argc, char** argv) : QApplication(argc, argv) {
    setQuitOnLastWindowClosed(false);
}

void ZelkApplication::setDelegate(AppDelegate* delegate) {
    delegate_ = delegate;
    // Each call adds a connection, so setting a delegate twice would report every activation
    // twice.
    QObject::connect(this, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (delegate_ && state == Qt::ApplicationActive) delegate_->applicationDidBecomeActive();
    });
}

AppDelegate* ZelkApplication::appDelegate() {
    auto* application = dynamic_cast<ZelkApplication*>(QCoreApplication::instance());
    return application ? application->delegate_ : nullptr;
}

bool ZelkApplication::event(QEvent* event) {
    // A refused quit is ignored and reported as handled, which keeps QApplication from ending the
    // event loop.
    if (event->type() == QEvent::Quit && delegate_ && !delegate_->willTerminate()) {
        event->ignore();
        delegate_->terminate();
        return true;
    }
    return QApplication::event(event);
}

}  // namespace zelk::app
