/*
 * Builds the sidebar's row items: headers put over sections, recent connections, and presets with
 * their shortcuts. It also draws the round letter icon of a shortcut from its URL, taking the
 * letter from the host or else from the path.
 */
#include "ZelkVPN/sidebar/SidebarItems.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QUrl>

#include "ZelkVPN/sidebar/SidebarRecents.h"
#include "ZelkVPN/uikit/ViewHelpers.h"

namespace zelk::app {

namespace {

/// The last component of a URL's path, as a file system names it: "b" for "/a/b/", "/" for "/".
QString lastPathComponent(const QString& path) {
    QString trimmed = path;
    while (trimmed.size() > 1 && trimmed.endsWith('/')) trimmed.chop(1);
    // Without this case "/" would give an empty name, as nothing follows its only slash.
    if (trimmed == "/") return trimmed;
    // With no slash lastIndexOf gives -1, so the cut starts at 0 and the whole text is kept.
    return trimmed.mid(trimmed.lastIndexOf('/') + 1);
}

/// The letter of a letter icon: the host's first character after a leading "www.",
/// else the last path component's first one; empty when neither has one.
QString iconLetter(const std::string& url) {
    const QUrl parsed(QString::fromStdString(url));
    QString host = parsed.host();
    // QUrl lower-cases the host, so one spelling of the prefix is enough.
    if (host.startsWith("www.")) host = host.mid(4);
    if (!host.isEmpty()) return host.left(1);
    // An address without a scheme parses as a path only: "site/news" has no host and gives "n".
    return lastPathComponent(parsed.path()).left(1);
}

}  // namespace

SidebarConnectableRow::SidebarConnectableRow(SidebarRowFields fields) : fields_(std::move(fields)) {}

std::vector<std::shared_ptr<SidebarItemProtocol>> SidebarHeaderItem::prepend(
    const std::string& title, std::vector<std::shared_ptr<SidebarItemProtocol>> to) {
    // An empty section gets no header, so it vanishes from the table altogether.
    if (to.empty()) return to;
    to.insert(to.begin(), std::make_shared<SidebarHeaderItem>(title));
    return to;
}

// The key and the title are read from the target before it is moved into its member. Members are
// initialised in the order of their declaration, so target_ must stay declared after both.
SidebarRecentItem::SidebarRecentItem(core::ConnectionTarget target, MainButtonAction mainButtonAction,
                                     std::function<void()> removalButtonAction)
    : mainButtonAction_(std::move(mainButtonAction)),
      removalButtonAction_(std::move(removalButtonAction)),
      historyItemPrimaryKey_(target.primaryKey()),
      title_(RecentsProvider::title(core::ConnectionIntent(target))),
      target_(std::move(target)),
      highlightableImage_(std::make_shared<SidebarItemImage>(SidebarItemImage::Case::recent)) {}

SidebarPresetItem::SidebarPresetItem(std::function<void(const QRect&)> mainButtonAction,
                                     core::UUID presetItemPrimaryKey, std::string title,
                                     std::vector<Shortcut> shortcuts)
    : mainButtonAction_(std::move(mainButtonAction)),
      presetItemPrimaryKey_(std::move(presetItemPrimaryKey)),
      title_(std::move(title)),
      highlightableImage_(std::make_shared<SidebarItemImage>(SidebarItemImage::Case::preset)),
      shortcuts_(std::move(shortcuts)) {}

QImage SidebarPresetItem::Shortcut::drawLetterIcon(const std::optional<std::string>& url, int side, int fontSize) {
    constexpr qreal scale = 2.0;
    // Drawn at twice the size for sharp displays: side 16 gives 32 by 32 pixels, while the ratio
    // set below lets the painter still count from 0 to 16.
    QImage image(QSize(side, side) * scale, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels, so the corners around the disc must be cleared.
    image.fill(Qt::transparent);
    image.setDevicePixelRatio(scale);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0xED, 0xEF, 0xF1));
    painter.drawEllipse(QRectF(0, 0, side, side));
    // With no URL, or no letter in it, the plain disc is the icon.
    if (!url) return image;
    const QString letter = iconLetter(*url).toUpper();
    if (letter.isEmpty()) return image;
    const QFont font = systemFont(fontSize, QFont::Bold);
    // Measured after upper-casing, which can change the width or even the number of characters.
    const QSizeF textSize = QFontMetricsF(font).size(Qt::TextSingleLine, letter);
    painter.setFont(font);
    // The disc was drawn without a pen, and text drawn that way would not show.
    painter.setPen(QColor(0x33, 0x3B, 0x40));
    // Centres the text: side 16 and a text of 10 by 12 put its corner at (3, 2).
    painter.drawText(QRectF(QPointF((side - textSize.width()) / 2, (side - textSize.height()) / 2), textSize),
                     Qt::AlignCenter, letter);
    return image;
}

}  // namespace zelk::app
