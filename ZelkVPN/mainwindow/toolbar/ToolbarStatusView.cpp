/*
 * Shows the connection status in a fixed-size panel of three parts (status icon with word, server
 * or IP line, help) and animates changes to it. The factory functions turn an application state
 * into the images, colours and texts to show. Movement is expressed as steps, functions of a
 * progress from 0 to 1, which runAnimationGroup() drives over time or applies at once. Each step
 * takes a number from a counter on its widget and falls silent once a newer step of its kind
 * exists. Clicks leave through the clickedInfoButton and clickedHelpButton callbacks.
 */
#include "ZelkVPN/mainwindow/toolbar/ToolbarStatusView.h"

#include <QAbstractAnimation>
#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>

#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/uikit/Palette.h"
#include "ZelkVPN/uikit/SmallViews.h"
#include "ZelkVPN/uikit/ViewHelpers.h"
#include "ZelkVPN/uikit/ZelkButton.h"

namespace zelk::app {

namespace {

using AppState = core::AppStateManagerConstants::AppState;

std::optional<QImage> image(const char* name) { return imageNamed(name); }

// Goes through QString because upper-casing the std::string byte by byte would miss letters that
// take several bytes in UTF-8.
std::string upperCased(const std::string& text) { return QString::fromStdString(text).toUpper().toStdString(); }

ToolbarStatusViewConfiguration::CenterViewAppearance appearance(const char* image, const QColor& color,
                                                                const std::string& text) {
    // The parameter hides the image() helper above, hence the direct call to imageNamed().
    return {imageNamed(image), color, text};
}

/// "<name> <paused>" for a held connection, the maintenance text without a name.
std::string heldServerText(const std::optional<std::string>& serverName, bool snoozed) {
    // Tested before the snoozed flag, so a snoozed connection without a name gets the maintenance
    // text as well.
    if (!serverName) return strings::connectedToMaintenanceServer();
    return snoozed ? *serverName + " " + strings::connectionSnoozed() : *serverName;
}

/// The status part: the icon above the word, both centred, or both against the
/// trailing edge while the trailing constraint is in force.
class StatusPartView final : public QWidget {
public:
    explicit StatusPartView(ToolbarStatusView* owner) : QWidget(owner), owner_(owner) {}
    // Positions both children by hand, as the part has no layout. It runs on each resize, so the
    // contents follow while the part's width slides, and from placeStatusContents() when a
    // constraint changed but the size did not.
    void place() {
        // The part exists before its image does, so there may be nothing to place yet.
        if (!owner_->connectionStatusImage) return;
        // If both constraints are active, centring wins.
        const bool trailing = owner_->connectionStatusViewTrailingConstraint.active &&
                              !owner_->connectionStatusViewCenterXConstraint.active;
        const QSize icon = owner_->connectionStatusImage->size();
        const QSize word(std::max(0, owner_->connectionStatusLabel->sizeHint().width()),
                         owner_->connectionStatusLabel->sizeHint().height());
        // Against the trailing edge the word is faded out: the icon alone is centred.
        const int top = trailing ? (height() - icon.height()) / 2 : (height() - icon.height() - 1 - word.height()) / 2;
        const int trailingInset = 6;
        const auto left = [&](int itemWidth) {
            // For a part 70 px wide and an icon of 14, this gives 70 - 6 - 14 = 50 at the trailing
            // edge and (70 - 14) / 2 = 28 when centred.
            return trailing ? width() - trailingInset - itemWidth : (width() - itemWidth) / 2;
        };
        owner_->connectionStatusImage->setGeometry(QRect(QPoint(left(icon.width()), top), icon));
        owner_->connectionStatusLabel->setGeometry(QRect(QPoint(left(word.width()), top + icon.height() + 1), word));
    }

protected:
    void resizeEvent(QResizeEvent*) override { place(); }

private:
    ToolbarStatusView* owner_;
};

QWidget* makeSeparator() {
    auto* separator = new QWidget;
    separator->setObjectName("separator");
    // Makes a plain QWidget paint the background given in its style sheet.
    separator->setAttribute(Qt::WA_StyledBackground);
    separator->setStyleSheet(QStringLiteral("background:%1;").arg(ThemeColor::separatorGrey().name()));
    separator->setFixedSize(ToolbarStatusView::separatorWidth, ToolbarStatusView::separatorOuterHeight);
    return separator;
}

QLabel* makeLabel(QWidget* parent, const QString& objectName) {
    auto* label = new ElidingLabel(parent);
    label->setObjectName(objectName);
    label->setFont(systemFont(12));
    return label;
}

}  // namespace

// ---- configurations

namespace ToolbarStatusViewConfigurationFactory {

ToolbarStatusViewConfiguration configuration(const AppState& state, const std::optional<std::string>& serverName) {
    const auto unprotected = [] {
        return appearance("statusBarUnprotected", AppColor::disconnectRed(), strings::unprotected());
    };
    // There is no default label, so the compiler can warn when a new state is not handled here. A
    // value outside the listed cases falls through to the empty configuration at the end.
    switch (state.stateCase()) {
        case AppState::Case::error: {
            // Relies on a state in the error case carrying its error. Only a timeout has its own
            // text; other errors share the general one.
            const bool timedOut = state.appCoreError()->errorCase() == core::AppCoreError::Case::timeout;
            return {appearance("statusBarWarning", AppColor::warningOrange(), upperCased(strings::error())),
                    std::nullopt, timedOut ? strings::cantEstablishConnection() : strings::somethingWentWrong(), true};
        }
        case AppState::Case::connected:
            return {appearance("statusBarProtected", AppColor::connectedGreen(), strings::protected_()),
                    image("statusBarGateway"), heldServerText(serverName, false), true};
        case AppState::Case::connecting:
            // The one state without a centre appearance: it supplies just the progress image and a
            // text, which names the server if one is known.
            return {
                std::nullopt, image("statusBarProgress"),
                serverName ? formatWithText(strings::mainConnectingTo(), *serverName) : strings::findingBestServer(),
                false};
        case AppState::Case::disconnected:
        case AppState::Case::disconnecting: return {unprotected(), std::nullopt, strings::connectNow(), false};
        case AppState::Case::requireSession:
            return {unprotected(), std::nullopt, strings::actionRequiredToContinue(), false};
        case AppState::Case::snoozed:
            // A snoozed connection has the look of an unprotected one but keeps the gateway image
            // and the server's name, as when connected.
            return {unprotected(), image("statusBarGateway"), heldServerText(serverName, true), true};
    }
    return {};
}

ToolbarStatusViewConfiguration trustedNetworkConfiguration(bool notOnEthernet) {
    return {appearance("statusBarDisabled", QColor(Qt::gray), strings::disabled()), std::nullopt,
            notOnEthernet ? strings::autoConnectUsingTrusted() : strings::autoConnectUsingTrustedNetwork(), true};
}

ToolbarStatusViewConfiguration autoConnectConfiguration(const std::optional<std::string>& serverName, bool snoozed) {
    return {appearance("statusBarAutoConnect", AppColor::statusBlue(), strings::auto_()), image("statusBarGateway"),
            heldServerText(serverName, snoozed), true};
}

}  // namespace ToolbarStatusViewConfigurationFactory

// ---- animation

void runAnimationGroup(QObject* owner, int milliseconds, QEasingCurve::Type curve, bool animated,
                       std::vector<AnimationStep> steps, std::function<void()> completion) {
    // Without animation everything happens before the function returns, the completion included,
    // so a caller must have its own state in order before calling.
    if (!animated) {
        for (const auto& step : steps) step(1.0);
        if (completion) completion();
        return;
    }
    // Both handlers below need the steps after this function has returned, so they share one copy.
    auto shared = std::make_shared<std::vector<AnimationStep>>(std::move(steps));
    // The owner as parent ends the animation with it, and lets ~ToolbarStatusView() find the
    // animations that are still running.
    auto* animation = new QVariantAnimation(owner);
    animation->setDuration(milliseconds);
    animation->setStartValue(0.0);
    animation->setEndValue(1.0);
    animation->setEasingCurve(curve);
    // The progress handed to the steps already has the easing curve applied, so the steps
    // themselves interpolate linearly.
    QObject::connect(animation, &QVariantAnimation::valueChanged, animation, [shared](const QVariant& progress) {
        for (const auto& step : *shared) step(progress.toDouble());
    });
    // stateChanged is used rather than finished because stop() does not emit finished. An
    // animation cut short thus still brings its steps to their end values and runs the completion.
    QObject::connect(animation, &QAbstractAnimation::stateChanged, animation,
                     [shared, completion = std::move(completion)](QAbstractAnimation::State state) {
                         // The signal also reports the change to Running at the start, which must
                         // not finish the steps.
                         if (state != QAbstractAnimation::Stopped) return;
                         for (const auto& step : *shared) step(1.0);
                         if (completion) completion();
                     });
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

namespace {

/// Marks `widget` as driven by a new step of `kind` and answers the step's number.
int takeOver(QWidget* widget, const char* kind) {
    // A property that was never set reads as 0, so the first step gets number 1. When a second
    // step takes number 2, the first one finds 2 instead of its own 1 and does nothing more.
    // Slides and fades count under different names and do not cancel each other.
    const int generation = widget->property(kind).toInt() + 1;
    widget->setProperty(kind, generation);
    return generation;
}

AnimationStep slideStep(ToolbarStatusView* view, QWidget* part, const ToolbarLayoutConstraint& constraint) {
    const int generation = takeOver(part, "zelkSlide");
    // setFixedWidth() sets minimum and maximum alike, so the maximum is the width last set, even
    // if the layout has not run since. Before the first slide it is Qt's very large default, which
    // does no harm at progress 1.0, where only the constraint's constant counts.
    const double from = part->maximumWidth();
    QPointer<ToolbarStatusView> owner(view);
    QPointer<QWidget> target(part);
    // Kept as a pointer so that each tick reads the current constant and a later change to it is
    // followed. The constraint must be a member of the view, since the check on owner is what
    // guards this pointer.
    const ToolbarLayoutConstraint* rule = &constraint;
    return [owner, target, rule, from, generation](double progress) {
        if (!owner || !target || target->property("zelkSlide").toInt() != generation) return;
        // From 70 to a constant of 101, progress 0.5 gives 85.5, which rounds to 86.
        target->setFixedWidth(static_cast<int>(std::lround(from + (rule->constant - from) * progress)));
    };
}

}  // namespace

AnimationStep fadeStep(QWidget* widget, double alpha) {
    const int generation = takeOver(widget, "zelkFade");
    // The starting opacity is captured when the step is built, not when it first runs, so a step
    // should be built just before its group starts. From 1.0 to 0.0, progress 0.25 gives 0.75.
    const double from = ToolbarStatusView::alpha(widget);
    QPointer<QWidget> target(widget);
    return [target, from, alpha, generation](double progress) {
        if (!target || target->property("zelkFade").toInt() != generation) return;
        ToolbarStatusView::setAlpha(target, from + (alpha - from) * progress);
    };
}

// ---- small views

ToolbarImageView::ToolbarImageView(QWidget* parent) : QWidget(parent) {
    // Presses on the picture go to the widget beneath, so the server image counts as part of the
    // clickable info area.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void ToolbarImageView::setImage(const QImage& image) {
    image_ = image;
    updateGeometry();
    update();
}

void ToolbarImageView::paintEvent(QPaintEvent*) {
    if (image_.isNull()) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // Fits the image into the widget without distorting it: 32 x 16 in a widget of 14 x 14 is
    // drawn at 14 x 7.
    const QSizeF size = image_.deviceIndependentSize().scaled(QSizeF(this->size()), Qt::KeepAspectRatio);
    // With the origin in the middle, the rotation turns the image about its own centre.
    painter.translate(width() / 2.0, height() / 2.0);
    // The angle comes from the dynamic property "rotation", in degrees, and is 0 while unset.
    // QPainter turns clockwise for positive angles, so the minus sign makes positive values turn
    // counter-clockwise.
    painter.rotate(-property("rotation").toDouble());
    painter.drawImage(QRectF(QPointF(-size.width() / 2, -size.height() / 2), size), image_);
}

// ---- the view

void ToolbarStatusView::registerView() {
    ViewFactoryRegistry::shared().registerView(nibName, [] { return new ToolbarStatusView; });
}

ToolbarStatusView::ToolbarStatusView(QWidget* parent) : QWidget(parent) {
    setObjectName("toolbarStatusView");
    setFixedSize(440, 36);

    stackView = new QHBoxLayout(this);
    // Leaves the outermost pixel free for the outline drawn in paintEvent(), so the parts are 36 -
    // 2 = 34 px high.
    stackView->setContentsMargins(1, 1, 1, 1);
    stackView->setSpacing(0);

    auto* statusPart = new StatusPartView(this);
    connectionStatusView = statusPart;
    connectionStatusView->setObjectName("connectionStatusView");
    connectionStatusImage = new ToolbarImageView(statusPart);
    connectionStatusImage->setObjectName("connectionStatusImage");
    connectionStatusImage->setFixedSize(14, 14);
    connectionStatusLabel = new QLabel(statusPart);
    connectionStatusLabel->setObjectName("connectionStatusLabel");
    connectionStatusLabel->setTextFormat(Qt::PlainText);
    connectionStatusLabel->setAlignment(Qt::AlignCenter);

    connectionInfoView = new QWidget(this);
    connectionInfoView->setObjectName("connectionInfoView");
    connectionInfoView->setCursor(Qt::PointingHandCursor);
    auto* infoRow = new QHBoxLayout(connectionInfoView);
    infoRow->setContentsMargins(10, 0, 10, 0);
    // Builds an icon and a label side by side and stores them in the members passed by reference.
    // The stretches on both sides keep the pair centred in the line.
    const auto makeLine = [this](const char* name, ToolbarImageView*& image, QLabel*& label) {
        auto* line = new QWidget(connectionInfoView);
        line->setObjectName(QStringLiteral("%1View").arg(name));
        auto* row = new QHBoxLayout(line);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(6);
        image = new ToolbarImageView(line);
        image->setObjectName(QStringLiteral("%1Image").arg(name));
        label = makeLabel(line, QStringLiteral("%1Label").arg(name));
        row->addStretch();
        row->addWidget(image);
        row->addWidget(label);
        row->addStretch();
        return line;
    };
    connectionInfoServerView = makeLine("connectionInfoServer", connectionInfoServerImage, connectionInfoServerLabel);
    connectionInfoIpView = makeLine("connectionInfoIp", connectionInfoIpImage, connectionInfoIpLabel);
    connectionInfoIpImage->setFixedSize(14, 14);
    connectionInfoIpImage->setImage(imageNamed("statusBarIp"));
    setTextColor(connectionInfoIpLabel, AppColor::statusTitleText());
    connectionInfoResolveIssuesLabel =
        makeLabel(connectionInfoView, QStringLiteral("connectionInfoResolveIssuesLabel"));
    connectionInfoResolveIssuesLabel->setAlignment(Qt::AlignCenter);
    // The two lines and the issues label have equal stretch, and a hidden one takes no room, so a
    // single visible one fills the whole row.
    infoRow->addWidget(connectionInfoServerView, 1);
    infoRow->addWidget(connectionInfoIpView, 1);
    infoRow->addWidget(connectionInfoResolveIssuesLabel, 1);

    connectionHelpView = new QWidget(this);
    connectionHelpView->setObjectName("connectionHelpView");
    auto* helpRow = new QHBoxLayout(connectionHelpView);
    helpRow->setContentsMargins(0, 0, 0, 0);
    connectionHelpButton = new ZelkButton(ZelkButtonConfiguration::defaultConfiguration(), connectionHelpView);
    connectionHelpButton->setObjectName("connectionHelpButton");
    connectionHelpButton->clickAction = [this] { helpButtonAction(); };
    // No background image: the button is drawn clear.
    connectionHelpCloseButton =
        new ZelkButton(ZelkButtonConfiguration{ZelkButtonConfiguration::OnlyImage{imageNamed("statusBarClose")},
                                               ZelkButtonConfiguration::ImageBackground{""}, 0, 5},
                       connectionHelpView);
    connectionHelpCloseButton->setObjectName("connectionHelpCloseButton");
    connectionHelpCloseButton->setFixedSize(20, 20);
    connectionHelpCloseButton->hide();
    helpRow->addWidget(connectionHelpButton, 0, Qt::AlignCenter);
    helpRow->addWidget(connectionHelpCloseButton, 0, Qt::AlignCenter);

    stackView->addWidget(connectionStatusView);
    // The only part with a stretch factor: it takes the width that the status and help parts
    // leave.
    stackView->addWidget(connectionInfoView, 1);
    stackView->addWidget(connectionHelpView);

    connectionInfoServerLabel->setText(QString::fromStdString(strings::connectNow()));
    layoutSubtree();

    // What the view's set-up does once loaded.
    setUpInfoView();
    setUpHelpButton();
    // Has to come after the three parts are in the stack, whose positions it looks up, and before
    // the loop below, which needs both separators.
    insertSeparators();
    for (QWidget* faded : {static_cast<QWidget*>(connectionStatusImage), static_cast<QWidget*>(connectionStatusLabel),
                           static_cast<QWidget*>(connectionInfoServerImage),
                           static_cast<QWidget*>(connectionInfoServerLabel), labelSeparator_, buttonSeparator_}) {
        // An effect belongs to one widget, so each gets its own. setAlpha(), and with it
        // fadeStep(), has no effect on a widget without one.
        auto* effect = new QGraphicsOpacityEffect(faded);
        effect->setOpacity(1.0);
        faded->setGraphicsEffect(effect);
    }
}

ToolbarStatusView::~ToolbarStatusView() {
    // Running transitions end here without touching the parts being taken down.
    for (auto* animation : findChildren<QAbstractAnimation*>(QString(), Qt::FindDirectChildrenOnly)) {
        // Deleting a running animation emits stateChanged with Stopped, whose handler would run
        // the last steps and the completion on a view that is half gone.
        animation->blockSignals(true);
        delete animation;
    }
}

void ToolbarStatusView::setUpInfoView() {
    // The info area is a plain QWidget without a click signal, so eventFilter() recognises clicks
    // on it.
    connectionInfoView->installEventFilter(this);
    setTextColor(connectionInfoServerLabel, AppColor::statusTitleText());
    setTextColor(connectionInfoResolveIssuesLabel, AppColor::statusTitleText());
    connectionInfoResolveIssuesLabel->setText(QString::fromStdString(strings::resolveConnectionIssues()));
    connectionInfoResolveIssuesLabel->hide();
    // The panel starts with the server line alone; toggleIpLine() swaps it for this one.
    connectionInfoIpView->hide();
    connectionInfoIpLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    connectionInfoIpLabel->setAutoFillBackground(false);
}

void ToolbarStatusView::setUpHelpButton() {
    connectionHelpButton->setConfiguration(ZelkButtonConfiguration{
        ZelkButtonConfiguration::OnlyTitle{{systemFont(connectionHelpButtonFontSize, QFont::Medium), strings::help(),
                                            AppColor::statusBlue(), Qt::AlignHCenter}},
        ZelkButtonConfiguration::ImageBackground{""}, ZelkButtonConfiguration::defaultCornerRadius, 8});
}

void ToolbarStatusView::insertSeparators() {
    const auto insertBefore = [this](QWidget* target) -> QWidget* {
        // Looked up at each call because the first insertion shifts what follows: the first
        // separator goes in at 1, which moves the help part from 2 to 3, where the second one goes
        // in.
        const int index = stackView->indexOf(target);
        if (index < 0) return nullptr;
        QWidget* separator = makeSeparator();
        separator->setParent(this);
        stackView->insertWidget(index, separator, 0, Qt::AlignVCenter);
        return separator;
    };
    labelSeparator_ = insertBefore(connectionInfoView);
    buttonSeparator_ = insertBefore(connectionHelpView);
}

void ToolbarStatusView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(ThemeColor::separatorGrey(), 1));
    painter.setBrush(Qt::NoBrush);
    // A 1 px pen is centred on its path, so the half-pixel inset makes the straight edges cover
    // whole pixels: 440 x 36 is outlined as 439 x 35 from (0.5, 0.5).
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
}

