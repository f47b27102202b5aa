/*
 * Makes colours from unit components or bytes and shifts existing ones in HSV space. The colour
 * lists in Palette.h are expanded here into accessor functions, one set per namespace. A shift has
 * two stages: sums floored at 0 come first, and a second step caps them at 1 to make a QColor.
 */
#include "ZelkVPN/uikit/Palette.h"

#include <algorithm>

namespace zelk::app {

QColor rgb(double red, double green, double blue) { return QColor::fromRgbF(red, green, blue, 1.0); }

AdjustedComponents adjustedComponents(const QColor& color, double hue, double saturation, double brightness,
                                      double alpha) {
    float h = 0, s = 0, v = 0, a = 0;
    color.toHsv().getHsvF(&h, &s, &v, &a);
    // An achromatic colour reports hue -1: it has none to shift.
    const auto sum = [](double base, double delta) { return std::max(0.0, base + delta); };
    // Only the lower bound is applied here: saturation 0.9 plus 0.3 stays 1.2, while 0.2 minus 0.5
    // becomes 0.
    return {sum(std::max(0.0f, h), hue), sum(s, saturation), sum(v, brightness), sum(a, alpha)};
}

QColor adjusted(const QColor& color, double hue, double saturation, double brightness, double alpha) {
    const auto c = adjustedComponents(color, hue, saturation, brightness, alpha);
    // fromHsvF returns an invalid colour for components above 1, so the cap comes first. Hue is
    // capped too, not wrapped: 0.9 plus 0.2 gives 1.0.
    const auto unit = [](double value) { return static_cast<float>(std::min(1.0, value)); };
    return QColor::fromHsvF(unit(c.hue), unit(c.saturation), unit(c.brightness), unit(c.alpha));
}

namespace {
QColor fromBytes(int red, int green, int blue, double alpha) {
    return QColor::fromRgbF(static_cast<float>(red / 255.0), static_cast<float>(green / 255.0),
                            static_cast<float>(blue / 255.0), static_cast<float>(alpha));
}
}  // namespace

// Function-local statics: built on first use, once, thread-safely.
#define ZELK_DEFINE_COLOR(name, red, green, blue, alpha)                \
    const QColor& name() {                                              \
        static const QColor color = fromBytes(red, green, blue, alpha); \
        return color;                                                   \
    }
#define ZELK_DEFINE_ALIAS(name, source) \
    const QColor& name() { return source(); }

namespace AppColor {
// Without the app:: qualifier this call would find itself and recurse without end.
QColor rgb(double red, double green, double blue) { return app::rgb(red, green, blue); }
ZELK_APP_COLORS(ZELK_DEFINE_COLOR)
}  // namespace AppColor

namespace ThemeColor {
QColor rgb(double red, double green, double blue) { return app::rgb(red, green, blue); }
// Overloads the palette's own white(), which takes no argument and is the one monitorBackground
// returns.
QColor white(double level) {
    return QColor::fromRgbF(static_cast<float>(level), static_cast<float>(level), static_cast<float>(level), 1.0f);
}
ZELK_THEME_COLORS(ZELK_DEFINE_COLOR)
ZELK_THEME_ALIASES(ZELK_DEFINE_ALIAS)
}  // namespace ThemeColor

}  // namespace zelk::app
