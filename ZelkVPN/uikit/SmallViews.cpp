#include "ZelkVPN/uikit/SmallViews.h"

#include <QCoreApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QWheelEvent>

#include "ZelkVPN/uikit/Palette.h"
#include "ZelkVPN/uikit/ViewHelpers.h"

namespace zelk::app {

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
    if (viewModel_) viewModel_->listener = nullptr;
}

void LoadingView::setVisible(bool visible) {
    QWidget::setVisible(visible);
    if (visible) {
        spinner->startAnimation();
    } else {
        spinner->stopAnimation();
    }
}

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

BlockingOverlayView::BlockingOverlayView(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_NoMousePropagation); }

void BlockingOverlayView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), QColor(255, 255, 255, 204));
}

void BlockingOverlayView::mousePressEvent(QMouseEvent* event) { event->accept(); }
void BlockingOverlayView::mouseReleaseEvent(QMouseEvent* event) { event->accept(); }
void BlockingOverlayView::enterEvent(QEnterEvent*) { setCursor(Qt::ArrowCursor); }

void DisabledScrollView::wheelEvent(QWheelEvent* event) {
    if (parentScrollView) {
        QWheelEvent copy(event->position(), event->globalPosition(), event->pixelDelta(), event->angleDelta(),
                         event->buttons(), event->modifiers(), event->phase(), event->inverted());
        QCoreApplication::sendEvent(parentScrollView->viewport(), &copy);
    }
    event->accept();
}

ClickableImageView::ClickableImageView(QWidget* parent) : QLabel(parent) { setCursor(Qt::PointingHandCursor); }

void ClickableImageView::mousePressEvent(QMouseEvent* event) {
    event->accept();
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
    setStyleSheet(QStringLiteral("QLineEdit{border:1px solid %1;border-radius:3px;padding:4px 10px;background:white;}")
                      .arg(color.name()));
}

void SettingsTextField::mousePressEvent(QMouseEvent* event) {
    QLineEdit::mousePressEvent(event);
    selectAll();
}

}  // namespace zelk::app
