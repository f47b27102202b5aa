/*
 * Finds and decodes icon files straight from disk. image() resolves a plain name through find(),
 * which walks a growing list of themes: readIndex() parses a theme's index.theme, and
 * findInTheme() picks the closest file in it. Only when no theme has the icon are the fallback
 * paths tried. Nothing is cached, so each lookup parses the index files again. current() is the
 * one place that asks QIcon.
 */
#include "ZelkVPN/presets/IconTheme.h"

#include <QFile>
#include <QFileInfo>
#include <QIcon>
#include <QImageReader>
#include <QTextStream>

#include <cstdlib>
#include <map>
#include <vector>

namespace zelk::app {

namespace {

/// What index.theme says of one of its directories.
struct ThemeDirectory {
    QString path;
    enum class Type { fixed, scalable, threshold } type = Type::threshold;
    int size = 0;
    int minSize = 0;
    int maxSize = 0;
    // Type and threshold keep these defaults when the theme's section does not name a known type
    // or has no Threshold key.
    int threshold = 2;

    /// How far the directory's icons are from `wanted` pixels; 0 when they fit.
    int distance(int wanted) const {
        // For a wanted 32, a fixed 48 directory is 16 away, while a threshold 48 directory with
        // threshold 2 is 48 - 2 - 32 = 14 away. A scalable one is measured from the nearer end of
        // its range.
        switch (type) {
            case Type::fixed: return std::abs(size - wanted);
            case Type::scalable:
                if (wanted < minSize) return minSize - wanted;
                if (wanted > maxSize) return wanted - maxSize;
                return 0;
            case Type::threshold:
                if (wanted < size - threshold) return size - threshold - wanted;
                if (wanted > size + threshold) return wanted - size - threshold;
                return 0;
        }
        return 0;
    }
};

struct ThemeIndex {
    QStringList inherits;
    std::vector<ThemeDirectory> directories;
};

/// The first index.theme of the theme found in the search paths; none when there is none.
std::optional<ThemeIndex> readIndex(const QString& theme, const QStringList& searchPaths) {
    for (const auto& base : searchPaths) {
        QFile file(base + '/' + theme + "/index.theme");
        // The first search path with a readable index decides; findInTheme() still looks for the
        // icons under all search paths.
        if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) continue;
        std::map<QString, std::map<QString, QString>> sections;
        QString section;
        QTextStream lines(&file);
        while (!lines.atEnd()) {
            const QString line = lines.readLine().trimmed();
            if (line.startsWith('[') && line.endsWith(']')) {
                // Later keys are filed under this name until the next header. Comments, lines
                // without '=' and lines with an empty key are dropped.
                section = line.mid(1, line.size() - 2);
            } else if (const auto equals = line.indexOf('='); equals > 0 && !line.startsWith('#')) {
                sections[section][line.left(equals).trimmed()] = line.mid(equals + 1).trimmed();
            }
        }
        // operator[] creates missing entries, so an absent section or key reads as an empty
        // string. `head` stays valid while the loop below adds sections, since std::map does not
        // move its elements.
        auto& head = sections["Icon Theme"];
        ThemeIndex index;
        index.inherits = head["Inherits"].split(',', Qt::SkipEmptyParts);
        for (const auto& name : head["Directories"].split(',', Qt::SkipEmptyParts)) {
            auto& keys = sections[name.trimmed()];
            ThemeDirectory directory;
            directory.path = name.trimmed();
            directory.size = keys["Size"].toInt();
            const QString type = keys["Type"];
            if (type == "Fixed") directory.type = ThemeDirectory::Type::fixed;
            if (type == "Scalable") directory.type = ThemeDirectory::Type::scalable;
            // Without MinSize and MaxSize the range shrinks to Size alone: a scalable directory of
            // 48 then fits only 48.
            directory.minSize = keys.count("MinSize") ? keys["MinSize"].toInt() : directory.size;
            directory.maxSize = keys.count("MaxSize") ? keys["MaxSize"].toInt() : directory.size;
            if (keys.count("Threshold")) directory.threshold = keys["Threshold"].toInt();
            const int scale = keys.count("Scale") ? keys["Scale"].toInt() : 1;
            // A missing or non-numeric Size reads as 0 and drops the directory, as does any Scale
            // other than 1.
            if (directory.size > 0 && scale == 1) index.directories.push_back(directory);
        }
        return index;
    }
    return std::nullopt;
}

const QStringList extensions = {".png", ".svg", ".xpm"};

/// The nearest file of the icon in this one theme.
std::optional<QString> findInTheme(const QString& theme, const ThemeIndex& index, const QString& iconName, int size,
                                   const QStringList& searchPaths) {
    std::optional<QString> nearest;
    int nearestDistance = 0;
    for (const auto& directory : index.directories) {
        for (const auto& base : searchPaths) {
            for (const auto& extension : extensions) {
                const QString file = base + '/' + theme + '/' + directory.path + '/' + iconName + extension;
                if (!QFileInfo::exists(file)) continue;
                const int distance = directory.distance(size);
                // An exact fit ends the search, so among several fitting directories the order in
                // the index decides, then the search path, then the extension.
                if (distance == 0) return file;
                // Strictly less, so a tie keeps the earlier file. For a wanted 32, fixed
                // directories of 24 and 48 are 8 and 16 away, and the 24 wins.
                if (!nearest || distance < nearestDistance) {
                    nearest = file;
                    nearestDistance = distance;
                }
            }
        }
    }
    return nearest;
}

}  // namespace

