// Shows a small map window with a few country pins, one of them connected and
// one under the hover label, at the start level over Europe and zoomed out to the
// whole world, and saves each as a PNG:
//   zelkvpn-mapview-gallery OUTPUT-DIRECTORY
// The shipped tiles are used when the resources have them, else labelled tiles
// written for the run. Exits 1 when a window did not show, came out blank or
// lacks a pin or the label.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QWindow>

#include <cstdio>
#include <memory>
#include <set>

#include "ZelkVPN/base/AppBundle.h"
#include "ZelkVPN/mainwindow/map/MapView.h"
#include "ZelkVPN/tests/GallerySupport.h"
#include "ZelkVPN/tests/MapViewTileFixture.h"
#include "platform/bundle/Bundle.h"
#include "platform/dispatch/qt/MainQueuePump.h"

using namespace zelk::app;
using States = MapAnnotationView::States;

namespace {

struct GalleryDelegate final : MapViewDelegate {
    MapAnnotationView* viewFor(MapView& map, const MapPinPtr& pin) override {
        auto* view = map.dequeueReusableAnnotationView("PinPopup");
        if (!view) view = new MapAnnotationView(nullptr, "PinPopup");
        view->setAnnotation(pin);
        if (pin->selected) view->showSelected(States::connected);
        return view;
    }
};

/// Saves the window; false when it did not show, is blank, lacks the green
/// connected pin or the label, or is not drawn at the map's level.
bool save(MapView& map, const QDir& directory, const QString& name, const MapPinPtr& connected, bool withLabel) {
    const bool atLevel = map.displayedZoomLevel() == map.currentZoomLevel;
    const QImage image = map.window()->grab().toImage();
    std::set<QRgb> colours;
    for (int y = 0; y < image.height(); y += 3) {
        for (int x = 0; x < image.width(); x += 3) colours.insert(image.pixel(x, y));
    }
    const QPoint tip = map.mapTo(map.window(), map.convertToPoint(connected->coordinate).toPoint());
    const QColor pinBody(image.pixel(tip + QPoint(-5, -15)));
    const bool exposed = map.window()->windowHandle() && map.window()->windowHandle()->isExposed();
    const bool labelled = !withLabel || (map.pinLabel && map.pinLabel->isVisible());
    const bool ok =
        exposed && colours.size() > 20 && pinBody.green() > 140 && pinBody.blue() < 60 && labelled && atLevel;
    image.save(directory.filePath(name + ".png"));
    std::printf("%s %s: %dx%d at %.2f, %zu colours, connected pin %s, label %s\n", ok ? "ok" : "FAILED",
                qPrintable(name), image.width(), image.height(), map.displayedZoomLevel(), colours.size(),
                qPrintable(pinBody.name()), labelled ? "ok" : "missing");
    return ok;
}

MapPinPtr pin(const char* code, const char* name, double latitude, double longitude) {
    auto made = std::make_shared<MapPin>(zelk::core::Country{.name = name, .code = code});
    made->title = std::string(name);
    made->coordinate = {latitude, longitude};
    return made;
}

}  // namespace

int main(int argc, char** argv) {
    const auto output = gallery::outputDirectory(argc, argv);
    if (!output) return 2;
    const QDir& directory = *output;
    zelk::platform::Bundle::setMain(makeApplicationBundle());
    QApplication application(argc, argv);
    zelk::platform::MainQueuePump pump;

    QTemporaryDir fixture;
    std::filesystem::path tiles = MapView::shippedTileDirectory();
    const bool shipped = QFile::exists(QString::fromStdString((tiles / "4/8/5.png").string()));
    if (!shipped) {
        const std::filesystem::path root = fixture.path().toStdString();
        const auto colour = [](int, int x, int y) {
            return (x + y) % 2 ? QColor(0xC9, 0xDC, 0xE8) : QColor(0xD8, 0xE6, 0xEF);
        };
        for (int level = 3; level <= 5; ++level) zelk::app::testing::writeFixtureTiles(root, level, 256, colour, true);
        tiles = root / "mapTiles";
    }
    std::printf("tiles: %s\n", shipped ? "shipped" : "fixture");

    auto delegate = std::make_shared<GalleryDelegate>();
    MapView map;
    map.setObjectName("mapView");
    map.setDelegate(delegate);
    map.setTileDirectory(tiles);
    map.resize(900, 560);
    map.setWindowTitle("Map");
    const auto germany = pin("de", "Germany", 51.165691, 10.451526);
    const auto france = pin("fr", "France", 46.227638, 2.213749);
    map.setPins({germany, france, pin("gb", "United Kingdom", 53.178069, -1.933048),
                 pin("es", "Spain", 40.463667, -3.74922), pin("it", "Italy", 42.8, 12.5),
                 pin("pl", "Poland", 51.919438, 19.145136), pin("se", "Sweden", 60.128161, 18.643501),
                 pin("us", "United States", 38.0, -97.0), pin("br", "Brazil", -10.0, -52.0),
                 pin("jp", "Japan", 36.2, 138.25), pin("au", "Australia", -25.3, 133.8)});
    map.setSelectedPin("de");
    map.show();
    gallery::settle(200, [&] { return map.isAnimating(); });

    bool ok = true;
    map.setRegion(MapView::region({50.0, 10.0}, map.viewport()->size(), map.currentZoomLevel), false);
    gallery::settle(200, [&] { return map.isAnimating(); });
    map.view(france)->showPinLabel(map.view(france));
    ok &= save(map, directory, "map-europe-connected", germany, true);

    map.currentZoomLevel = 1.7;
    map.setRegion(MapView::region({20.0, 0.0}, map.viewport()->size(), map.currentZoomLevel), true);
    gallery::settle(200, [&] { return map.isAnimating(); });
    ok &= save(map, directory, "map-world-1.7", germany, false);
    return ok ? 0 : 1;
}
