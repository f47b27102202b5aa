#include "ZelkVPN/uikit/CountryFlags.h"

#include <QImageReader>
#include <QPainter>
#include <QPainterPath>

#include <map>
#include <mutex>
#include <tuple>

#include "ZelkVPN/base/AppBundle.h"
#include "platform/bundle/Bundle.h"

namespace zelk::app {

namespace {

using Key = std::tuple<std::string, int, qreal>;

/// The flags drawn so far, by file, side and scale: a few kilobytes each, one per
/// country shown.
struct DrawnFlags {
    std::mutex mutex;
    std::map<Key, QImage> images;
};

DrawnFlags& drawnFlags() {
    static auto* flags = new DrawnFlags;
    return *flags;
}

/// The flag's SVG drawn to fill a circle of `side` points, with a faint rim that
/// keeps a white flag apart from a white row.
QImage drawRound(const std::filesystem::path& file, int side, qreal scale) {
    QImageReader reader(QString::fromStdString(file.string()), "svg");
    const QSize own = reader.size();
    if (!own.isValid() || own.isEmpty()) return {};
    const QSize pixels = QSize(side, side) * scale;
    // A flag that is not square is cut to the middle of its long side.
    reader.setScaledSize(own.scaled(pixels, Qt::KeepAspectRatioByExpanding));
    const QImage drawn = reader.read();
    if (drawn.isNull()) return {};
    QImage round(pixels, QImage::Format_ARGB32_Premultiplied);
    round.fill(Qt::transparent);
    QPainter painter(&round);
    painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
    const QRectF circle(0, 0, pixels.width(), pixels.height());
    QPainterPath clip;
    clip.addEllipse(circle);
    painter.setClipPath(clip);
    painter.drawImage(QPointF((pixels.width() - drawn.width()) / 2.0, (pixels.height() - drawn.height()) / 2.0), drawn);
    painter.setClipping(false);
    painter.setPen(QPen(QColor(0, 0, 0, 40), scale * 0.5));
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(circle.adjusted(scale * 0.25, scale * 0.25, -scale * 0.25, -scale * 0.25));
    painter.end();
    round.setDevicePixelRatio(scale);
    return round;
}

}  // namespace

std::optional<std::filesystem::path> countryFlagsFolder() {
    const auto bundle = platform::Bundle::main();
    const auto folder = bundle ? bundle->object(countryFlagsFolderInfoKey) : std::nullopt;
    if (!folder || folder->empty()) return std::nullopt;
    return std::filesystem::path(*folder);
}

QImage countryFlagImage(const std::string& code, int side, qreal scale) {
    if (side <= 0 || scale <= 0 || !isPlainImageName(code)) return {};
    const auto folder = countryFlagsFolder();
    if (!folder) return {};
    std::string name;
    for (const char c : code) name += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    const auto file = *folder / (name + ".svg");
    const Key key{file.string(), side, scale};
    auto& flags = drawnFlags();
    {
        std::lock_guard lock(flags.mutex);
        if (const auto found = flags.images.find(key); found != flags.images.end()) return found->second;
    }
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) return {};
    // Drawn outside the lock: two threads may draw one flag, the first kept.
    QImage image = drawRound(file, side, scale);
    if (image.isNull()) return {};
    std::lock_guard lock(flags.mutex);
    return flags.images.emplace(key, std::move(image)).first->second;
}

std::size_t drawnCountryFlagCount() {
    auto& flags = drawnFlags();
    std::lock_guard lock(flags.mutex);
    return flags.images.size();
}

}  // namespace zelk::app
