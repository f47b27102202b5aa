// Opens through the router, one at a time under a window manager, the windows that draw
// their own heading: the preferences, the data-collection consent, the presets
// introduction and the sign-in pop-up. Reads each title back from the X server, as the
// title bar and the taskbar show it, and saves each window with its frame:
//   zelkvpn-window-titles-gallery OUTPUT-DIRECTORY
// Exits 1 when a window did not show, has no title bar or its title is not its own.
#include <QApplication>
#include <QDir>
#include <QProcess>
#include <QWindow>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "ZelkVPN/analytics/Analytics.h"
#include "ZelkVPN/app/Router.h"
#include "ZelkVPN/base/DefaultsKeys.h"
#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/preferences/PreferencesController.h"
#include "ZelkVPN/tests/GallerySupport.h"
#include "ZelkVPN/tests/StoreGallerySupport.h"
#include "ZelkVPN/uikit/ChildWindow.h"

using namespace zelk;
using namespace zelk::app;

namespace {

/// The window's name as the X server holds it for the desktop (_NET_WM_NAME), read by
/// another program; empty when it has none.
QString nameOnTheServer(const QWidget& window) {
    QProcess xprop;
    xprop.start(QStringLiteral("xprop"),
                {QStringLiteral("-id"), QString::number(window.winId()), QStringLiteral("_NET_WM_NAME")});
    if (!xprop.waitForFinished(10000)) return {};
    // _NET_WM_NAME(UTF8_STRING) = "Preferences"
    const QString line = QString::fromUtf8(xprop.readAllStandardOutput()).trimmed();
    const auto first = line.indexOf(QLatin1Char('"'));
    const auto last = line.lastIndexOf(QLatin1Char('"'));
    return first >= 0 && last > first ? line.mid(first + 1, last - first - 1) : QString();
}

}  // namespace

int main(int argc, char** argv) {
    const auto output = gallery::outputDirectory(argc, argv);
    if (!output) return 2;
    gallery::AppGallery setUp(argc, argv, "zelk-window-titles");
    DefaultsKeys::registerDefaults();
    const auto registry = std::make_shared<ChildWindowRegistry>();
    ChildWindowRegistry::setCurrent(registry);
    Router::setServices({.appStateManager = [] { return core::AppStateManager::Ptr(); },
                         .dbHelper = [] { return core::DBHelper::Ptr(); },
                         .eventHandlers = [] { return std::vector<AnalyticsTrackable::Ptr>{}; },
                         .mainWindow = []() -> QWidget* { return nullptr; }});
    PreferencesPaneServices::setStandard(PreferencesPaneServices{});

    struct Case {
        const char* file;
        Router::Route route;
        std::string title;
    };
    const std::vector<Case> cases{
        {"preferences", Router::Route::preferences(), strings::preferencesTitle()},
        {"privacy-consent", Router::Route::privacyDataConsent(), strings::appDataCollectionTitle()},
        {"presets-introduction", Router::Route::presetsIntro(), strings::presetsIntroTitle()},
        {"sign-in", Router::Route::zelkAuth(), strings::zelkAuthPopUpTitle()},
    };
    bool ok = true;
    for (const auto& c : cases) {
        Router::open(c.route);
        std::shared_ptr<ChildWindow> window;
        // Shown, and framed by the window manager: its frame reaches above the content.
        gallery::settleUntil(
            [&] {
                const auto& open = registry->currentChildWindows();
                window = open.empty() ? nullptr : open.back();
                return window && window->windowHandle() && window->windowHandle()->isExposed() &&
                       window->frameGeometry().top() < window->geometry().top();
            },
            10000);
        gallery::settle(400);
        const bool framed = window && window->frameGeometry().top() < window->geometry().top();
        const QString name = window ? nameOnTheServer(*window) : QString();
        if (window) gallery::shoot(*window, *output, QString::fromLatin1(c.file));
        const bool titled = name == QString::fromStdString(c.title);
        ok &= framed && titled;
        std::printf("%s %s: title \"%s\"%s\n", framed && titled ? "ok" : "FAILED", c.file, qPrintable(name),
                    framed ? "" : ", no title bar");
        if (window) window->close();
        gallery::settle(200);
    }
    ChildWindowRegistry::setCurrent(nullptr);
    return ok ? 0 : 1;
}
