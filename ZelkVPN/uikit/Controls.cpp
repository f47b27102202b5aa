/*
 * Paints and drives a sliding switch, a radio button and a segmented control. The switch and the
 * segmented control each keep a logical state (checked, selected index) that changes at once, and
 * an animation that catches up and triggers repaints, so painting reads the animated value and not
 * the state. Radio buttons draw two images cached in one shared factory. Clicks on the segmented
 * control go from press to release, then to the selection and last to the callback.
 */
#include "ZelkVPN/uikit/Controls.h"

#include <QEasingCurve>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

#include "ZelkVPN/uikit/Palette.h"
#include "ZelkVPN/uikit/ViewHelpers.h"
#include "ZelkVPN/uikit/ZelkButton.h"

namespace zelk::app {

// ---- switch

SwitchControl::SwitchControl(ControlState state, QWidget* parent) : QAbstractButton(parent) {
    setCheckable(true);
    setChecked(state == ControlState::on);
    setFocusPolicy(Qt::TabFocus);
    knob_.setDuration(120);
    knob_.setStartValue(0.0);
    knob_.setEndValue(1.0);
    // Places the knob at its resting end before the signals are connected, so construction starts
    // no animation.
    knob_.setCurrentTime(isChecked() ? knob_.duration() : 0);
    QObject::connect(&knob_, &QVariantAnimation::valueChanged, this, [this] { update(); });
    // Runs for user clicks and for setState() alike. Starting a stopped animation begins at the
    // end its direction leaves, 0 when going forward and 120 ms when going backward. A hidden
    // switch jumps straight to the final position, so it does not slide when it next appears.
    QObject::connect(this, &QAbstractButton::toggled, this, [this](bool on) {
        knob_.stop();
        knob_.setDirection(on ? QAbstractAnimation::Forward : QAbstractAnimation::Backward);
        if (isVisible()) {
            knob_.start();
        } else {
            knob_.setCurrentTime(on ? knob_.duration() : 0);
        }
    });
    installPointingHandCursor(this);
}

// Counts every call, even one that changes nothing; toggled, and with it the animation, follows
// only a real change. Any state other than on unchecks the switch.
void SwitchControl::setState(ControlState state) {
    ++stateAssignments_;
    setChecked(state == ControlState::on);
}

void SwitchControl::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QSizeF size = sizeHint();
    const QRectF track(QPointF((width() - size.width()) / 2.0, (height() - size.height()) / 2.0), size);
    const double progress = knob_.currentValue().toDouble();
    const QColor off = ThemeColor::borderGrey();
    const QColor on = AppColor::actionBlue();
    // Blends each channel linearly by the knob's progress, so colour and knob arrive together; at
    // 0.5 the fill is midway between grey and blue.
    const QColor fill = QColor::fromRgbF(off.redF() + (on.redF() - off.redF()) * static_cast<float>(progress),
                                         off.greenF() + (on.greenF() - off.greenF()) * static_cast<float>(progress),
                                         off.blueF() + (on.blueF() - off.blueF()) * static_cast<float>(progress));
    if (!isEnabled()) painter.setOpacity(0.45);
    QPainterPath path;
    path.addRoundedRect(track, track.height() / 2, track.height() / 2);
    painter.fillPath(path, fill);
    const double knobSize = track.height() - 4;
    // Keeps a 2 px gap at both ends. A track 40 wide and 22 high has a knob of 18 and a travel of
    // 40 - 18 - 4 = 18, so the knob runs from 2 to 20 and ends 2 px before the right edge.
    const double x = track.left() + 2 + (track.width() - knobSize - 4) * progress;
    painter.setPen(QPen(QColor(0, 0, 0, 30), 0.5));
    painter.setBrush(Qt::white);
    painter.drawEllipse(QRectF(x, track.top() + 2, knobSize, knobSize));
}

SwitchControl* makeSwitchControl(ControlState state) { return new SwitchControl(state); }

// ---- radio images

const RadioControlViewConfiguration& RadioControlViewConfiguration::defaultConfiguration() {
    static const RadioControlViewConfiguration configuration = [] {
        const QColor border = adjusted(AppColor::actionBlue(), 0, 0.05, 0, 0);
        return RadioControlViewConfiguration{QSize(16, 16), QSize(5, 5), AppColor::actionBlue(), QColor(Qt::white),
                                             border,        border,      QColor(Qt::white)};
    }();
    return configuration;
}

RadioButtonImagesFactory::RadioButtonImagesFactory(RadioControlViewConfiguration configuration)
    : configuration_(std::move(configuration)) {}

RadioButtonImagesFactory& RadioButtonImagesFactory::shared() {
    static RadioButtonImagesFactory factory(RadioControlViewConfiguration::defaultConfiguration());
    return factory;
}

