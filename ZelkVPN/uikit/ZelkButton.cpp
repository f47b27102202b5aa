/*
 * Paints push buttons from a stored configuration rather than from the toolkit's own text and
 * icon. Applying a configuration derives the border and face state from it, and painting later
 * reads all of these back in layers: background, contents, then a dim overlay. Mouse clicks and a
 * matching key typed in the window both end in the `clicked` signal, which runs the caller's
 * callback. The key route works once the button has been shown, since that is when it starts
 * watching its window. A simpler second button leaves its painting to the toolkit and a style
 * sheet; both kinds share one cursor filter.
 */
#include "ZelkVPN/uikit/ZelkButton.h"

#include <QApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStyleOptionButton>

#include "ZelkVPN/uikit/Palette.h"
#include "ZelkVPN/uikit/ViewHelpers.h"

namespace zelk::app {

namespace {

// Event filter that is also a child of the button it watches, so Qt deletes it together with the
// button.
class PointingHandCursor final : public QObject {
public:
    explicit PointingHandCursor(QAbstractButton* button) : QObject(button) { button->installEventFilter(this); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // Also called while the button is being destroyed, when it is no button any more.
        auto* button = qobject_cast<QAbstractButton*>(watched);
        if (!button) return false;
        switch (event->type()) {
            case QEvent::Enter:
            case QEvent::EnabledChange:
                // A button enabled while the pointer is elsewhere keeps its cursor until the next
                // Enter; one disabled under the pointer gets the arrow at once.
                if (button->isEnabled() && (event->type() == QEvent::Enter || button->underMouse())) {
                    button->setCursor(Qt::PointingHandCursor);
                } else if (!button->isEnabled()) {
                    button->setCursor(Qt::ArrowCursor);
                }
                break;
            case QEvent::Leave: button->setCursor(Qt::ArrowCursor); break;
            default: break;
        }
        // False lets the event go on to the button, whose own hover and enabled handling still has
        // to run.
        return false;
    }
};

// The title part of the contents, or null when they are an image alone. The pointer leads into
// `configuration` and is good only until its contents are replaced.
const ZelkButtonConfiguration::TitleConfiguration* titleConfiguration(const ZelkButtonConfiguration& configuration) {
    if (const auto* both = std::get_if<ZelkButtonConfiguration::ImageAndTitle>(&configuration.contentsType)) {
        return &both->titleConfiguration;
    }
    if (const auto* title = std::get_if<ZelkButtonConfiguration::OnlyTitle>(&configuration.contentsType)) {
        return &title->titleConfiguration;
    }
    return nullptr;
}

/// Draws `image` over `target` with its left and right 8 px kept and the middle stretched.
void drawThreeSlice(QPainter& painter, const QImage& image, const QRect& target) {
    // Source rectangles count image pixels, target ones widget pixels. At ratio 2 an image 64
    // pixels wide has caps of 16 and a middle of 32; on a 100 px target the caps take 8 each and
    // the middle stretches to 84.
    const qreal scale = image.devicePixelRatio();
    const int cap = 8;
    const QRectF source(0, 0, image.width(), image.height());
    const qreal sourceCap = cap * scale;
    painter.drawImage(QRectF(target.left(), target.top(), cap, target.height()), image,
                      QRectF(0, 0, sourceCap, source.height()));
    painter.drawImage(QRectF(target.left() + cap, target.top(), target.width() - 2 * cap, target.height()), image,
                      QRectF(sourceCap, 0, source.width() - 2 * sourceCap, source.height()));
    // `QRect::right()` is the last column inside, hence the 1: for a target from 0 to 99 the right
    // cap starts at 92.
    painter.drawImage(QRectF(target.right() + 1 - cap, target.top(), cap, target.height()), image,
                      QRectF(source.width() - sourceCap, 0, sourceCap, source.height()));
}

}  // namespace

void installPointingHandCursor(QAbstractButton* button) {
    // The dynamic property marks a button that already has its filter, so a repeated call adds no
    // second one.
    if (button->property("zelkPointingHandCursor").toBool()) return;
    button->setProperty("zelkPointingHandCursor", true);
    new PointingHandCursor(button);
}

ZelkButtonConfiguration::TitleConfiguration ZelkButtonConfiguration::standardTitle(const std::string& title) {
    return {systemFont(13), title, QColor(Qt::white), Qt::AlignHCenter};
}

const ZelkButtonConfiguration& ZelkButtonConfiguration::defaultConfiguration() {
    // Built on the first call and then shared, so callers get a reference that stays good.
    static const ZelkButtonConfiguration configuration{OnlyTitle{standardTitle("Button")},
                                                       ImageBackground{primaryBackgroundImage}, defaultCornerRadius,
                                                       defaultWidthPadding};
    return configuration;
}

ZelkButtonConfiguration ZelkButtonConfiguration::title(const std::string& title, double widthPadding) {
    return {OnlyTitle{standardTitle(title)}, ImageBackground{primaryBackgroundImage}, defaultCornerRadius,
            widthPadding};
}

ZelkButtonConfiguration ZelkButtonConfiguration::bezeledTitle(const std::string& title) {
    return {OnlyTitle{standardTitle(title)}, Bezeled{BezelStyle::texturedSquare}, defaultCornerRadius,
            defaultWidthPadding};
}

ZelkButtonConfiguration ZelkButtonConfiguration::image(const QImage& image) {
    return {OnlyImage{image}, ImageBackground{primaryBackgroundImage}, defaultCornerRadius, defaultWidthPadding};
}

ZelkButton::ZelkButton(const ZelkButtonConfiguration& configuration, QWidget* parent)
    : QPushButton(parent), configuration_(configuration) {
    // The overlay darkens a light face and lightens a dark one; read once.
    const bool light = palette().color(QPalette::Window).lightness() >= 128;
    // Alpha is out of 255: 26 gives about 10 % black, 51 gives 20 % white.
    dimColor_ = light ? QColor(0, 0, 0, 26) : QColor(255, 255, 255, 51);
    // `clickAction` is looked up at each click, so it may be set or replaced after construction;
    // while empty, a click does nothing.
    QObject::connect(this, &QAbstractButton::clicked, this, [this] {
        if (clickAction) clickAction();
    });
    installPointingHandCursor(this);
    apply(configuration_);
}

void ZelkButton::setConfiguration(const ZelkButtonConfiguration& configuration) {
    configuration_ = configuration;
    apply(configuration_);
}

void ZelkButton::apply(const ZelkButtonConfiguration& configuration) {
    // The constructor and `setConfiguration` pass `configuration_` itself, so this may be a
    // self-assignment.
    configuration_ = configuration;
    bordered_ = std::holds_alternative<ZelkButtonConfiguration::Bezeled>(configuration.backgroundType);
    setFlat(!bordered_);
    // Drops the grey face left by `applyPlainTitleStyle`, which would otherwise hide the new
    // background image.
    faceColor_.reset();
    plainTitle_.clear();
    if (const auto* title = titleConfiguration(configuration)) {
        // A title shows as it is written: "&" marks no keyboard shortcut.
        setText(QString::fromStdString(title->title).replace(QLatin1Char('&'), QLatin1String("&&")));
        setFont(title->font);
    }
    // `sizeHint` depends on the title, image and padding, so the layout has to ask again.
    updateGeometry();
    update();
}

void ZelkButton::applyPlainTitleStyle(const std::string& title) {
    applyPlainTitleStyle(title, ThemeColor::primaryText());
}

void ZelkButton::applyPlainTitleStyle(const std::string& title, const QColor& titleColor) {
    auto configuration = ZelkButtonConfiguration::bezeledTitle("");
    auto& contents = std::get<ZelkButtonConfiguration::OnlyTitle>(configuration.contentsType);
    contents.titleConfiguration = {systemFont(13), title, titleColor, Qt::AlignHCenter};
    // Has to come before the lines below, because applying a bezeled configuration turns the
    // border on and clears the face colour. The stored configuration stays bezeled, so applying
    // `configuration()` again brings the bezel back.
    setConfiguration(configuration);
    // Borderless on a separator-grey face.
    bordered_ = false;
    setFlat(true);
    faceColor_ = ThemeColor::separatorGrey();
    update();
}

QImage ZelkButton::contentsImage() const {
    if (const auto* both = std::get_if<ZelkButtonConfiguration::ImageAndTitle>(&configuration_.contentsType)) {
        return both->image;
    }
    if (const auto* image = std::get_if<ZelkButtonConfiguration::OnlyImage>(&configuration_.contentsType)) {
        return image->image;
    }
    return {};
}

// An image alone fills the whole button. Beside a title it keeps its size and is centred
// vertically: 32 by 32 pixels at ratio 2 is 16 by 16, so in a button of 100 by 30 it sits at y 7,
// with x 12 on the left or 80 on the right. Without an image the rectangle is empty.
QRect ZelkButton::imageRect() const {
    const QImage image = contentsImage();
    if (std::holds_alternative<ZelkButtonConfiguration::OnlyImage>(configuration_.contentsType)) return rect();
    if (image.isNull()) return {};
    const QSize size = (QSizeF(image.size()) / image.devicePixelRatio()).toSize();
    const int y = (height() - size.height()) / 2;
    const auto* both = std::get_if<ZelkButtonConfiguration::ImageAndTitle>(&configuration_.contentsType);
    const int padding = 4;
    const int x = both && both->imagePosition == ZelkButtonConfiguration::ImagePosition::right
                      ? width() - size.width() - padding
                      : static_cast<int>(ZelkButtonConfiguration::defaultWidthPadding);
    return {QPoint(x, y), size};
}

QSize ZelkButton::sizeHint() const {
    int contents = 0;
    if (const auto* title = titleConfiguration(configuration_)) {
        // Measured with the font `paintEvent` uses. A 50 px title with a 16 px image and padding
        // 12 asks for 50 + 16 + 24 = 90 by 30.
        contents = QFontMetrics(title->font).horizontalAdvance(QString::fromStdString(title->title));
    }
    const QImage image = contentsImage();
    if (!image.isNull()) contents += static_cast<int>(image.width() / image.devicePixelRatio());
    return {contents + static_cast<int>(2 * configuration_.widthPadding), 30};
}

void ZelkButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRect bounds = rect();
    // The border wins over the face colour, and that over the background image;
    // `applyPlainTitleStyle` relies on this order.
    if (bordered_) {
        QStyleOptionButton option;
        initStyleOption(&option);
        // The style supplies just the bevel; title and image are painted below from the
        // configuration.
        option.text.clear();
        option.icon = {};
        style()->drawControl(QStyle::CE_PushButtonBevel, &option, &painter, this);
    } else if (faceColor_) {
        QPainterPath face;
        face.addRoundedRect(QRectF(bounds), configuration_.cornerRadius, configuration_.cornerRadius);
        painter.fillPath(face, *faceColor_);
    } else if (const auto* background =
                   std::get_if<ZelkButtonConfiguration::ImageBackground>(&configuration_.backgroundType)) {
        // Asked for at the button's height, so the slices stretch across and not down. When the
        // image is missing, no background is painted.
        const QImage image = imageNamed(background->imageName, QSize(32, bounds.height()));
        if (!image.isNull()) drawThreeSlice(painter, image, bounds);
    }

