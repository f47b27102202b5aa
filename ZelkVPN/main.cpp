/*
 * Starts the application: sets up the process-wide objects, connects the server updates to the VPN
 * state, shows the window and runs the event loop until the application quits.
 */
#include <QApplication>
#include <QMessageBox>
#include <QWidget>

#include "ZelkVPN/shell/AppBundle.h"
#include "ZelkVPN/shell/AppContainer.h"
#include "ZelkVPN/shell/AppLogger.h"
#include "ZelkVPN/shell/AppWindow.h"
#include "ZelkVPN/shell/DefaultsKeys.h"
#include "ZelkVPN/shell/RemoteConfigHelper.h"
#include "ZelkVPN/shell/SystemInformation.h"
#include "platform/dispatch/qt/MainQueuePump.h"

int main(int argc, char* argv[]) {
    using namespace zelk;
    // Comes first, since code that takes its identifier from the main bundle, such as the
    // launcher's autostart entry name, would get an empty one without it.
    platform::Bundle::setMain(app::makeApplicationBundle());

    QApplication application(argc, argv);
    QApplication::setApplicationName(app::applicationName);
    QApplication::setDesktopFileName(app::applicationBundleIdentifier);
    // Declared after the application object, so it is destroyed before it.
    platform::MainQueuePump pump;

    const auto* container = new app::AppContainer();  // never released: it lives as long as the process
    auto& services = app::SharedServices::shared();
    const auto& serversUpdateService = services.serversUpdateService();
    // Registered before the update starts, so that the service is already listening to the VPN
    // state while it works.
    services.vpnManager()->stateNotifier()->register_(serversUpdateService);
    serversUpdateService->startAddPreloadedServers();
    services.appLogger()->info("Application was launched");

    app::AppWindow window;
    auto* content = new QWidget;
    content->setObjectName("mainContent");
    window.configure(content);
    if (window.isHidden()) {
        // The menu-bar icon comes with the main window's screens; until then
        // the window is the only way in.
        app::applicationLogger()->info("No menu-bar icon yet: showing the main window");
        window.present();
    }
    if (const auto& storeError = container->storeError()) {
        auto* alert =
            new QMessageBox(QMessageBox::Critical, QString::fromStdString(app::applicationName),
                            QString::fromStdString(*storeError + ". You are signed out."), QMessageBox::Ok, &window);
        // The alert deletes itself when closed. open() returns at once, unlike exec(), so start-up
        // goes on to the main event loop.
        alert->setAttribute(Qt::WA_DeleteOnClose);
        alert->open();
    }

    return QApplication::exec();
}
