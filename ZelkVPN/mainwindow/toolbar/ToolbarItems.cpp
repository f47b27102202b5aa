/*
 * Builds the toolbar's items as widget actions that each wrap one widget, and colours their
 * contents. toolbarTintColor() picks the colour from the item's place in its enum, and tint()
 * applies it to whatever image or title a button configuration holds. A text item makes its button
 * once, in its constructor, while configure() makes a new one at each call. In both, a click runs
 * from the button's clickAction to the interaction callback, which receives the item. Action and
 * button are enabled or disabled together.
 */
#include "ZelkVPN/mainwindow/toolbar/ToolbarItems.h"

#include <QPainter>

#include <type_traits>
#include <variant>

#include "ZelkVPN/mainwindow/toolbar/ZelkToolbar.h"
#include "ZelkVPN/uikit/Palette.h"
#include "ZelkVPN/uikit/ViewHelpers.h"

namespace zelk::app {

namespace {

/// The image drawn in `color` wherever it is not transparent.
QImage tinted(const QImage& image, const QColor& color) {
    // A null image has no pixels to paint on, so it goes back as it came.
    if (image.isNull()) return image;
    QImage result = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&result);
    // SourceIn keeps the shape of the image by multiplying the fill with the alpha already there:
    // a colour of alpha 166 over a pixel of alpha 128 gives about 166 * 128 / 255 = 83.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(result.rect(), color);
    return result;
}

void tint(ZelkButtonConfiguration& configuration, const QColor& color) {
    std::visit(
        [&color](auto& contents) {
            using Contents = std::decay_t<decltype(contents)>;
            if constexpr (std::is_same_v<Contents, ZelkButtonConfiguration::OnlyImage>) {
                contents.image = tinted(contents.image, color);
            } else if constexpr (std::is_same_v<Contents, ZelkButtonConfiguration::ImageAndTitle>) {
                contents.image = tinted(contents.image, color);
                contents.titleConfiguration.titleColor = color;
            } else {
                // Whatever other alternative the variant holds must have a titleConfiguration, or
                // this branch does not compile.
                contents.titleConfiguration.titleColor = color;
            }
        },
        configuration.contentsType);
}

void makeAccessible(QWidget* widget, ZelkToolbarItem item) {
    widget->setAccessibleName(QString::fromStdString(accessibilityLabel(item)));
}

}  // namespace

QColor toolbarTintColor(ZelkToolbarItem item) {
    // The order of the enum decides: an item declared after tryAgain gets black at 166 / 255 = 65
    // % opacity, one up to and including it gets white. Where a new item is inserted therefore
    // sets its colour.
    if (static_cast<int>(item) > static_cast<int>(ZelkToolbarItem::tryAgain)) return QColor(0, 0, 0, 166);
    return ThemeColor::white();
}

TextButtonToolbarItem::TextButtonToolbarItem(ZelkToolbarItem item_, Interaction interaction_, bool isEnabled,
                                             QObject* parent)
    : QWidgetAction(parent), item(item_), interaction(std::move(interaction_)) {
    setObjectName(QString::fromStdString(rawValue(item)));
    auto configuration = ZelkButtonConfiguration::bezeledTitle("");
    // Drawn without a bezel: the border layer is its only outline.
    configuration.backgroundType = ZelkButtonConfiguration::ImageBackground{};
    // Replaces the contents as a whole, so nothing of the title given to bezeledTitle() above
    // remains.
    configuration.contentsType =
        ZelkButtonConfiguration::OnlyTitle{{systemFont(13), title(item), toolbarTintColor(item), Qt::AlignHCenter}};
    button = new ZelkButton(configuration);
    button->setObjectName(objectName() + "Button");
    button->clickAction = [this] { clicked(); };
    makeAccessible(button, item);
    setEnabled(isEnabled);
    button->setEnabled(isEnabled);
    setDefaultWidget(button);
}

void TextButtonToolbarItem::addBorder(int width, int height) {
    if (!button) return;
    auto* border = new QWidget(button);
    border->setObjectName("borderLayer");
    // The outline lies on top of the button, so clicks have to pass through it.
    border->setAttribute(Qt::WA_TransparentForMouseEvents);
    border->setAttribute(Qt::WA_StyledBackground);
    border->setStyleSheet(QStringLiteral("QWidget#borderLayer { background: transparent; border: %1px solid %2;"
                                         " border-radius: %3px; }")
                              .arg(static_cast<int>(LayoutMetrics::borderWidth))
                              .arg(ThemeColor::separatorGrey().name())
                              .arg(static_cast<int>(LayoutMetrics::cornerRadius)));
    // Fixed geometry outside any layout: the outline does not follow the button, so width and
    // height have to match the button's size.
    border->setGeometry(0, 0, width, height);
    // A child added to a parent that is already visible stays hidden until it is shown.
    border->show();
}

void TextButtonToolbarItem::clicked() {
    if (interaction) interaction(item);
}

void ButtonToolbarItem::configure(ZelkToolbarItem item, const ZelkButtonConfiguration& configuration, bool showsTitle,
                                  std::function<void(ZelkToolbarItem)> interaction, bool isEnabled) {
    setObjectName(QString::fromStdString(rawValue(item)));
    auto tintedConfiguration = configuration;
    tint(tintedConfiguration, toolbarTintColor(item));
    if (showsTitle) {
        // Only a title-only configuration gets the item's own title, in white whatever tint()
        // chose. One with an image and a title keeps its text and the tint.
        if (auto* contents = std::get_if<ZelkButtonConfiguration::OnlyTitle>(&tintedConfiguration.contentsType)) {
            contents->titleConfiguration = {systemFont(13), title(item), Qt::white, Qt::AlignHCenter};
        }
    }
    // Replacing the default widget deletes the previous button.
    button = new ZelkButton(tintedConfiguration);
    button->setObjectName(objectName() + "Button");
    // The closure owns its copies of the callback and the item and does not refer to this object.
    button->clickAction = [interaction = std::move(interaction), item] {
        if (interaction) interaction(item);
    };
    button->setFixedHeight(ZelkToolbar::itemHeight);
    makeAccessible(button, item);
    setEnabled(isEnabled);
    button->setEnabled(isEnabled);
    setDefaultWidget(button);
}

ToolbarImageButton::ToolbarImageButton(const QImage& image, std::function<void()> clickAction_)
    : clickAction(std::move(clickAction_)) {
    setFlat(true);
    const QPixmap pixmap = QPixmap::fromImage(image);
    setIcon(QIcon(pixmap));
    // The pixmap's size is in device pixels: 32 px at a device pixel ratio of 2 makes an icon of
    // 16.
    setIconSize((QSizeF(pixmap.size()) / pixmap.devicePixelRatio()).toSize());
    setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; padding: 0; }"));
    installPointingHandCursor(this);
    // In the lambda, clicked() is this class's own method, which hides the base class's signal of
    // that name, so the callback runs and the signal is not emitted again.
    QObject::connect(this, &QAbstractButton::clicked, this, [this] { clicked(); });
}

void ToolbarImageButton::clicked() {
    if (clickAction) clickAction();
}

HeightToolbarItem::HeightToolbarItem(QObject* parent) : QWidgetAction(parent) {
    setObjectName(QString::fromStdString(rawValue(ZelkToolbarItem::heightItem)));
    setupView();
}

void HeightToolbarItem::setupView() {
    auto* view = new QWidget;
    view->setFixedSize(1, ZelkToolbar::itemHeight);
    // The action takes ownership of the view, which is why it is created without a parent.
    setDefaultWidget(view);
}

}  // namespace zelk::app
