#pragma once

#include <QCache>
#include <QGraphicsView>
#include <QImage>
#include <QPointer>
#include <QSize>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ZelkVPN/mainwindow/map/MapPin.h"
#include "ZelkVPN/mainwindow/map/MapTypes.h"

class QVariantAnimation;

namespace zelk::app {

class MapView;

/// The map's owner: makes the views of the pins and hears where the map went.
class MapViewDelegate {
public:
    virtual ~MapViewDelegate() noexcept = default;
    /// The view of a pin being added; none gives a plain pin view. The usual
    /// steps: a view from `dequeueReusableAnnotationView("PinPopup")` or a new
    /// `MapAnnotationView(nullptr, "PinPopup")`, `setAnnotation(pin)`, its
    /// `connectAction`, and for a pin whose `selected` is set, `showSelected(state)`.
    virtual MapAnnotationView* viewFor(MapView& mapView, const MapPinPtr& pin) = 0;
    /// The map came to rest at a new region (after an animation, a drag or an immediate change).
    virtual void regionDidChangeAnimated(MapView& /*mapView*/, bool /*animated*/) {}
};

/// The world map: the shipped tiles on a Mercator grid 2^29 units wide, zoomed in
/// steps between two limits, with one pin per country.
class MapView : public QGraphicsView {
public:
    explicit MapView(QWidget* parent = nullptr);
    ~MapView() override;

    double zoomStep = 0.3;
    double minZoomLevel = 1.7;
    double maxZoomLevel = 3.2;
    double currentZoomLevel = 2.3;
    /// The hover label now shown, or none.
    QPointer<MapPinLabel> pinLabel;
    /// Called with the new level whenever the wheel changes it.
    std::function<void(double)> zoomLevelDidChange;
    /// The lower-case country code of the user's locale, or empty: the system's at creation.
    std::string localeCountry;

    const std::optional<std::string>& selectedPin() const { return selectedPin_; }
    /// The selected pin's country code; queues one pin refresh on the main queue.
    void setSelectedPin(std::optional<std::string> code);
    const std::vector<MapPinPtr>& pins() const { return pins_; }
    /// The pins to show; queues one pin refresh on the main queue.
    void setPins(std::vector<MapPinPtr> pins);

    /// The delegate is held weakly.
    void setDelegate(const std::shared_ptr<MapViewDelegate>& delegate) { delegate_ = delegate; }

    // ---- the grid's arithmetic

    /// The region centred on `center` that a view of `size` shows at `zoomLevel`.
    static MapRegion region(Coordinate center, QSizeF size, double zoomLevel);
    /// The new centre for one zoom step about `around` when the map is centred on
    /// `center`: half-way towards it zooming in, as far away zooming out.
    static Coordinate zoomedCenter(Coordinate around, Coordinate center, bool zoomingIn);
    Coordinate zoomedCenter(Coordinate around, bool zoomingIn) const {
        return zoomedCenter(around, centerCoordinate(), zoomingIn);
    }
    /// Where the map shows itself until it is moved: the locale's country when the
    /// pins' table knows it, else the middle of `pins` on the grid, else none.
    static std::optional<Coordinate> ownCenter(const std::vector<MapPinPtr>& pins, const std::string& localeCountry);
    /// The tile level drawn at `zoomLevel` on a screen of `devicePixelRatio`: the
    /// first whose pixels are no larger than the screen's, within the shipped 2 ... 6.
    static int tileLevel(double zoomLevel, double devicePixelRatio);
    static constexpr int minTileLevel = 2;
    static constexpr int maxTileLevel = 6;

    // ---- position

    /// Shows `region`: its centre, at the zoom level whose width fits its longitude span.
    void setRegion(const MapRegion& region, bool animated);
    Coordinate centerCoordinate() const;
    /// The zoom level the map is drawn at now (it follows `currentZoomLevel` through `setRegion`).
    double displayedZoomLevel() const { return displayedZoom_; }
    bool isAnimating() const;
    /// The coordinate under a point of the viewport.
    Coordinate convertToCoordinate(QPointF viewportPoint) const;
    /// The point of the viewport that shows a coordinate.
    QPointF convertToPoint(Coordinate coordinate) const;

    // ---- pins

    /// The pins on the map now, in the order they were added.
    std::vector<MapPinPtr> annotations() const;
    /// The view showing `pin`, or none.
    MapAnnotationView* view(const MapPinPtr& pin) const;
    void addAnnotations(const std::vector<MapPinPtr>& pins);
    /// Takes the pins off the map; their views wait in the reuse queue of their identifier.
    void removeAnnotations(const std::vector<MapPinPtr>& pins);
    /// A waiting view of `identifier`, prepared for reuse, or none.
    MapAnnotationView* dequeueReusableAnnotationView(const std::string& identifier);
    /// Takes the hover label off the map.
    void removePinLabel();

    // ---- tiles

    /// Where the tiles lie (`mapTiles/{z}/{x}/{y}.png`); the shipped ones by default.
    void setTileDirectory(std::filesystem::path directory);
    /// The shipped tiles: the resource file "mapTiles.rcc" of the bundle, opened once.
    static std::filesystem::path shippedTileDirectory();
    const std::filesystem::path& tileDirectory() const { return tileDirectory_; }

protected:
    void drawBackground(QPainter* painter, const QRectF& rect) override;
    void wheelEvent(QWheelEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool viewportEvent(QEvent* event) override;

private:
    struct Shown {
        MapPinPtr pin;
        MapAnnotationView* view;
    };

    /// The pin refresh: re-adds only the pins whose code or selection changed.
    void refreshPins();
    void schedulePinRefresh();
    void display(double centerX, double centerY, double zoomLevel);
    /// Back to `ownCenter` while nothing else has moved the map.
    void followOwnCenter();
    void notifyRegionDidChange(bool animated);
    QImage tile(int level, int x, int y);

    std::vector<MapPinPtr> pins_;
    std::optional<std::string> selectedPin_;
    std::weak_ptr<MapViewDelegate> delegate_;
    std::vector<Shown> shown_;
    std::map<std::string, std::vector<MapAnnotationView*>> reuseQueues_;

    double centerX_;
    double centerY_;
    /// Still at its own centre: no drag, wheel or region elsewhere has moved it.
    bool showsOwnCenter_ = true;
    double displayedZoom_;
    QVariantAnimation* animation_ = nullptr;
    std::optional<QPoint> dragStart_;
    double dragCenterX_ = 0.0;
    double dragCenterY_ = 0.0;
    bool dragged_ = false;

    std::filesystem::path tileDirectory_;
    std::set<std::string> missingTiles_;
    /// The tiles drawn lately, as decoded (palette images, a quarter of their
    /// 32-bit size); the cost is in kilobytes.
    QCache<QString, QImage> tiles_;
};

}  // namespace zelk::app
