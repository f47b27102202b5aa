#pragma once

#include <QColor>
#include <QImage>
#include <QRect>

#include <cmath>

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

}  // namespace zelk::testsupport
