/*
 * Shows a tiled world map with country pins in a graphics view whose scene is measured in Mercator
 * grid units. Each change of position ends in display(), which limits the centre, sets the
 * transform and records what is on screen. The wheel computes a new region and passes it to
 * setRegion(), which animates towards it, while a drag calls display() directly. New pins and a
 * new selection are only stored at first; a scheduled refreshPins() then compares them with the
 * views shown. currentZoomLevel is the level asked for, displayedZoom_ the one drawn, and the two
 * differ during an animation.
 */
#include "ZelkVPN/mainwindow/map/MapView.h"

#include <QGraphicsScene>
#include <QLocale>
#include <QMouseEvent>
#include <QPainter>
#include <QResource>
#include <QVariantAnimation>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <memory>
#include <unordered_set>

#include "ZelkVPN/mainwindow/map/CountryCoordinates.h"
#include "ZelkVPN/mainwindow/map/MercatorProjection.h"
#include "ZelkVPN/uikit/ViewHelpers.h"
#include "platform/bundle/Bundle.h"

namespace zelk::app {

namespace {

constexpr double worldSize = 2.0 * mercatorOffset;  // 2^29
/// Where no tile is drawn.
const QColor emptyMapColor(0xD5, 0xE3, 0xEC);
constexpr int regionAnimationMilliseconds = 250;
/// Grid units within which two centres are one: far under a pixel at every zoom
/// level, and above what a round trip through degrees moves a centre.
constexpr double sameCenterUnits = 1024;
/// Room for every tile of a large window at the highest level twice over, so a
/// repaint never reloads a tile it drew a moment ago (a tile keeps its palette:
/// 64 KB where a 32-bit copy takes 256 KB).
constexpr int tileCacheKilobytes = 16 * 1024;

/// View pixels per grid unit at a zoom level.
double scaleAt(double zoomLevel) { return std::exp2(zoomLevel - 20.0); }

/// Keeps the view inside the world where it is smaller than the world.
double clamped(double center, double viewExtent) {
    // A view wider than the world is centred on it; std::clamp would otherwise get a lower bound
    // above its upper one, which is undefined. At zoom 3 the scale is 2^-17, so a view 1024 pixels
    // wide covers 2^27 units and its centre may lie between 2^26 and 2^29 - 2^26.
    if (viewExtent >= worldSize) return mercatorOffset;
    return std::clamp(center, viewExtent / 2, worldSize - viewExtent / 2);
}

}  // namespace

MapView::MapView(QWidget* parent)
    : QGraphicsView(parent),
      centerX_(mercatorOffset),
      centerY_(mercatorOffset),
      displayedZoom_(currentZoomLevel),
      tileDirectory_(shippedTileDirectory()) {
    auto* mapScene = new QGraphicsScene(this);
    mapScene->setSceneRect(0, 0, worldSize, worldSize);
    // A few hundred pins that ignore the view's scale: a plain list beats an index.
    mapScene->setItemIndexMethod(QGraphicsScene::NoIndex);
    setScene(mapScene);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Without anchors Qt does not shift the view by itself on a new transform or size; display()
    // alone decides the position.
    setTransformationAnchor(QGraphicsView::NoAnchor);
    setResizeAnchor(QGraphicsView::NoAnchor);
    // display() relies on this alignment to put its tiny scene rectangle in the middle of the
    // viewport.
    setAlignment(Qt::AlignCenter);
    setViewportUpdateMode(QGraphicsView::FullViewportUpdate);
    setRenderHint(QPainter::SmoothPixmapTransform);
    viewport()->setMouseTracking(true);
    tiles_.setMaxCost(tileCacheKilobytes);
    // territoryToCode gives upper-case codes such as "DE", while the coordinate table is keyed in
    // lower case.
    localeCountry = QLocale::territoryToCode(QLocale::system().territory()).toLower().toStdString();
    // Sets up the transform first, as no pins exist yet and followOwnCenter() may find no centre
    // to go to.
    display(centerX_, centerY_, displayedZoom_);
    followOwnCenter();
}

MapView::~MapView() {
    // The animation is a child object and outlives this destructor body, so it is stopped here to
    // keep a further step from calling display() on a view being torn down.
    if (animation_) animation_->stop();
}

// ---- pins

void MapView::setSelectedPin(std::optional<std::string> code) {
    selectedPin_ = std::move(code);
    schedulePinRefresh();
}

void MapView::setPins(std::vector<MapPinPtr> pins) {
    pins_ = std::move(pins);
    followOwnCenter();
    schedulePinRefresh();
}

// The locale country's entry in the table wins over the pins. Their mean is used only when the
// code has no entry, and without pins either there is no centre.
std::optional<Coordinate> MapView::ownCenter(const std::vector<MapPinPtr>& pins, const std::string& localeCountry) {
    const auto& table = countryCoordinates();
    if (const auto found = table.find(localeCountry); found != table.end()) {
        return Coordinate{found->second[0], found->second[1]};
    }
    if (pins.empty()) return std::nullopt;
    // The mean on the grid, where the map measures its distances.
    double x = 0;
    double y = 0;
    for (const auto& pin : pins) {
        x += pixelX(pin->coordinate.longitude);
        y += pixelY(pin->coordinate.latitude);
    }
    // Longitudes average plainly, latitudes do not: pins at 0 and 60 degrees north give about 35.3
    // and not 30, because the Mercator grid stretches towards the poles.
    const double count = static_cast<double>(pins.size());
    return Coordinate{latitudeOf(y / count), longitudeOf(x / count)};
}

void MapView::followOwnCenter() {
    // The flag is cleared by a drag or by a region centred elsewhere; from then on new pins no
    // longer move the map.
    if (!showsOwnCenter_) return;
    const auto center = ownCenter(pins_, localeCountry);
    if (!center) return;
    const double x = pixelX(center->longitude);
    const double y = pixelY(center->latitude);
    // Skipping a move this small also spares the delegate a region change that nobody could see.
    if (std::abs(x - centerX_) < sameCenterUnits && std::abs(y - centerY_) < sameCenterUnits) return;
    // A running animation would overwrite the new position at its next step.
    if (animation_) animation_->stop();
    display(x, y, displayedZoom_);
    notifyRegionDidChange(false);
}

void MapView::schedulePinRefresh() {
    // The QPointer turns null when the view is destroyed, so a refresh that runs after that does
    // nothing.
    dispatchOnMain([self = QPointer<MapView>(this)] {
        if (self) self->refreshPins();
    });
}

// Takes down pins that were selected, are selected now or are no longer listed, then adds each
// listed pin whose country is not shown. When the selection moves from "de" to "fr", both are
// removed and added again with new flags, and the other pins keep their views. An unselected
// country that stays listed also keeps its old MapPin object, even if setPins() brought another
// one for it.
void MapView::refreshPins() {
    // Every annotation of this map is a MapPin, so the refresh always runs.
    std::unordered_set<std::string> listed;
    for (const auto& pin : pins_) listed.insert(pin->country.code);

    std::vector<MapPinPtr> stale;
    for (const auto& each : shown_) {
        const auto& code = each.pin->country.code;
        // Without a selection the comparison with the empty optional is false, so it marks nothing
        // as stale.
        if (each.pin->selected || code == selectedPin_ || !listed.contains(code)) stale.push_back(each.pin);
    }
    // The stale pins were gathered in their own list first because this call erases from shown_,
    // which the loop above was walking through.
    removeAnnotations(stale);

    // Built after the removal, so that the pins just taken down count as not shown and are added
    // again.
    std::unordered_set<std::string> shownCodes;
    for (const auto& each : shown_) shownCodes.insert(each.pin->country.code);
    std::vector<MapPinPtr> added;
    for (const auto& pin : pins_) {
        if (shownCodes.contains(pin->country.code)) continue;
        // Set before addAnnotations() hands the pin to the delegate, so viewFor can already read
        // the flag.
        pin->selected = selectedPin_ && *selectedPin_ == pin->country.code;
        added.push_back(pin);
    }
    addAnnotations(added);
}

std::vector<MapPinPtr> MapView::annotations() const {
    std::vector<MapPinPtr> result;
    result.reserve(shown_.size());
    for (const auto& each : shown_) result.push_back(each.pin);
    return result;
}

MapAnnotationView* MapView::view(const MapPinPtr& pin) const {
    for (const auto& each : shown_) {
        if (each.pin == pin) return each.view;
    }
    return nullptr;
}

void MapView::addAnnotations(const std::vector<MapPinPtr>& pins) {
    for (const auto& pin : pins) {
        MapAnnotationView* pinView = nullptr;
        if (auto delegate = delegate_.lock()) pinView = delegate->viewFor(*this, pin);
        // The empty reuse identifier marks this fallback view as one that removeAnnotations()
        // deletes instead of queueing.
        if (!pinView) pinView = new MapAnnotationView(pin, {});
        // A view the delegate took from a reuse queue still carries its former pin.
        pinView->setAnnotation(pin);
        // Queued views never left the scene, so only new ones need adding.
        if (pinView->scene() != scene()) scene()->addItem(pinView);
        pinView->setPos(pixelX(pin->coordinate.longitude), pixelY(pin->coordinate.latitude));
        // Undoes the hiding that removeAnnotations() applied before queueing the view.
        pinView->setVisible(true);
        shown_.push_back({pin, pinView});
    }
}

// Pins that are not shown are skipped. A view with a reuse identifier is hidden and queued but
// stays in the scene; one without is deleted.
void MapView::removeAnnotations(const std::vector<MapPinPtr>& pins) {
    for (const auto& pin : pins) {
        const auto found =
            std::find_if(shown_.begin(), shown_.end(), [&](const Shown& each) { return each.pin == pin; });
        if (found == shown_.end()) continue;
        // Copied out first, because the erase below invalidates the iterator.
        MapAnnotationView* pinView = found->view;
        shown_.erase(found);
        if (pinView->reuseIdentifier().empty()) {
            delete pinView;
        } else {
            pinView->setVisible(false);
            reuseQueues_[pinView->reuseIdentifier()].push_back(pinView);
        }
    }
}

MapAnnotationView* MapView::dequeueReusableAnnotationView(const std::string& identifier) {
    // An unknown identifier gets an empty queue here and so returns null. The view queued last is
    // handed out first.
    auto& queue = reuseQueues_[identifier];
    if (queue.empty()) return nullptr;
    MapAnnotationView* pinView = queue.back();
    queue.pop_back();
    pinView->prepareForReuse();
    return pinView;
}

void MapView::removePinLabel() {
    if (!pinLabel) return;
    // Hiding takes the label off the screen at once, while deleteLater() waits for the event loop,
    // so this can be called from within an event handler. Clearing the pointer makes a second call
    // harmless.
    pinLabel->hide();
    pinLabel->deleteLater();
    pinLabel = nullptr;
}

// ---- arithmetic

MapRegion MapView::region(Coordinate center, QSizeF size, double zoomLevel) {
    const double cx = pixelX(center.longitude);
    const double cy = pixelY(center.latitude);
    // Grid units per view pixel, the inverse of scaleAt(). At zoom 18 it is 4, so a view 800
    // pixels wide spans 3200 units.
    const double scale = std::pow(2.0, 20.0 - zoomLevel);
    const double width = size.width() * scale;
    const double height = size.height() * scale;
    const double left = cx - width * 0.5;
    const double top = cy - height * 0.5;
    const double longitudeDelta = longitudeOf(std::round(left + width)) - longitudeOf(std::round(left));
    // Grid y grows southwards, so the top edge has the greater latitude and the difference comes
    // out positive.
    const double latitudeDelta = latitudeOf(std::round(top)) - latitudeOf(std::round(top + height));
    return {center, {latitudeDelta, longitudeDelta}};
}

Coordinate MapView::zoomedCenter(Coordinate around, Coordinate center, bool zoomingIn) {
    // Zooming in moves the centre halfway towards the pointer, zooming out moves it the same
    // distance away. With the centre at 1000 and the pointer at 1400 the results are 1200 and 800.
    const double factor = zoomingIn ? 1.0 : -1.0;
    const double cy = pixelY(center.latitude);
    const double my = pixelY(around.latitude);
    const double ny = std::round((my - cy) * factor * 0.5 + cy);
    const double cx = pixelX(center.longitude);
    const double mx = pixelX(around.longitude);
    const double nx = std::round((mx - cx) * factor * 0.5 + cx);
    return {latitudeOf(ny), longitudeOf(nx)};
}

int MapView::tileLevel(double zoomLevel, double devicePixelRatio) {
    // Picks tiles that are shrunk rather than enlarged, within the levels that exist. At zoom 3
    // the world is 4096 pixels wide, and level 4 has 16 tiles across it, 256 pixels each; a pixel
    // ratio of 2 asks for level 5, and so does zoom 3.2 at ratio 1. The small subtraction stops a
    // rounding error just above a whole number from costing a full extra level.
    const double level = std::ceil(zoomLevel + 1.0 + std::log2(std::max(devicePixelRatio, 1.0)) - 1e-9);
    return std::clamp(static_cast<int>(level), minTileLevel, maxTileLevel);
}

// ---- position

void MapView::display(double centerX, double centerY, double zoomLevel) {
    const double scale = scaleAt(zoomLevel);
    // Dividing pixels by the scale gives the view's extent in grid units, which is what clamped()
    // expects.
    centerX = clamped(centerX, viewport()->width() / scale);
    centerY = clamped(centerY, viewport()->height() / scale);
    // The label sits at fixed viewport pixels and would part from its pin. The test uses the
    // limited centre, so a move that the world's edge swallows leaves the label alone.
    if (centerX != centerX_ || centerY != centerY_ || zoomLevel != displayedZoom_) removePinLabel();
    centerX_ = centerX;
    centerY_ = centerY;
    displayedZoom_ = zoomLevel;
    setTransform(QTransform::fromScale(scale, scale));
    // A scene rectangle far smaller than the viewport, centred by the alignment:
    // the centre lands in the middle of the view at any zoom.
    setSceneRect(QRectF(centerX - 0.5, centerY - 0.5, 1.0, 1.0));
    viewport()->update();
}

Coordinate MapView::centerCoordinate() const { return {latitudeOf(centerY_), longitudeOf(centerX_)}; }

Coordinate MapView::convertToCoordinate(QPointF viewportPoint) const {
    const QPointF grid = viewportTransform().inverted().map(viewportPoint);
    return {latitudeOf(grid.y()), longitudeOf(grid.x())};
}

QPointF MapView::convertToPoint(Coordinate coordinate) const {
    return viewportTransform().map(QPointF(pixelX(coordinate.longitude), pixelY(coordinate.latitude)));
}

bool MapView::isAnimating() const { return animation_ && animation_->state() == QAbstractAnimation::Running; }

void MapView::setRegion(const MapRegion& region, bool animated) {
    const double targetX = pixelX(region.center.longitude);
    const double targetY = pixelY(region.center.latitude);
    // Also the result when the region has no longitude span or the view has no width yet, where
    // the logarithm below could not be used.
    double targetZoom = currentZoomLevel;
    if (region.span.longitudeDelta > 0 && viewport()->width() > 0) {
        const double gridWidth = region.span.longitudeDelta * mercatorRadius * mercatorPi / 180.0;
        // Reverses the arithmetic of region(): 3200 units in 800 pixels are 4 units per pixel,
        // log2 of that is 2, and the zoom is 20 - 2 = 18. The latitude span plays no part.
        const double fitted = 20.0 - std::log2(gridWidth / viewport()->width());
        // Regions made for the current level keep it exactly.
        if (std::abs(fitted - currentZoomLevel) >= 0.01) targetZoom = fitted;
    }
    // Qt emits finished() only for an animation that reached its end, so one that is cut short
    // here reports no region change of its own.
    if (animation_) animation_->stop();
    // A region centred elsewhere places the map: it no longer keeps its own centre.
    if (std::abs(targetX - centerX_) >= sameCenterUnits || std::abs(targetY - centerY_) >= sameCenterUnits) {
        showsOwnCenter_ = false;
    }
    if (!animated) {
        display(targetX, targetY, targetZoom);
        notifyRegionDidChange(false);
        return;
    }
    // Created once and reused. The finished connection stays for good, while the valueChanged one
    // below is replaced on each call because it captures that call's target.
    if (!animation_) {
        animation_ = new QVariantAnimation(this);
        animation_->setDuration(regionAnimationMilliseconds);
        animation_->setEasingCurve(QEasingCurve::OutCubic);
        animation_->setStartValue(0.0);
        animation_->setEndValue(1.0);
        connect(animation_, &QVariantAnimation::finished, this, [this] { notifyRegionDidChange(true); });
    }
    // Without this the earlier slot would run as well and pull the view towards its old target.
    disconnect(animation_, &QVariantAnimation::valueChanged, this, nullptr);
    // Starting from what is displayed lets a new animation take over smoothly from one stopped
    // halfway.
    const double fromX = centerX_, fromY = centerY_, fromZoom = displayedZoom_;
    connect(animation_, &QVariantAnimation::valueChanged, this, [=, this](const QVariant& value) {
        const double t = value.toDouble();
        // t runs from 0 to 1 along the easing curve; going from zoom 3 to 4, a t of 0.5 shows 3.5.
        display(fromX + (targetX - fromX) * t, fromY + (targetY - fromY) * t, fromZoom + (targetZoom - fromZoom) * t);
    });
    animation_->start();
}

void MapView::notifyRegionDidChange(bool animated) {
    if (auto delegate = delegate_.lock()) delegate->regionDidChangeAnimated(*this, animated);
}

// ---- events

void MapView::wheelEvent(QWheelEvent* event) {
    event->accept();
    const Qt::ScrollPhase phase = event->phase();
    // Skips the begin, end and momentum phases, so the coasting after a trackpad swipe does not
    // keep changing the zoom.
    if (phase != Qt::NoScrollPhase && phase != Qt::ScrollUpdate) return;
    // A device that reports no vertical angle is read by its pixel delta. Only the sign is used
    // below, so each event moves one step at most.
    const int delta = event->angleDelta().y() != 0 ? event->angleDelta().y() : event->pixelDelta().y();
    if (delta == 0) return;
    const bool zoomingIn = delta > 0;
    // Rounding to one decimal keeps binary errors from piling up over many steps:
    // 3.3000000000000003 becomes 3.3, and the limits can be compared exactly.
    const double candidate = std::round((currentZoomLevel + (zoomingIn ? zoomStep : -zoomStep)) * 10) / 10;
    // Tests only the limit in the direction of travel; a step past it is dropped whole, before any
    // state changes.
    if (zoomingIn ? candidate > maxZoomLevel : candidate < minZoomLevel) return;

    currentZoomLevel = std::round(candidate * 10) / 10;
    if (zoomLevelDidChange) zoomLevelDidChange(currentZoomLevel);
    removePinLabel();
    // The pointer is converted with the transform still on screen, so this has to come before
    // setRegion() starts moving the view.
    const Coordinate newCenter = zoomedCenter(convertToCoordinate(event->position()), zoomingIn);
    setRegion(region(newCenter, viewport()->size(), currentZoomLevel), true);
}

void MapView::mousePressEvent(QMouseEvent* event) {
    // Presses on a pin go to the base class, which passes them to the item; a drag starts only on
    // the bare map with the left button.
    if (event->button() != Qt::LeftButton || itemAt(event->pos())) {
        QGraphicsView::mousePressEvent(event);
        return;
    }
    if (animation_) animation_->stop();
    // Having a value here is what tells the move and release handlers that a drag is under way.
    dragStart_ = event->pos();
    dragCenterX_ = centerX_;
    dragCenterY_ = centerY_;
    dragged_ = false;
    event->accept();
}

void MapView::mouseMoveEvent(QMouseEvent* event) {
    if (!dragStart_) {
        QGraphicsView::mouseMoveEvent(event);
        return;
    }
    // Measured from the press and not from the last event, so rounding does not add up over a long
    // drag.
    const QPoint moved = event->pos() - *dragStart_;
    // A shift of (1, 1) counts 2 and is still a click, (2, 1) counts 3 and starts the drag. Once
    // started, small moves are followed too, so the map can return to where it began.
    if (!dragged_ && moved.manhattanLength() < 3) return;
    dragged_ = true;
    showsOwnCenter_ = false;
    viewport()->setCursor(Qt::ClosedHandCursor);
    const double scale = scaleAt(displayedZoom_);
    // The centre moves against the pointer, which keeps the grabbed spot under it. At zoom 3, 100
    // pixels to the right take the centre 100 * 2^17 units to the left.
    display(dragCenterX_ - moved.x() / scale, dragCenterY_ - moved.y() / scale, displayedZoom_);
}

void MapView::mouseReleaseEvent(QMouseEvent* event) {
    if (!dragStart_) {
        QGraphicsView::mouseReleaseEvent(event);
        return;
    }
    dragStart_.reset();
    // A press and release without a drag moved nothing, so the delegate hears nothing.
    if (dragged_) {
        viewport()->setCursor(Qt::ArrowCursor);
        notifyRegionDidChange(false);
    }
    event->accept();
}

bool MapView::viewportEvent(QEvent* event) {
    // Runs first, so that the pins receive their own hover events before the clean-up below.
    const bool handled = QGraphicsView::viewportEvent(event);
    // The pointer left the map, also when a dialog opened over it: a pin's hover
    // ends with it, whatever the pins made of their last hover position.
    if (event->type() == QEvent::Leave) {
        for (const auto& each : shown_) each.view->isMouseOver = false;
        if (pinLabel) {
            removePinLabel();
            viewport()->setCursor(Qt::ArrowCursor);
        }
    }
    return handled;
}

void MapView::resizeEvent(QResizeEvent* event) {
    QGraphicsView::resizeEvent(event);
    // The allowed range for the centre depends on the viewport's size, so the unchanged position
    // is limited anew.
    display(centerX_, centerY_, displayedZoom_);
}

// ---- tiles

void MapView::setTileDirectory(std::filesystem::path directory) {
    tileDirectory_ = std::move(directory);
    // Forgetting the missing files lets a tile that was absent before be looked for again.
    missingTiles_.clear();
    tiles_.clear();
    viewport()->update();
}

std::filesystem::path MapView::shippedTileDirectory() {
    // A function-local static, so the resource file is registered once per process, on the first
    // call.
    static const bool opened = QResource::registerResource(
        QString::fromStdString((platform::Bundle::main()->resourceDirectory() / "mapTiles.rcc").string()));
    (void)opened;  // without it no tile is found, and the map shows its background
    return ":/mapTiles";
}

QImage MapView::tile(int level, int x, int y) {
    const std::string relative = std::to_string(level) + "/" + std::to_string(x) + "/" + std::to_string(y) + ".png";
    const std::filesystem::path file = tileDirectory_ / relative;
    // Without this record each repaint would try again to load the same absent file.
    if (missingTiles_.contains(file.string())) return {};
    const QString key = QString::fromStdString(file.string());
    // The cache owns the object and may drop it later; the returned copy shares the pixels and
    // remains valid.
    if (const QImage* cached = tiles_.object(key)) return *cached;
    // As stored: a palette tile is drawn from its palette, never widened to 32 bits.
    auto image = std::make_unique<QImage>(key);
    if (image->isNull()) {
        missingTiles_.insert(file.string());
        return {};
    }
    // Copied before the insert, because QCache takes ownership and deletes an object at once if it
    // costs more than the whole cache.
    const QImage result = *image;
    // The cost is in kilobytes, to match tileCacheKilobytes: a tile of 64 KB costs 64, so 256 of
    // them fit. The minimum of 1 makes smaller images count as well.
    tiles_.insert(key, image.release(), std::max<int>(1, static_cast<int>(result.sizeInBytes() / 1024)));
    return result;
}

void MapView::drawBackground(QPainter* painter, const QRectF& rect) {
    // Kept from before the reset, since the tiles are placed by hand in device pixels and still
    // need the way from grid to device.
    const QTransform toDevice = painter->worldTransform();
    painter->save();
    painter->resetTransform();
    painter->fillRect(toDevice.mapRect(rect), emptyMapColor);
    painter->setRenderHint(QPainter::SmoothPixmapTransform);

    const int level = tileLevel(displayedZoom_, devicePixelRatioF());
    // Tiles along each side of the world: 16 at level 4, each 2^29 / 16 = 2^25 grid units wide.
    const int count = 1 << level;
    const double unit = worldSize / count;
    // Limits the index to existing tiles. A rectangle ending exactly at the world's edge would
    // otherwise give count, one past the last tile.
    const auto index = [&](double grid) { return std::clamp(static_cast<int>(std::floor(grid / unit)), 0, count - 1); };
    const int firstX = index(rect.left()), lastX = index(rect.right());
    const int firstY = index(rect.top()), lastY = index(rect.bottom());
    for (int y = firstY; y <= lastY; ++y) {
        for (int x = firstX; x <= lastX; ++x) {
            const QImage image = tile(level, x, y);
            // A missing tile leaves the background colour in its place.
            if (image.isNull()) continue;
            // Whole device pixels, shared by neighbours: no seams between tiles.
            const QPointF topLeft = toDevice.map(QPointF(x * unit, y * unit));
            const QPointF bottomRight = toDevice.map(QPointF((x + 1) * unit, (y + 1) * unit));
            // A QRect built from two points includes the second one, hence the - 1: edges at 0 and
            // 256 cover pixels 0 to 255, and the neighbour starts at 256.
            const QRect target(QPoint(qRound(topLeft.x()), qRound(topLeft.y())),
                               QPoint(qRound(bottomRight.x()) - 1, qRound(bottomRight.y()) - 1));
            painter->drawImage(target, image, image.rect());
        }
    }
    painter->restore();
}

}  // namespace zelk::app
