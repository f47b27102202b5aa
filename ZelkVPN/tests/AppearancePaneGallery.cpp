// Shows the preferences window on its appearance tab, with the pane in its frame,
// once with nothing stored (both) and once with taskbar only, and saves each as a PNG:
//   zelkvpn-appearance-pane-gallery OUTPUT-DIRECTORY
// Exits 1 when the window did not show, a row's title is not drawn, the wrong
// radio button is drawn on or a separator row draws no line.
#include <QApplication>
#include <QDir>
#include <QImage>
#include <QWindow>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "ZelkVPN/analytics/Analytics.h"
#include "ZelkVPN/app/Router.h"
#include "ZelkVPN/base/AppBundle.h"
#include "ZelkVPN/base/DefaultsKeys.h"
#include "ZelkVPN/preferences/PreferencesAppearanceController.h"
#include "ZelkVPN/preferences/PreferencesController.h"
#include "ZelkVPN/tests/GallerySupport.h"
#include "ZelkVPN/tests/StoreGallerySupport.h"
#include "ZelkVPN/uikit/Cells.h"
#include "ZelkVPN/uikit/Palette.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/dispatch/qt/MainQueuePump.h"
#include "tests/support/ScreenInk.h"
#include "tests/support/TestSupport.h"

using namespace zelk;
using namespace zelk::app;

namespace {

/// Saves the window; true when it is on screen, every radio row draws its title and
/// exactly the row of `selected` is on.
bool save(QWidget& window, const QDir& directory, const QString& name, int selected) {
    const bool exposed = window.windowHandle() && window.windowHandle()->isExposed();
    const QImage image = window.grab().toImage();
    image.save(directory.filePath(name + ".png"));
    int rows = 0;
    int titlesDrawn = 0;
    int on = -1;
    int onCount = 0;
    for (auto* cell : testsupport::widgetsOfType<RadioCell>(&window)) {
        if (!cell->isVisible()) continue;
        ++rows;
        if (testsupport::darkPixelsIn(image, testsupport::areaIn(&window, cell->titleLabel, image)) > 20) {
            ++titlesDrawn;
        }
        if (cell->radioButton->state() == ControlState::on) {
            on = cell->radioButton->tag;
            ++onCount;
        }
    }
    // The separators' line is pale: look for its exact colour across the row.
    int linesDrawn = 0;
    for (auto* cell : testsupport::widgetsOfType<SeparatorCell>(&window)) {
        if (!cell->isVisible()) continue;
        const QRect area = testsupport::areaIn(&window, cell, image);
        int pixels = 0;
        for (int x = area.left(); x <= area.right(); ++x) {
            pixels += image.pixelColor(x, area.top()) == ThemeColor::separatorGrey() ? 1 : 0;
        }
        if (pixels > area.width() / 2) ++linesDrawn;
    }
    const bool ok = exposed && rows == 3 && titlesDrawn == 3 && onCount == 1 && on == selected && linesDrawn == 2;
    std::printf("%s %s: %d rows, %d titles drawn, row %d on, %d separator lines\n", ok ? "ok" : "FAILED",
                qPrintable(name), rows, titlesDrawn, on, linesDrawn);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    const auto output = gallery::outputDirectory(argc, argv);
    if (!output) return 2;
    const QDir& directory = *output;
    gallery::AppGallery setUp(argc, argv, "zelk-appearance-gallery");
    const auto& defaults = setUp.defaults;
    DefaultsKeys::registerDefaults();
    Router::setServices({.eventHandlers = [] { return std::vector<AnalyticsTrackable::Ptr>{}; },
                         .mainWindow = []() -> QWidget* { return nullptr; }});

    bool ok = true;
    const auto show = [&](const QString& name, int selected) {
        PreferencesWindow window(
            Router::makePreferencesController(PreferencesToolbarItem{PreferencesToolbarItem::Tab::appearance}));
        gallery::whitePage(&window);
        window.show();
        gallery::settle(300);
        ok &= save(window, directory, name, selected);
    };
    show("appearance-pane", 2);
    defaults->set(std::int64_t{0}, DefaultsKeys::appIcon().keyPath);
    show("appearance-pane-dock-only", 0);
    return ok ? 0 : 1;
}
