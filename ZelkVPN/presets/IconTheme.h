#pragma once

#include <QImage>
#include <QString>
#include <QStringList>

#include <optional>

namespace zelk::app {

/// The desktop's icon theme as the main thread's QIcon sees it, taken there once, so that
/// icon files can be found and read on any thread without QIcon or QPixmap, whose caches
/// belong to the main thread.
struct IconTheme {
    /// The theme's name; empty: "hicolor" alone.
    QString name;
    /// Where themes are looked for, in order.
    QStringList searchPaths;
    /// Where icons outside any theme are looked for, after the themes.
    QStringList fallbackPaths;

    /// QIcon's theme, theme search paths and fallback paths; main thread only.
    static IconTheme current();

    /// The file of the icon `iconName` (without extension) nearest `size` pixels, as the
    /// freedesktop icon theme rules find it: in the theme's directories, then in the themes
    /// it inherits, then in "hicolor", then "<fallback path>/<name>.png|svg|xpm". None
    /// when no file is found. Reads files only: callable from any thread.
    std::optional<QString> find(const QString& iconName, int size) const;

    /// The image of the icon named `icon` (an absolute file, or a name looked up with find),
    /// at most `size` by `size` pixels; null when there is none. Callable from any thread.
    QImage image(const QString& icon, int size) const;
};

}  // namespace zelk::app