bool ToolbarStatusView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == connectionInfoView) {
        if (event->type() == QEvent::MouseButtonPress) {
            // Pressing another button clears the mark, so a click needs a left press followed
            // directly by a left release.
            pressedOnInfo_ = static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton;
        } else if (event->type() == QEvent::MouseButtonRelease) {
            const auto* release = static_cast<QMouseEvent*>(event);
            // A press that is dragged out of the area and released there does not count.
            const bool click = pressedOnInfo_ && release->button() == Qt::LeftButton &&
                               connectionInfoView->rect().contains(release->position().toPoint());
            // Cleared before the callback runs, so whatever it triggers starts from a clean state.
            pressedOnInfo_ = false;
            if (click) infoButtonAction();
        }
    }
    // The events are only observed here: the base filter's answer is passed on, so they still
    // reach the info view.
    return QWidget::eventFilter(watched, event);
}

void ToolbarStatusView::infoButtonAction() {
    if (clickedInfoButton) clickedInfoButton();
}

void ToolbarStatusView::helpButtonAction() {
    if (clickedHelpButton) clickedHelpButton();
}

void ToolbarStatusView::toggleIpLine() {
    // isHidden() tells the widget's own setting, whereas isVisible() would also be false while the
    // whole panel is off screen. A hidden IP line is shown and the server line hidden, and the
    // other way round.
    const bool ipHidden = connectionInfoIpView->isHidden();
    connectionInfoIpView->setHidden(!ipHidden);
    connectionInfoServerView->setHidden(ipHidden);
}

