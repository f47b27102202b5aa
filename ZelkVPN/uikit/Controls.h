#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QImage>
#include <QLabel>
#include <QVariantAnimation>
#include <QWidget>

#include <functional>
#include <string>
#include <vector>

namespace zelk::app {

/// The three states of an on/off control.
enum class ControlState { off = 0, on = 1, mixed = -1 };

/// The on/off control of the checkbox cells: a painted switch of our own.
class SwitchControl : public QAbstractButton {
public:
    explicit SwitchControl(ControlState state = ControlState::off, QWidget* parent = nullptr);

    ControlState state() const { return isChecked() ? ControlState::on : ControlState::off; }
    void setState(ControlState state);
    /// How often the state was set from code: a cell sets it only when it differs.
    int stateAssignments() const { return stateAssignments_; }

    QSize sizeHint() const override { return {38, 22}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int stateAssignments_ = 0;
    QVariantAnimation knob_;
};

/// A new switch in `state`.
SwitchControl* makeSwitchControl(ControlState state);

/// Sizes and colours of the radio images.
struct RadioControlViewConfiguration {
    QSize circleSize;
    QSize dotSize;
    QColor selectedColor;
    QColor deselectedColor;
    QColor selectedBorderColor;
    QColor deselectedBorderColor;
    QColor dotColor;

    /// 16 px circles, a 5 px white dot, action blue with a slightly more saturated ring.
    static const RadioControlViewConfiguration& defaultConfiguration();
};

/// Draws the two radio images once each, on first use, and keeps them.
class RadioButtonImagesFactory {
public:
    explicit RadioButtonImagesFactory(RadioControlViewConfiguration configuration);
    static RadioButtonImagesFactory& shared();

    const RadioControlViewConfiguration& configuration() const { return configuration_; }
    const QImage& selectedRadioControlImage();
    const QImage& deselectedRadioControlImage();

    /// One radio image of `size` (at `scale` device pixels per pixel).
    QImage makeImage(bool selected, QSize size, qreal scale = 2.0) const;

private:
    RadioControlViewConfiguration configuration_;
    QImage selected_;
    QImage deselected_;
};

/// A radio option painted from the shared radio images; `tag` is handed back on clicks.
class RadioButton : public QAbstractButton {
public:
    explicit RadioButton(QWidget* parent = nullptr);
    ControlState state() const { return isChecked() ? ControlState::on : ControlState::off; }
    void setState(ControlState state) { setChecked(state == ControlState::on); }
    int tag = 0;
    QSize sizeHint() const override { return {18, 18}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    /// Clicking never turns an option off: the owner decides the selection.
    void nextCheckState() override {}
};

/// A pill-shaped segment picker: equally wide segments on a light track with a
/// sliding white indicator under the selected one.
class SegmentedControl : public QWidget {
public:
    explicit SegmentedControl(QWidget* parent = nullptr);

    const std::vector<std::string>& segments() const { return segments_; }
    /// An empty list becomes one empty segment; a selection past the end moves to the last.
    void setSegments(std::vector<std::string> segments);
    int selectedIndex() const { return selectedIndex_; }
    /// Clamped to the segments; the indicator slides to it.
    void setSelectedIndex(int index);
    /// Called after a completed click with the selected index.
    std::function<void(int)> clickAction;

    double segmentWidth() const;
    /// The indicator's frame; while it slides, where it is now.
    QRectF indicatorFrame() const;
    /// The indicator's frame for the selected segment, where a slide ends.
    QRectF indicatorTargetFrame() const;
    /// The segment under x (clamped).
    int segmentAt(double x) const;
    const std::vector<QLabel*>& labels() const { return labels_; }
    bool isAnimating() const { return slide_.state() == QAbstractAnimation::Running; }

    QSize sizeHint() const override { return {300, 32}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void layoutLabels();
    double indicatorX(int index) const;

    QFont textFont_;
    std::vector<std::string> segments_{""};
    std::vector<QLabel*> labels_;
    int selectedIndex_ = 0;
    int mouseTrackingIndex_ = 0;
    double indicatorX_ = 1.5;
    QVariantAnimation slide_;
};

}  // namespace zelk::app
