#pragma once

#include <QGraphicsItem>
#include <QImage>
#include <QLabel>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ZelkAppCore/servers/Country.h"
#include "ZelkVPN/mainwindow/map/MapTypes.h"

namespace zelk::app {

class MapView;
class MapAnnotationView;

/// A country's pin on the map. The title (the country's name) and the coordinate
/// are set by whoever makes the pin; `selected` by the map's pin refresh.
class MapPin {
public:
    explicit MapPin(core::Country pinCountry) : country(std::move(pinCountry)) {}

    core::Country country;
    bool selected = false;
    std::optional<std::string> title;
    Coordinate coordinate;
};
using MapPinPtr = std::shared_ptr<MapPin>;

/// The stacking order of a pin view. Reading gives the item's z value; the
/// ordinary setter does nothing, so only the view's own code, through
/// `setBaseZPosition`, decides which pin lies on top.
class MapAnnotationViewLayer {
public:
    explicit MapAnnotationViewLayer(MapAnnotationView& view) : view_(view) {}

    double zPosition() const;
    /// Does nothing: reordering from outside has no effect.
    void setZPosition(double) {}
    /// Sets the stacking order: 999 for the connected country, 100 for a selected
    /// or reused pin, 0 (the default) for a fresh one.
    void setBaseZPosition(double value);

private:
    MapAnnotationView& view_;
};

/// The shared hover label under a pin: white text on deep blue, rounded.
class MapPinLabel : public QLabel {
public:
    explicit MapPinLabel(QWidget* parent = nullptr);
};

/// A pin on the map: one of three state images, drawn at the same size whatever
/// the zoom, with a hover label and a click that runs `connectAction`.
class MapAnnotationView : public QGraphicsItem {
public:
    enum class States { connected, connecting, disconnected };
    /// The image of a state: "pinConnected", "pinConnecting", "pinBlue".
    static std::string imageName(States state);
    static constexpr double imageSize = 24.0;

    MapAnnotationView(MapPinPtr annotation, std::string reuseIdentifier);

    std::function<void(const MapPinPtr&)> connectAction;
    bool isMouseOver = false;
    States state = States::disconnected;

    const MapPinPtr& annotation() const { return annotation_; }
    void setAnnotation(MapPinPtr annotation);
    const std::string& reuseIdentifier() const { return reuseIdentifier_; }
    /// Where the image's centre sits relative to the coordinate's point: the pin's tip is on the coordinate.
    QPointF centerOffset() const { return {0.0, -12.0}; }

    /// Shows the image of `state` (the state itself is not changed).
    void setImage(States state);
    const std::string& currentImageName() const { return imageName_; }

    MapAnnotationViewLayer& layer() { return layer_; }
    const MapAnnotationViewLayer& layer() const { return layer_; }
    /// Hides the item's own z setter: the stacking order goes through `layer()`.
    void setZValue(qreal) {}

    /// Back to a plain pin before the view is handed out again: disconnected, "pinBlue", z 100.
    virtual void prepareForReuse();
    /// The selected pin's look: the state and its image, on top (999) when connected, else at 100.
    void showSelected(States selectedState);

    /// The pin's rectangle in the map's viewport, or an empty one off the map.
    QRectF frame() const;
    /// The map this pin is shown on, or none.
    MapView* mapView() const;
    /// Shows the map's hover label for `view` (this or a neighbour) and the pointing-hand cursor.
    void showPinLabel(MapAnnotationView* view);
    /// Removes the map's hover label and restores the arrow cursor.
    void hidePinLabel();

    QRectF boundingRect() const override;
    void paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget* widget) override;

protected:
    void hoverEnterEvent(QGraphicsSceneHoverEvent* event) override;
    void hoverLeaveEvent(QGraphicsSceneHoverEvent* event) override;
    void mousePressEvent(QGraphicsSceneMouseEvent* event) override;
    void mouseReleaseEvent(QGraphicsSceneMouseEvent* event) override;

private:
    friend class MapAnnotationViewLayer;
    void singleClickGesture();

    MapPinPtr annotation_;
    std::string reuseIdentifier_;
    std::string imageName_;
    QImage image_;
    MapAnnotationViewLayer layer_{*this};
};

}  // namespace zelk::app