    // Set after the background, so only the image and title fade on a disabled button.
    if (!isEnabled()) painter.setOpacity(0.5);
    const QImage image = contentsImage();
    QRect titleArea = bounds;
    if (!image.isNull()) {
        const QRect frame = imageRect();
        painter.drawImage(QRectF(frame), image);
        if (const auto* both = std::get_if<ZelkButtonConfiguration::ImageAndTitle>(&configuration_.contentsType)) {
            if (both->imagePosition == ZelkButtonConfiguration::ImagePosition::left) {
                // The title gets what the image leaves: an image at x 12, 16 wide, ends at column
                // 27, so the title area starts at 28.
                titleArea.setLeft(frame.right() + 1);
            } else {
                titleArea.setRight(frame.left() - 1);
            }
        }
    }
    if (const auto* title = titleConfiguration(configuration_)) {
        painter.setFont(title->font);
        painter.setPen(title->titleColor);
        const auto horizontal = title->titleAlignment & Qt::AlignHorizontal_Mask;
        // Draws the configured title, not `text()`, where "R&D" is held as "R&&D"; without a
        // mnemonic flag `drawText` shows an ampersand as it is. A centred title uses the whole
        // area, while other alignments move the left edge in by the padding.
        painter.drawText(
            titleArea.adjusted(static_cast<int>(horizontal == Qt::AlignHCenter ? 0 : configuration_.widthPadding), 0, 0,
                               0),
            static_cast<int>(horizontal | Qt::AlignVCenter), QString::fromStdString(title->title));
    }
    // Back to full opacity, or the overlay would be fainter on a disabled button.
    painter.setOpacity(1);
    if (dimShown_) {
        QPainterPath dim;
        dim.addRoundedRect(QRectF(dimLayerFrame()), configuration_.cornerRadius, configuration_.cornerRadius);
        painter.fillPath(dim, dimColor_);
    }
}