double ToolbarStatusView::alpha(const QWidget* widget) {
    if (const auto* effect = qobject_cast<const QGraphicsOpacityEffect*>(widget->graphicsEffect())) {
        return effect->opacity();
    }
    // A widget without an opacity effect is drawn fully opaque.
    return 1.0;
}

void ToolbarStatusView::setAlpha(QWidget* widget, double alpha) {
    if (auto* effect = qobject_cast<QGraphicsOpacityEffect*>(widget->graphicsEffect())) effect->setOpacity(alpha);
}

void ToolbarStatusView::layoutSubtree() {
    // Building these steps also takes the widths over from slides still running, which then stop
    // changing them.
    for (const auto& step : layoutSubtreeSteps()) step(1.0);
}

// The cast holds because the constructor stores a StatusPartView in this member.
void ToolbarStatusView::placeStatusContents() { static_cast<StatusPartView*>(connectionStatusView)->place(); }

std::vector<AnimationStep> ToolbarStatusView::layoutSubtreeSteps() {
    // The image size and the status contents change at once; only the two part widths are left to
    // the returned steps. Calling this already silences earlier slides, so the steps have to be
    // run, or the widths stay where they are.
    connectionInfoServerImage->setFixedSize(static_cast<int>(connectionInfoServerImageWidth.constant),
                                            static_cast<int>(connectionInfoServerImageHeight.constant));
    placeStatusContents();
    return {slideStep(this, connectionStatusView, connectionStatusViewWidthConstraint),
            slideStep(this, connectionHelpView, connectionHelpViewWidthConstraint)};
}

}  // namespace zelk::app
