/*
 * Holds small widgets that each change one aspect of a standard Qt control: how it paints, which
 * mouse, wheel or key events it keeps, or how it places its text. Most of them report outwards
 * through optional callbacks that are tested before each call. The loading view instead follows a
 * shared view model through a listener it installs and removes. The text fields build on one
 * another, the preferences field adding editing callbacks to the bordered settings field.
 */
#include "ZelkVPN/uikit/SmallViews.h"

#include <QCoreApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyleOptionSlider>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>

#include "ZelkVPN/uikit/Palette.h"
#include "ZelkVPN/uikit/ViewHelpers.h"

namespace zelk::app {

ElidingLabel::ElidingLabel(QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
}

// A minimum width of 0 lets a layout squeeze the label below its text width, which is when eliding
// takes effect.
QSize ElidingLabel::minimumSizeHint() const { return {0, QLabel::minimumSizeHint().height()}; }

void ElidingLabel::paintEvent(QPaintEvent* event) {
    // Selectable text is left to QLabel, which draws the selection, so it is not elided.
    if (textInteractionFlags() & Qt::TextSelectableByMouse) {
        QLabel::paintEvent(event);
        return;
    }
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::WindowText));
    painter.setFont(font());
    painter.drawText(rect(), static_cast<int>(alignment()), fontMetrics().elidedText(text(), Qt::ElideRight, width()));
}

LoadingView::LoadingView() {
    spinner = new ProgressIndicator(this);
    loadingLabel = new QLabel(this);
    loadingLabel->setFont(systemFont(10));
    QPalette colours = loadingLabel->palette();
    colours.setColor(QPalette::WindowText, ThemeColor::subtleText());
    loadingLabel->setPalette(colours);
    auto* column = new QVBoxLayout(this);
    column->setAlignment(Qt::AlignCenter);
    column->addWidget(spinner, 0, Qt::AlignHCenter);
    column->addWidget(loadingLabel, 0, Qt::AlignHCenter);
}

LoadingView::~LoadingView() {
    // The model is shared and may outlive this view, so the listener is taken off it here.
    if (viewModel_) viewModel_->listener = nullptr;
}

// show() and hide() both come through this virtual, so the spinner starts and stops with them.
void LoadingView::setVisible(bool visible) {
    QWidget::setVisible(visible);
    if (visible) {
        spinner->startAnimation();
    } else {
        spinner->stopAnimation();
    }
}

// Detaches from the old model before taking the new one; null leaves the view without a model and
// the label text as it was. The listener carries only later changes, so the current text is copied
// once at the end.
void LoadingView::setViewModel(std::shared_ptr<LoadingViewModel> viewModel) {
    if (viewModel_) viewModel_->listener = nullptr;
    viewModel_ = std::move(viewModel);
    if (!viewModel_) return;
    QPointer<QLabel> label(loadingLabel);
    viewModel_->listener = [label](const std::string& text) {
        if (label) label->setText(QString::fromStdString(text));
    };
    loadingLabel->setText(QString::fromStdString(viewModel_->loadingText));
}

// The attribute keeps mouse events that this widget ignores from passing to its parent, adding to
// the handlers below that accept presses and releases.
BlockingOverlayView::BlockingOverlayView(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_NoMousePropagation); }

void BlockingOverlayView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // Alpha 204 of 255 is 80% white, so the covered content stays faintly visible.
    painter.fillRect(rect(), QColor(255, 255, 255, 204));
}

void BlockingOverlayView::mousePressEvent(QMouseEvent* event) { event->accept(); }
void BlockingOverlayView::mouseReleaseEvent(QMouseEvent* event) { event->accept(); }
void BlockingOverlayView::enterEvent(QEnterEvent*) { setCursor(Qt::ArrowCursor); }

// Passes the gesture to the parent scroll view's viewport instead of scrolling here. Accepting the
// original, even with no parent set, stops Qt from also propagating it up the widget tree.
void DisabledScrollView::wheelEvent(QWheelEvent* event) {
    if (parentScrollView) {
        QWheelEvent copy(event->position(), event->globalPosition(), event->pixelDelta(), event->angleDelta(),
                         event->buttons(), event->modifiers(), event->phase(), event->inverted());
        QCoreApplication::sendEvent(parentScrollView->viewport(), &copy);
    }
    event->accept();
}

TransparentScroller::TransparentScroller(Qt::Orientation orientation, QWidget* parent)
    : QScrollBar(orientation, parent) {
    // QScrollBar's own constructor turns this attribute on; off, Qt paints what lies behind before
    // the knob is drawn.
    setAttribute(Qt::WA_OpaquePaintEvent, false);
    setAutoFillBackground(false);
}

void TransparentScroller::paintEvent(QPaintEvent*) {
    QStyleOptionSlider option;
    initStyleOption(&option);
    option.subControls = QStyle::SC_ScrollBarSlider;
    // Drops hover or press state belonging to the arrows and groove, leaving only the knob able to
    // look active.
    option.activeSubControls &= QStyle::SC_ScrollBarSlider;
    const QRect knob = style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, this);
    if (knob.isEmpty()) return;
    // Styles paint the groove along with the knob: only the knob's own rectangle is let through.
    QPainter painter(this);
    painter.setClipRect(knob);
    style()->drawComplexControl(QStyle::CC_ScrollBar, &option, &painter, this);
}

