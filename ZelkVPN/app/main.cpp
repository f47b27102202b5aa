#include <fontconfig/fontconfig.h>
#include <malloc.h>

#include <QBuffer>
#include <QDBusConnection>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImageReader>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "ZelkVPN/app/AppCoordinator.h"
#include "ZelkVPN/app/AppDelegate.h"
#include "ZelkVPN/app/ZelkApplication.h"
#include "ZelkVPN/base/AppBundle.h"
#include "ZelkVPN/base/AppIdentifiers.h"
#include "ZelkVPN/base/AppLogger.h"
#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/base/SharedServices.h"
#include "ZelkVPN/mainwindow/dockmenu/DockMenu.h"
#include "ZelkVPN/uikit/ViewHelpers.h"
#include "platform/bundle/Bundle.h"
#include "platform/desktop/ApplicationInstance.h"
#include "platform/dispatch/qt/MainQueuePump.h"
#include "platform/http/Session.h"
#include "platform/keychain/Keychain.h"
#include "platform/objectstore/ObjectStore.h"
#include "platform/objectstore/Schema.h"
#include "platform/process/StartUpHeap.h"

int main(int argc, char* argv[]) {
    using namespace zelk;
    // A desktop application, not a server: two heaps serve its threads, where
    // one per thread kept each one's freed memory apart.
    ::mallopt(M_ARENA_MAX, 2);
    // The main thread's heap grows by about 3 MB before the window shows: grown at
    // once here, its pages are filled on a thread of their own.
    const std::jthread heapPages(platform::StartUpHeap::populate, platform::StartUpHeap::grow(4 << 20));
    // The requests of the start are sent once the window has drawn its first frame:
    // loading the network library beside the window's construction slows that down.
    platform::holdNetworkStart(std::chrono::seconds(2));
    platform::Bundle::setMain(app::makeApplicationBundle());
    // Beside the window system's connection, one after the other on a thread of their
    // own (side by side they slow each other and the main thread down): the store's
    // libraries and the description of its tables, then fontconfig's configuration (its
    // files parsed and its caches mapped, about 10 ms), which the first text laid out
    // would otherwise wait for; last the table of the window's texts, read from its file.
    std::jthread startUpLibraries([] {
        platform::ObjectStore::initializeLibraries();
        platform::ObjectSchemaRegistry::schema();
        FcInit();
        app::LocalizedStringTable::main();
    });

    // The keychain that keeps the user's secrets is chosen on a thread of its own: the
    // Secret Service may take a few round trips to ask. The store's key, read on the way
    // to the window, waits for it.
    const std::jthread keychainChoice([] { platform::defaultKeychainBackend(); });

    app::ZelkApplication application(argc, argv);
    app::ZelkApplication::setApplicationName(QString::fromStdString(app::applicationName));
    app::ZelkApplication::setApplicationVersion(
        QString::fromStdString(platform::Bundle::main()->shortVersion().value_or(std::string())));
    app::ZelkApplication::setDesktopFileName(QString::fromStdString(app::applicationBundleIdentifier));
    platform::MainQueuePump pump;

    // The application takes no options: every argument is a link to open.
    const std::vector<std::string> urls(argv + 1, argv + argc);

    // Made once this process is the running instance; lives as long as the process.
    static app::AppDelegate* delegate = nullptr;
    platform::ApplicationInstance instance(
        app::applicationBundleIdentifier,
        {[] {
             const auto windows = app::ZelkApplication::topLevelWidgets();
             delegate->applicationShouldHandleReopen(std::any_of(
                 windows.begin(), windows.end(), [](const QWidget* window) { return window->isVisible(); }));
         },
         [](std::vector<std::string> links) { delegate->applicationOpenURLs(links); },
         [](const std::string& action) {
             app::DesktopActions::activate(action, [] {
                 return app::DockMenu::make(app::SharedServices::shared(),
                                            delegate->appCoordinator().autoConnectAdjuster());
             });
         }});
    const auto claim = instance.claim(urls);
    switch (claim.role) {
        case platform::ApplicationInstance::Role::secondary:
            if (!claim.message.empty()) app::applicationLogger()->error(claim.message);
            // The application object goes before the threads above are joined, and its fonts'
            // clean-up must not meet fontconfig half set up: the set-up ends first.
            startUpLibraries.join();
            return 0;
        case platform::ApplicationInstance::Role::unguarded: app::applicationLogger()->error(claim.message); break;
        case platform::ApplicationInstance::Role::primary:
            if (!claim.message.empty()) app::applicationLogger()->info(claim.message);
            break;
    }

    // Set up on a thread of their own while the services start, rather than on the
    // way to the window: the connection to the system bus, the font database
    // (fontconfig's configuration and the fonts it lists), the image-format plugins
    // and the first drawing of a vector image (the SVG reader and the raster painter;
    // the sidebar's help icon, drawn again on the way to the window). A first line laid
    // out in the application's font settles the fonts it falls back to: fontconfig sorts
    // every installed font for that, once per process, and the window's fonts reuse it.
    const std::jthread warmUp([] {
        QDBusConnection::systemBus();
        QFontDatabase::families();
        QFontMetrics(QGuiApplication::font()).horizontalAdvance(QStringLiteral("x"));
        QBuffer nothing;
        nothing.open(QIODevice::ReadOnly);
        QImageReader::imageFormat(&nothing);  // asks every plugin whether it reads this
        app::imageNamed("contextHelp", QSize(16, 16));
    });
    delegate = new app::AppDelegate();
    application.setDelegate(delegate);
    delegate->applicationOpenURLs(urls);
    delegate->applicationDidFinishLaunching();
    delegate->appCoordinator().window().afterFirstFrame(platform::releaseNetworkStart);

    // Start-up reads and drops far more than the running application keeps (the
    // stored servers, the window's first layout): once it has settled, the heap
    // gives the pages it no longer uses back to the system.
    QTimer::singleShot(std::chrono::seconds(3), [] { platform::StartUpHeap::settle(); });

    const int status = app::ZelkApplication::exec();
    // Queue threads, the helper connection's handlers and requests in flight may
    // still run: the process ends without destroying statics under them. Settings
    // are written as they change and the store's commits are on disk; the log
    // drains on the way out.
    std::fflush(nullptr);
    std::quick_exit(status);
}
