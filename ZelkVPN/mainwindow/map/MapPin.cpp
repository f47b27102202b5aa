/*
 * Draws a country's pin as a graphics item and handles the pointer on it: hovering shows a name
 * label, and a left click runs the connect action. The pin finds its map through the scene's first
 * view, and the map holds the one label that all its pins share, so showing a new label starts by
 * removing the old one. State changes pick an image from a cache shared by all pins and set the
 * stacking order through the layer object, which goes round the view's own disabled setter.
 */
#include "ZelkVPN/mainwindow/map/MapPin.h"

#include <QGraphicsSceneHoverEvent>
#include <QGraphicsSceneMouseEvent>
#include <QGuiApplication>
#include <QPainter>
#include <QScreen>

#include <algorithm>
#include <map>

#include "ZelkVPN/mainwindow/map/MapView.h"
#include "ZelkVPN/uikit/Palette.h"
#include "ZelkVPN/uikit/ViewHelpers.h"

namespace zelk::app {

namespace {

/// The largest device pixel ratio of the attached screens: pins stay sharp on all of them.
qreal largestScreenScale() {
    // Starting at 1 gives a usable scale even when no screen is attached.
    qreal scale = 1.0;
    for (const QScreen* screen : QGuiApplication::screens()) scale = std::max(scale, screen->devicePixelRatio());
    return scale;
}

/// The state images, drawn once per name and scale.
QImage pinImage(const std::string& name) {
    static std::map<std::pair<std::string, qreal>, QImage> images;
    const qreal scale = largestScreenScale();
    // operator[] puts in a null image for a new name and scale, which the test below then fills. A
    // screen with a larger ratio therefore gets its own entry, and the old ones stay.
    auto& image = images[{name, scale}];
    if (image.isNull()) {
        const auto side = static_cast<int>(MapAnnotationView::imageSize);
        image = imageNamed(name, QSize(side, side), scale);
    }
    return image;
}

}  // namespace

// ---- MapAnnotationViewLayer

double MapAnnotationViewLayer::zPosition() const { return view_.zValue(); }

// The qualified call matters: MapAnnotationView hides setZValue with a version that does nothing,
// so a plain view_.setZValue(value) would leave the order unchanged.
void MapAnnotationViewLayer::setBaseZPosition(double value) { view_.QGraphicsItem::setZValue(value); }

// ---- MapPinLabel

MapPinLabel::MapPinLabel(QWidget* parent) : QLabel(parent) {
    setObjectName(QStringLiteral("pinLabel"));
    setFont(systemFont(10));
    setStyleSheet(QStringLiteral("QLabel { color: white; background-color: %1; border: none; border-radius: 5px; }")
                      .arg(AppColor::deepBlue().name()));
    setContentsMargins(0, 0, 0, 0);
    setMargin(0);
    // The pins under the label keep getting the pointer.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

// ---- MapAnnotationView

std::string MapAnnotationView::imageName(States state) {
    switch (state) {
        case States::connected: return "pinConnected";
        case States::connecting: return "pinConnecting";
        case States::disconnected: break;
    }
    return "pinBlue";
}

MapAnnotationView::MapAnnotationView(MapPinPtr annotation, std::string reuseIdentifier)
    : annotation_(std::move(annotation)), reuseIdentifier_(std::move(reuseIdentifier)) {
    // The item's position follows the map's scale but its drawing does not, so the sizes in this
    // class are view pixels, not scene units.
    setFlag(ItemIgnoresTransformations);
    setAcceptHoverEvents(true);
    setAcceptedMouseButtons(Qt::LeftButton);
    // Drawn from a cached bitmap at the device's resolution.
    setCacheMode(DeviceCoordinateCache);
    setImage(state);
}

void MapAnnotationView::setAnnotation(MapPinPtr annotation) { annotation_ = std::move(annotation); }

void MapAnnotationView::setImage(States forState) {
    imageName_ = imageName(forState);
    image_ = pinImage(imageName_);
    // Also makes the cached bitmap invalid; without it the pin would go on showing its former
    // image.
    update();
}

// The annotation is left as it was; the map sets the new one after it gets the view back.
void MapAnnotationView::prepareForReuse() {
    state = States::disconnected;
    setImage(state);
    layer_.setBaseZPosition(100);
}

void MapAnnotationView::showSelected(States selectedState) {
    state = selectedState;
    setImage(state);
    layer_.setBaseZPosition(state == States::connected ? 999 : 100);
}

QRectF MapAnnotationView::boundingRect() const {
    const QPointF offset = centerOffset();
    // With the offset (0, -12) and size 24 this runs from -12 to 12 across and from -24 to 0 down,
    // so the middle of the bottom edge lies on the coordinate.
    return {offset.x() - imageSize / 2, offset.y() - imageSize / 2, imageSize, imageSize};
}

void MapAnnotationView::paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) {
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    painter->drawImage(boundingRect(), image_);
}

MapView* MapAnnotationView::mapView() const {
    if (!scene()) return nullptr;
    const auto views = scene()->views();
    return views.isEmpty() ? nullptr : dynamic_cast<MapView*>(views.first());
}

QRectF MapAnnotationView::frame() const {
    const MapView* map = mapView();
    if (!map || !isVisible()) return {};
    // Only the position goes through the map's transform. The rectangle is already in pixels,
    // because the item ignores transformations, and is just moved there.
    return boundingRect().translated(map->viewportTransform().map(pos()));
}

void MapAnnotationView::showPinLabel(MapAnnotationView* view) {
    MapView* map = mapView();
    if (map) map->removePinLabel();
    // A pin without a title ends here, after the previous label has already gone.
    if (!view->annotation() || !view->annotation()->title) return;

    const QRectF pinFrame = view->frame();
    auto* label = new MapPinLabel;
    label->setGeometry(QRectF(pinFrame.center().x(), pinFrame.bottom() + 5, 80, 10).toRect());
    setPlainTitle(label, " " + *view->annotation()->title + " ");
    label->adjustSize();
    // Half the label's width centres it under the pin, and 4 more pixels shift it to the right:
    // for a pin centred at 100 and a label 40 wide the left edge is 100 - 20 + 4 = 84.
    const double half = label->sizeHint().width() / 2.0;
    if (!map) {
        delete label;
        return;
    }
    // From here the viewport owns the label. setParent also hides a widget, so show() has to come
    // after it.
    label->setParent(map->viewport());
    map->pinLabel = label;
    label->move(QPointF(pinFrame.center().x() - half + 4, pinFrame.bottom() + 5).toPoint());
    label->show();
    label->raise();
    map->viewport()->setCursor(Qt::PointingHandCursor);
}

void MapAnnotationView::hidePinLabel() {
    MapView* map = mapView();
    if (!map) return;
    map->removePinLabel();
    map->viewport()->setCursor(Qt::ArrowCursor);
}

void MapAnnotationView::hoverEnterEvent(QGraphicsSceneHoverEvent*) {
    if (!mapView()) return;
    isMouseOver = true;
    showPinLabel(this);
}

void MapAnnotationView::hoverLeaveEvent(QGraphicsSceneHoverEvent* event) {
    MapView* map = mapView();
    if (!map) return;
    // Moving straight onto a neighbour hands the label over to it.
    const QPoint pointer = map->viewportTransform().map(event->scenePos()).toPoint();
    // items() lists the topmost item first, so where neighbours overlap the upper one takes the
    // label.
    for (QGraphicsItem* item : map->items(pointer)) {
        auto* hit = dynamic_cast<MapAnnotationView*>(item);
        if (hit && hit != this && hit->isVisible()) {
            isMouseOver = true;
            showPinLabel(hit);
            return;
        }
    }
    if (isMouseOver) {
        isMouseOver = false;
        hidePinLabel();
    }
}

// Accepting the press makes this item the mouse grabber. The default handler ignores it for an
// item that can be neither moved nor selected, and the release would then not arrive here.
void MapAnnotationView::mousePressEvent(QGraphicsSceneMouseEvent* event) { event->accept(); }

void MapAnnotationView::mouseReleaseEvent(QGraphicsSceneMouseEvent* event) {
    // Letting go outside the pin cancels the click.
    if (boundingRect().contains(event->pos())) singleClickGesture();
}

void MapAnnotationView::singleClickGesture() {
    // Calling an empty std::function would throw, so a pin without an action ignores the click.
    if (annotation_ && connectAction) connectAction(annotation_);
}

}  // namespace zelk::app