ClickableImageView::ClickableImageView(QWidget* parent) : QLabel(parent) { setCursor(Qt::PointingHandCursor); }

void ClickableImageView::mousePressEvent(QMouseEvent* event) {
    event->accept();
    // Fires on the press of any mouse button, without waiting for the release.
    if (clickCallback) clickCallback();
}

SettingsTextField::SettingsTextField(QWidget* parent)
    : QLineEdit(parent),
      defaultColor(AppColor::fieldBorderGrey()),
      warningColor(AppColor::warningRed()),
      currentColor(defaultColor) {
    setFont(systemFont(13));
    setBorderColor(defaultColor);
}

void SettingsTextField::setBorderColor(const QColor& color) {
    currentColor = color;
    // name() yields #rrggbb without alpha: the default 191, 195, 198 becomes #bfc3c6.
    setStyleSheet(QStringLiteral("QLineEdit{border:1px solid %1;border-radius:3px;padding:4px 10px;background:white;}")
                      .arg(color.name()));
}

void SettingsTextField::mousePressEvent(QMouseEvent* event) {
    QLineEdit::mousePressEvent(event);
    // Must follow the base handler, which places the cursor and would clear the selection.
    selectAll();
}

PreferencesTextField::PreferencesTextField(QWidget* parent) : SettingsTextField(parent) {
    QObject::connect(this, &QLineEdit::editingFinished, this, [this] {
        if (delegate_ == this && finishEditingCallback) finishEditingCallback(text().toStdString());
    });
    // textEdited is emitted for user edits but not for setText, so filling the field from code
    // does not run changeCallback.
    QObject::connect(this, &QLineEdit::textEdited, this, [this] {
        if (delegate_ == this && changeCallback) changeCallback();
    });
}

// Accepts only null or the field itself. Null switches off the finish and change callbacks as well
// as the Escape handling.
void PreferencesTextField::setDelegate(const QObject* delegate) {
    if (delegate && delegate != this) fatalError("Custom delegate is not supported on PreferencesTextField.");
    delegate_ = delegate;
}

void PreferencesTextField::keyPressEvent(QKeyEvent* event) {
    if (delegate_ == this && event->key() == Qt::Key_Escape) {
        // Handled here whether or not anyone listens: a window around the field does not see it.
        event->accept();
        if (cancelEditingCallback) cancelEditingCallback();
        return;
    }
    SettingsTextField::keyPressEvent(event);
}

VerticallyCenteredTextFieldCell::VerticallyCenteredTextFieldCell(QWidget* parent) : QLineEdit(parent) {
    setFrame(false);
    setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    QPalette colours = palette();
    colours.setColor(QPalette::Base, Qt::transparent);
    setPalette(colours);
    setAutoFillBackground(false);
    setPadding(leftPadding_, rightPadding_);
}

void VerticallyCenteredTextFieldCell::setPadding(double left, double right) {
    leftPadding_ = left;
    rightPadding_ = right;
    // Qt's margins take whole pixels, so 2.5 is applied as 3, while the rectangles below use the
    // unrounded values.
    setTextMargins(qRound(left), 0, qRound(right), 0);
}

QSizeF VerticallyCenteredTextFieldCell::cellSizeForBounds(const QRectF& bounds) const {
    // Whole pixels, as the line is laid out.
    const QFontMetrics metrics(font());
    // The width is the text's or the available one, whichever is smaller; a negative available
    // width counts as 0.
    return {std::min<double>(metrics.horizontalAdvance(text()), std::max(0.0, bounds.width())),
            static_cast<double>(metrics.height())};
}

QSizeF VerticallyCenteredTextFieldCell::fittedSize(const QRectF& frame) const {
    return cellSizeForBounds(
        QRectF(frame.left() + leftPadding_, frame.top(), frame.width() - leftPadding_ - rightPadding_, frame.height()));
}

// Centres the text vertically, relative to the frame's own origin. With paddings of 4, a 100 by 30
// frame and text measuring 50 by 16, the result is x 4, y 7, width 50, height 16.
QRectF VerticallyCenteredTextFieldCell::titleRectForBounds(const QRectF& frame) const {
    const QSizeF fitted = fittedSize(frame);
    return {leftPadding_, (frame.height() - fitted.height()) * 0.5, fitted.width(), fitted.height()};
}

// Has the same x, y and height as the title rectangle, so text does not jump between the two, but
// spans the full padded width: 92 in a frame 100 wide with paddings of 4.
QRectF VerticallyCenteredTextFieldCell::editingRectForBounds(const QRectF& frame) const {
    const QSizeF fitted = fittedSize(frame);
    return {leftPadding_, (frame.height() - fitted.height()) * 0.5, frame.width() - leftPadding_ - rightPadding_,
            fitted.height()};
}

}  // namespace zelk::app
