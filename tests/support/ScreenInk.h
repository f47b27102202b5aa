#pragma once

#include <QColor>
#include <QImage>
#include <QRect>
#include <QWidget>

#include <cmath>
#include <functional>
#include <vector>

namespace zelk::testsupport {

/// What of a picture is drawn in one colour: how many pixels and where they lie.
struct Ink {
    int pixels = 0;
    QRect bounds;
};

/// The pixels of `rect` in `image` drawn in `colour` over white, anti-aliased edges
/// included (the colour blended into white with one amount in every channel).
/// Header only: the binaries that use it link Qt themselves.
inline Ink inkIn(const QImage& image, const QRect& rect, const QColor& colour) {
    const double ink[] = {double(colour.red()), double(colour.green()), double(colour.blue())};
    Ink found;
    for (int y = rect.top(); y <= rect.bottom(); ++y) {
        for (int x = rect.left(); x <= rect.right(); ++x) {
            if (!image.rect().contains(x, y)) continue;
            const QColor pixel = image.pixelColor(x, y);
            const double channels[] = {double(pixel.red()), double(pixel.green()), double(pixel.blue())};
            // pixel = a * colour + (1 - a) * white, the same a in every channel that
            // differs from white enough to tell; the others stay near white.
            double amounts[3];
            double sum = 0;
            int measured = 0;
            bool nearWhite = true;
            for (int c = 0; c < 3; ++c) {
                amounts[c] = -1;
                if (255 - ink[c] < 40) {
                    nearWhite = nearWhite && channels[c] > 200;
                    continue;
                }
                amounts[c] = (255 - channels[c]) / (255 - ink[c]);
                sum += amounts[c];
                ++measured;
            }
            const double amount = measured ? sum / measured : 0;
            bool blend = nearWhite && amount > 0.5;
            for (int c = 0; c < 3; ++c) blend = blend && (amounts[c] < 0 || std::abs(amounts[c] - amount) < 0.15);
            if (!blend) continue;
            ++found.pixels;
            found.bounds |= QRect(x, y, 1, 1);
        }
    }
    return found;
}

/// How many pixels of `rect` in `image` pass `test`.
inline int pixelsWhere(const QImage& image, const QRect& rect, const std::function<bool(const QColor&)>& test) {
    int found = 0;
    for (int y = rect.top(); y <= rect.bottom(); ++y) {
        for (int x = rect.left(); x <= rect.right(); ++x) {
            if (image.rect().contains(x, y) && test(image.pixelColor(x, y))) ++found;
        }
    }
    return found;
}

/// The pixels of `rect` dark enough for text on any light face: every channel under 110.
inline int darkPixelsIn(const QImage& image, const QRect& rect) {
    return pixelsWhere(image, rect, [](const QColor& c) { return c.red() < 110 && c.green() < 110 && c.blue() < 110; });
}

/// The widgets under `root` whose class is `T` or derives from it; for classes
/// without Q_OBJECT, which findChildren cannot tell apart.
template <class T>
std::vector<T*> widgetsOfType(const QWidget* root) {
    std::vector<T*> found;
    for (auto* widget : root->findChildren<QWidget*>()) {
        if (auto* typed = dynamic_cast<T*>(widget)) found.push_back(typed);
    }
    return found;
}

/// Where `widget` lies in a grab of `window` (one of its ancestors), in the grab's pixels.
inline QRect areaIn(const QWidget* window, const QWidget* widget, const QImage& grab) {
    const qreal scale = grab.devicePixelRatio();
    return {widget->mapTo(window, QPoint(0, 0)) * scale, widget->size() * scale};
}

}  // namespace zelk::testsupport
