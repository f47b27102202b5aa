/*
 * Builds the banner for a single notification, a rounded card with icon, texts, action button and
 * close button, along with button, text and opacity helpers. A new banner starts with zero height
 * and full transparency, and stays so until both are lifted. configure() fills in the texts, while
 * bindViewModel() ties the banner to its model and needs viewModel to be set first. Clicks go to
 * the weakly held interactor together with the model, and do nothing once either is gone.
 */
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

#include <mutex>

#include "ZelkVPN/notifications/NotificationsPanel.h"
#include "ZelkVPN/uikit/ViewHelpers.h"

namespace zelk::app {

namespace {

/// A white card with rounded corners.
class CardView final : public QWidget {
public:
    using QWidget::QWidget;

protected:
    // Only the rounded path is filled, so the corners outside the 6-pixel radius show whatever
    // lies behind the card.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath card;
        card.addRoundedRect(QRectF(rect()), 6.0, 6.0);
        painter.fillPath(card, Qt::white);
    }
};

}  // namespace

// The button has no parent yet; it belongs to the caller until a layout or a parent takes it.
QPushButton* plainButton(const QString& text) {
    auto* button = new QPushButton(text);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 0; text-align: left; }"));
    return button;
}

void setActionTitle(QPushButton* button, const std::optional<std::string>& title) {
    const QString text = plainText(title.value_or(""));
    // Qt reads a single "&" in button text as a shortcut marker, so it is doubled to be drawn as a
    // character. The width below is measured from the undoubled text: "A & B" is stored with six
    // characters but drawn with five.
    button->setText(QString(text).replace(u'&', QStringLiteral("&&")));
    // The font must be set before the width is measured, as fontMetrics() follows the button's
    // current font.
    button->setFont(systemFont(12, QFont::Medium));
    // As wide as its title: the title starts where the texts above it do.
    button->setFixedWidth(button->fontMetrics().horizontalAdvance(text) + 2);
    setTextColor(button, QColor(0x46, 0x87, 0xFF));
    button->setVisible(title.has_value());
}

void fillTextStack(QVBoxLayout* stack, QLabel* title, QLabel* subtitle, QPushButton* action) {
    for (auto* label : {title, subtitle}) {
        label->setWordWrap(true);
        // Keeps markup in a pushed text from being interpreted: a "<b>" appears as typed.
        label->setTextFormat(Qt::PlainText);
        label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        // An unbroken run of text is cut at the edge instead of widening the view.
        label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        label->setAttribute(Qt::WA_TranslucentBackground);
    }
    title->setObjectName("titleLabel");
    subtitle->setObjectName("subtitleLabel");
    action->setObjectName("actionButton");
    stack->addWidget(title);
    stack->addWidget(subtitle);
    stack->addWidget(action, 0, Qt::AlignLeft);
}

// A view without an opacity effect counts as fully opaque, which matches setOpacity() installing
// none for 1.0.
double opacityOf(const QWidget* view) {
    const auto* effect = qobject_cast<const QGraphicsOpacityEffect*>(view->graphicsEffect());
    return effect ? effect->opacity() : 1.0;
}

void setOpacity(QWidget* view, double opacity) {
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(view->graphicsEffect());
    if (!effect) {
        if (opacity >= 1.0) return;
        effect = new QGraphicsOpacityEffect(view);
        // The view takes ownership of the effect and deletes a graphics effect of another kind it
        // may have had.
        view->setGraphicsEffect(effect);
    }
    effect->setOpacity(opacity);
    // At full opacity the effect is switched off, so the view paints directly, but it is kept for
    // the next fade and still reports 1.0 to opacityOf().
    effect->setEnabled(opacity < 1.0);
}

void NotificationsSingleView::registerView() {
    // Repeated calls are harmless: the factory is registered once per process.
    static std::once_flag once;
    std::call_once(
        once, [] { ViewFactoryRegistry::shared().registerView(nibName, [] { return new NotificationsSingleView; }); });
}

NotificationsSingleView::NotificationsSingleView()
    : container_(new CardView(this)),
      stackView_(new QVBoxLayout),
      iconView_(new QLabel),
      titleLabel_(new QLabel),
      subtitleLabel_(new QLabel),
      actionButton_(plainButton(QString())),
      closeButton_(plainButton(QStringLiteral("\u00D7"))) {
    setObjectName("notificationsSingleView");
    container_->setObjectName("container");
    auto* outer = new QVBoxLayout(this);
    // The 8 pixels under the card are part of the banner, so the gap to whatever follows collapses
    // with it.
    outer->setContentsMargins(0, 0, 0, 8);
    outer->addWidget(container_);

    auto* row = new QHBoxLayout(container_);
    row->setContentsMargins(12, 12, 8, 12);
    row->setSpacing(12);
    iconView_->setObjectName("iconView");
    iconView_->setFixedSize(32, 32);
    iconView_->setScaledContents(true);
    row->addWidget(iconView_, 0, Qt::AlignTop);

    stackView_->setSpacing(4);
    stackView_->setContentsMargins(0, 0, 0, 0);
    // The labels and the action button have no parent until the stack joins the card's row below,
    // which gives them to the card.
    fillTextStack(stackView_, titleLabel_, subtitleLabel_, actionButton_);
    row->addLayout(stackView_, 1);

    closeButton_->setObjectName("closeButton");
    closeButton_->setFont(systemFont(16));
    closeButton_->setFixedSize(20, 20);
    setTextColor(closeButton_, QColor(0xA3, 0xAC, 0xB2));
    row->addWidget(closeButton_, 0, Qt::AlignTop);

    // Passing this as the context ends the connection when the banner is destroyed, so the
    // captured pointer isn't used afterwards.
    QObject::connect(actionButton_, &QPushButton::clicked, this, [this] { buttonAction(); });
    QObject::connect(closeButton_, &QPushButton::clicked, this, [this] { closeAction(); });

    // Arrives collapsed and invisible until the panel inserts it.
    setZeroHeightConstraintActive(true);
    setOpacity(this, 0.0);
}

void NotificationsSingleView::setZeroHeightConstraintActive(bool active) {
    zeroHeightConstraintActive_ = active;
    // QWIDGETSIZE_MAX is Qt's default maximum, so deactivating lifts the limit and lets the layout
    // decide the height.
    setMaximumHeight(active ? 0 : QWIDGETSIZE_MAX);
}

void NotificationsSingleView::bindViewModel() {
    if (viewModel) followModel(this, viewModel.get(), iconView_);
}

void NotificationsSingleView::configure(const NotificationsSingleViewModel::DTO& dto) {
    setPlainTitle(titleLabel_, dto.title);
    titleLabel_->setFont(systemFont(14, QFont::Bold));
    setTextColor(titleLabel_, QColor(0x33, 0x3B, 0x40));
    setPlainTitle(subtitleLabel_, dto.subtitle);
    subtitleLabel_->setFont(systemFont(12));
    setTextColor(subtitleLabel_, QColor(0x6D, 0x7A, 0x82));
    // Without an action title the button is hidden, and the texts stand alone.
    setActionTitle(actionButton_, dto.actionButtonTitle);
}

void NotificationsSingleView::buttonAction() {
    auto interactor = actionsInteractor.lock();
    // The panel may let go of this banner meanwhile.
    if (const auto model = viewModel; interactor && model) interactor->performAction(model);
}

void NotificationsSingleView::closeAction() {
    auto interactor = actionsInteractor.lock();
    // The local copy keeps the model alive through the call, even if closing makes the banner drop
    // its own reference.
    if (const auto model = viewModel; interactor && model) interactor->closeSingle(model);
}

}  // namespace zelk::app
