#include <QApplication>
#include <QWidget>

#include "ZelkVPN/shell/AppBundle.h"
#include "ZelkVPN/shell/AppLogger.h"
#include "ZelkVPN/shell/AppWindow.h"
#include "ZelkVPN/shell/DefaultsKeys.h"
#include "ZelkVPN/shell/RemoteConfigHelper.h"
#include "ZelkVPN/shell/SystemInformation.h"
#include "platform/dispatch/qt/MainQueuePump.h"

int main(int argc, char* argv[]) {
    using namespace zelk;
    platform::Bundle::setMain(app::makeApplicationBundle());

    QApplication application(argc, argv);
    QApplication::setApplicationName(app::applicationName);
    QApplication::setDesktopFileName(app::applicationBundleIdentifier);
    platform::MainQueuePump pump;

    app::DefaultsKeys::registerDefaults();
    app::applicationLogger()->info(app::systemReport());
    app::configureRemoteConfigClient();
    const auto remoteConfig = app::RemoteConfigHelper::make();
    remoteConfig->fetchRemoteConfig();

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

    return QApplication::exec();
}