void ZelkButton::setDimShown(bool shown) {
    dimShown_ = shown;
    update();
}

void ZelkButton::mousePressEvent(QMouseEvent* event) {
    // A bordered button is left to the style, whose bevel shows the press itself.
    if (!bordered_) setDimShown(true);
    QPushButton::mousePressEvent(event);
}

void ZelkButton::mouseReleaseEvent(QMouseEvent* event) {
    // The base class emits `clicked` from here when the release counts as a click, so
    // `clickAction` runs while the overlay still shows.
    QPushButton::mouseReleaseEvent(event);
    // Gone on release, inside or not.
    setDimShown(false);
}

bool ZelkButton::performKeyEquivalent(const QString& characters) {
    // Keys such as Shift produce empty text, which would equal an unset key equivalent; the first
    // test keeps them from clicking the button.
    if (characters.isEmpty() || characters != keyEquivalent_ || !isEnabled()) return false;
    setDimShown(true);
    // The button may be deleted within the 0.2 s, by its own click for one; the guarded pointer is
    // then null and the delayed work does nothing.
    QPointer<ZelkButton> self(this);
    dispatchAfter(platform::DispatchQueue::main(), 0.2, [self] {
        if (self) self->setDimShown(false);
    });
    click();
    return true;
}

void ZelkButton::setCloseAction(std::function<void()>) {}