// Drawn on first use and then kept; a null image marks one not drawn yet. The reference points
// into the factory's own cache.
const QImage& RadioButtonImagesFactory::selectedRadioControlImage() {
    if (selected_.isNull()) selected_ = makeImage(true, configuration_.circleSize);
    return selected_;
}

const QImage& RadioButtonImagesFactory::deselectedRadioControlImage() {
    if (deselected_.isNull()) deselected_ = makeImage(false, configuration_.circleSize);
    return deselected_;
}

QImage RadioButtonImagesFactory::makeImage(bool selected, QSize size, qreal scale) const {
    QImage image(size * scale, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    // Set before the painter opens, so that all drawing below uses logical units: a 16x16 circle
    // at scale 2 fills 32x32 pixels without changing any coordinate.
    image.setDevicePixelRatio(scale);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF bounds(QPointF(0, 0), QSizeF(size));
    QPainterPath circle;
    circle.addEllipse(bounds);
    painter.fillPath(circle, selected ? configuration_.selectedColor : configuration_.deselectedColor);
    // The 1 px stroke clipped to the circle: a half-pixel ring just inside the edge.
    painter.setClipPath(circle);
    painter.strokePath(circle,
                       QPen(selected ? configuration_.selectedBorderColor : configuration_.deselectedBorderColor, 1));
    painter.setClipping(false);
    if (selected) {
        // Centred by half the difference: a 5 px dot in a 16 px circle starts at 5.5 and ends at
        // 10.5.
        const QSizeF dot(configuration_.dotSize);
        QPainterPath dotPath;
        dotPath.addEllipse(QRectF(QPointF((size.width() - dot.width()) / 2, (size.height() - dot.height()) / 2), dot));
        painter.fillPath(dotPath, configuration_.dotColor);
    }
    return image;
}

RadioButton::RadioButton(QWidget* parent) : QAbstractButton(parent) {
    setCheckable(true);
    installPointingHandCursor(this);
}

void RadioButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    auto& factory = RadioButtonImagesFactory::shared();
    const QSizeF circle(factory.configuration().circleSize);
    const QRectF target(QPointF((width() - circle.width()) / 2, (height() - circle.height()) / 2), circle);
    painter.drawImage(target,
                      isChecked() ? factory.selectedRadioControlImage() : factory.deselectedRadioControlImage());
}

// ---- segmented control

SegmentedControl::SegmentedControl(QWidget* parent) : QWidget(parent), textFont_(systemFont(14)) {
    setCursor(Qt::PointingHandCursor);
    QEasingCurve timing(QEasingCurve::BezierSpline);
    timing.addCubicBezierSegment(QPointF(0.1, 0.0), QPointF(0.0, 1.0), QPointF(1.0, 1.0));
    slide_.setEasingCurve(timing);
    slide_.setDuration(250);
    QObject::connect(&slide_, &QVariantAnimation::valueChanged, this, [this](const QVariant& x) {
        indicatorX_ = x.toDouble();
        update();
    });
    // Starts with one segment, because segmentWidth() divides by the count; setSegments() keeps
    // that count at one or more.
    setSegments({""});
}

// Leaves 2 px at either side: a control 304 px wide with three segments has segments of 100 px.
double SegmentedControl::segmentWidth() const { return (width() - 4.0) / static_cast<double>(segments_.size()); }

double SegmentedControl::indicatorX(int index) const { return segmentWidth() * index + 1.5; }

// Where the indicator is now, possibly in mid-slide; indicatorTargetFrame() gives where it will
// rest.
QRectF SegmentedControl::indicatorFrame() const { return {indicatorX_, 1.5, segmentWidth() + 1, height() - 3.0}; }

QRectF SegmentedControl::indicatorTargetFrame() const {
    return {indicatorX(selectedIndex_), 1.5, segmentWidth() + 1, height() - 3.0};
}

int SegmentedControl::segmentAt(double x) const {
    const double width = segmentWidth();
    const int count = static_cast<int>(segments_.size());
    if (width <= 0) return 0;
    // With 100 px segments, x = 150 gives floor(1.48) = 1. The clamp catches the margins: x = 0
    // floors to -1 and becomes 0, and a point beyond the last segment selects the last.
    return std::clamp(static_cast<int>(std::floor((x - 2) / width)), 0, count - 1);
}

