#pragma once

#include <QColor>
#include <QDir>
#include <QFont>
#include <QImage>
#include <QPainter>
#include <QString>

#include <filesystem>
#include <functional>

namespace zelk::app::testing {

/// The colour a fixture tile is filled with.
using TileColour = std::function<QColor(int level, int x, int y)>;

/// Writes the tiles of one level as `mapTiles/{level}/{x}/{y}.png` under
/// `resources`: `side` pixels square, filled by `colour`; labelled tiles also
/// get a border and their name, to see the seams in a screenshot.
inline void writeFixtureTiles(const std::filesystem::path& resources, int level, int side, const TileColour& colour,
                              bool labelled = false) {
    const int count = 1 << level;
    for (int x = 0; x < count; ++x) {
        const QString column =
            QString::fromStdString((resources / "mapTiles").string()) + QStringLiteral("/%1/%2").arg(level).arg(x);
        QDir().mkpath(column);
        for (int y = 0; y < count; ++y) {
            QImage tile(side, side, QImage::Format_RGB32);
            tile.fill(colour(level, x, y));
            if (labelled) {
                QPainter painter(&tile);
                painter.setPen(QColor(0x9D, 0xB8, 0xCA));
                painter.drawRect(0, 0, side - 1, side - 1);
                QFont font(QStringLiteral("DejaVu Sans"));
                font.setPixelSize(side / 10);
                painter.setFont(font);
                painter.setPen(QColor(0x6E, 0x8A, 0x9E));
                painter.drawText(tile.rect(), Qt::AlignCenter, QStringLiteral("%1/%2/%3").arg(level).arg(x).arg(y));
            }
            tile.save(column + QStringLiteral("/%1.png").arg(y));
        }
    }
}

}  // namespace zelk::app::testing