void ZelkButton::showEvent(QShowEvent* event) {
    QPushButton::showEvent(event);
    // The window is looked up at each show because the button may have been moved to another one;
    // the filter then moves along, so one window at a time is watched.
    if (QWidget* top = window(); top != watchedWindow_) {
        if (watchedWindow_) watchedWindow_->removeEventFilter(this);
        watchedWindow_ = top;
        top->installEventFilter(this);
    }
}

bool ZelkButton::eventFilter(QObject* watched, QEvent* event) {
    // Qt passes a key press up to the window when the focused widget ignores it, so a text field
    // that accepts the key keeps it. The filter stays installed while the button is hidden, hence
    // the visibility test.
    if (watched == watchedWindow_ && event->type() == QEvent::KeyPress && isVisible()) {
        // True ends the event here; a key that does not match, or a disabled button, lets it go on
        // to the window.
        if (performKeyEquivalent(static_cast<QKeyEvent*>(event)->text())) return true;
    }
    return QPushButton::eventFilter(watched, event);
}

InformationForUserButton::InformationForUserButton(QWidget* parent) : QPushButton(parent) {
    // In a `QDialog` the default button is the one Return clicks, so no window filter is needed
    // here.
    setAutoDefault(true);
    setDefault(true);
    QObject::connect(this, &QAbstractButton::clicked, this, [this] {
        if (tap) tap();
    });
    installPointingHandCursor(this);
}

void InformationForUserButton::setAttributedTitle(const QString& title, const QFont& font, const QColor& color) {
    setFlat(true);
    setFont(font);
    // `HexArgb` puts alpha first and so keeps transparency: red at alpha 128 becomes "#80ff0000".
    setStyleSheet(QStringLiteral("QPushButton{color:%1;border:none;background:transparent;padding:4px 0;}")
                      .arg(color.name(QColor::HexArgb)));
    setText(title);
}

}  // namespace zelk::app