void SegmentedControl::setSegments(std::vector<std::string> segments) {
    if (segments.empty()) segments.emplace_back();
    const bool countChanged = segments.size() != segments_.size();
    segments_ = std::move(segments);
    const int count = static_cast<int>(segments_.size());
    // A new count changes the segment width, so the indicator jumps to its place instead of
    // sliding there. With an equal count only the texts change, and a slide in progress goes on.
    if (countChanged || selectedIndex_ >= count) {
        selectedIndex_ = std::min(selectedIndex_, count - 1);
        slide_.stop();
        indicatorX_ = indicatorX(selectedIndex_);
    }
    for (auto* label : labels_) delete label;
    labels_.clear();
    for (int i = 0; i < count; ++i) {
        auto* label = new QLabel(QString::fromStdString(segments_[static_cast<std::size_t>(i)]), this);
        label->setFont(textFont_);
        label->setTextInteractionFlags(Qt::NoTextInteraction);
        // Lets presses on the text reach the control, which does the hit testing itself.
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
        label->setToolTip(label->text());
        QPalette colours = label->palette();
        colours.setColor(QPalette::WindowText,
                         i == selectedIndex_ ? ThemeColor::primaryText() : ThemeColor::mutedText());
        label->setPalette(colours);
        // A child added to a parent that is already visible stays hidden until it is shown
        // explicitly.
        label->show();
        labels_.push_back(label);
    }
    layoutLabels();
    update();
}

// Moves the selection without calling clickAction, which is left to the mouse handler. The label
// colours switch at once while the indicator slides.
void SegmentedControl::setSelectedIndex(int index) {
    if (index == selectedIndex_) return;
    const auto recolour = [this](int at, const QColor& colour) {
        if (at < 0 || at >= static_cast<int>(labels_.size())) return;
        QPalette colours = labels_[static_cast<std::size_t>(at)]->palette();
        colours.setColor(QPalette::WindowText, colour);
        labels_[static_cast<std::size_t>(at)]->setPalette(colours);
    };
    // Must run before selectedIndex_ changes, as it dims the label being left.
    recolour(selectedIndex_, ThemeColor::mutedText());
    selectedIndex_ = std::clamp(index, 0, static_cast<int>(segments_.size()) - 1);
    recolour(selectedIndex_, ThemeColor::primaryText());
    slide_.stop();
    // Starts from the indicator's present position, so a selection made in mid-slide turns
    // smoothly instead of jumping back.
    slide_.setStartValue(indicatorX_);
    slide_.setEndValue(indicatorX(selectedIndex_));
    slide_.start();
}

void SegmentedControl::layoutLabels() {
    const double width = segmentWidth();
    const int height = this->height();
    for (std::size_t i = 0; i < labels_.size(); ++i) {
        QLabel* label = labels_[i];
        QSize fitting = label->sizeHint();
        // A text wider than its segment is cut to the segment's width, so it cannot run into its
        // neighbour. A 40 px label in the second 100 px segment lands at 30 + 102 = 132.
        fitting.setWidth(std::min(fitting.width(), static_cast<int>(width)));
        const double x = std::round((width - fitting.width()) * 0.5 + (static_cast<double>(i) * width + 2));
        const double y = std::round((height - fitting.height()) * 0.5);
        label->setGeometry(static_cast<int>(x), static_cast<int>(y), fitting.width(), fitting.height());
    }
}

void SegmentedControl::resizeEvent(QResizeEvent*) {
    // A resize moves the indicator without animating it.
    slide_.stop();
    // Uses the new width; a slide left running would still head for a target computed from the old
    // one.
    indicatorX_ = indicatorX(selectedIndex_);
    layoutLabels();
}

void SegmentedControl::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double radius = height() / 2.0;
    QPainterPath track;
    track.addRoundedRect(QRectF(rect()), radius, radius);
    painter.fillPath(track, ThemeColor::offWhiteBackground());

    const QRectF indicator = indicatorFrame();
    const QRectF face(indicator.x() + 0.5, indicator.y() + 0.5, segmentWidth(), height() - 4.0);
    // Soft shadows below the indicator and its face, then the face.
    for (int step = 3; step >= 1; --step) {
        QPainterPath shadow;
        shadow.addRoundedRect(face.translated(0, step).adjusted(-0.5 * step, 0, 0.5 * step, 0), radius - 2, radius - 2);
        // Goes from the widest, lowest layer to the nearest, with alpha 8, 12 and 16, so the
        // overlapping layers darken towards the face.
        painter.fillPath(shadow, QColor(0, 0, 0, 8 + 4 * (3 - step)));
    }
    QPainterPath outline;
    outline.addRoundedRect(indicator, radius - 1.5, radius - 1.5);
    painter.fillPath(outline, QColor(0, 0, 0, 10));
    QPainterPath facePath;
    facePath.addRoundedRect(face, radius - 2, radius - 2);
    painter.fillPath(facePath, Qt::white);
}

// Only remembers the segment; the selection waits for the release.
void SegmentedControl::mousePressEvent(QMouseEvent* event) { mouseTrackingIndex_ = segmentAt(event->position().x()); }

void SegmentedControl::mouseReleaseEvent(QMouseEvent* event) {
    // Releasing over another segment cancels the click. Releasing on the segment already selected
    // still calls clickAction, though setSelectedIndex() then does nothing.
    if (segmentAt(event->position().x()) != mouseTrackingIndex_) return;
    setSelectedIndex(mouseTrackingIndex_);
    if (clickAction) clickAction(selectedIndex_);
}

}  // namespace zelk::app