IconTheme IconTheme::current() {
    // The append works on the returned copy; QIcon's own list is unchanged.
    return {QIcon::themeName(), QIcon::themeSearchPaths(), QIcon::fallbackSearchPaths() << "/usr/share/pixmaps"};
}

std::optional<QString> IconTheme::find(const QString& iconName, int size) const {
    // The name is pasted into file paths, where a slash would lead out of the directory being
    // searched.
    if (iconName.isEmpty() || iconName.contains('/')) return std::nullopt;
    // The theme, the themes it inherits breadth first, then hicolor; each theme once.
    QStringList themes;
    if (!name.isEmpty()) themes << name;
    // `themes` is both the queue and the record of what was seen. If it runs out without hicolor,
    // hicolor is added for one more round; the next time the end is reached, the loop stops.
    for (qsizetype next = 0;; ++next) {
        if (next == themes.size()) {
            if (themes.contains("hicolor")) break;
            themes << "hicolor";
        }
        const auto index = readIndex(themes[next], searchPaths);
        if (!index) continue;
        // Any file in this theme wins, even one of a poor size, over an exact fit in an inherited
        // theme.
        if (auto file = findInTheme(themes[next], *index, iconName, size, searchPaths)) return file;
        for (const auto& parent : index->inherits) {
            // Skipping known names also ends the walk when two themes inherit each other.
            if (!themes.contains(parent.trimmed())) themes << parent.trimmed();
        }
    }
    // Size plays no part here: the first existing file is taken.
    for (const auto& base : fallbackPaths) {
        for (const auto& extension : extensions) {
            const QString file = base + '/' + iconName + extension;
            if (QFileInfo::exists(file)) return file;
        }
    }
    return std::nullopt;
}

QImage IconTheme::image(const QString& icon, int size) const {
    std::optional<QString> file;
    if (icon.startsWith('/')) {
        file = icon;
    } else {
        file = find(icon, size);
    }
    if (!file) return {};
    QImageReader reader(*file);
    const QSize natural = reader.size();
    // Only shrinks, keeping proportions: 128 by 64 with size 32 becomes 32 by 16, while a 16 by 16
    // icon stays as it is. The scaled size must be set before read().
    if (natural.isValid() && (natural.width() > size || natural.height() > size)) {
        reader.setScaledSize(natural.scaled(size, size, Qt::KeepAspectRatio));
    }
    return reader.read();
}

}  // namespace zelk::app
