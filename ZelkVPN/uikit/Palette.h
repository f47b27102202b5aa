#pragma once

#include <QColor>

namespace zelk::app {

/// An opaque colour from red, green and blue components in 0 ... 1.
QColor rgb(double red, double green, double blue);

/// The receiver's hue, saturation, brightness (value) and alpha plus the deltas;
/// a sum of 0 or less becomes 0, a sum above 1 is kept (Qt clamps it when drawing).
QColor adjusted(const QColor& color, double hue, double saturation, double brightness, double alpha);

/// The saturation that `adjusted` asked for, before Qt's own clamping: QColor keeps
/// components in 0 ... 1, so the unclamped sum is recorded here for the callers that need it.
struct AdjustedComponents {
    double hue, saturation, brightness, alpha;
};
AdjustedComponents adjustedComponents(const QColor& color, double hue, double saturation, double brightness,
                                      double alpha);

// clang-format off
#define ZELK_APP_COLORS(X) \
    X(deepBlue, 32, 88, 127, 1.0) \
    X(warningRed, 243, 106, 106, 1.0) \
    X(disconnectRed, 220, 81, 82, 1.0) \
    X(actionBlue, 77, 156, 248, 1.0) \
    X(connectedGreen, 55, 163, 27, 1.0) \
    X(connectingOrange, 241, 129, 42, 1.0) \
    X(warningOrange, 241, 129, 42, 1.0) \
    X(infoText, 56, 60, 67, 1.0) \
    X(fieldBorderGrey, 191, 195, 198, 1.0) \
    X(lightBorderGrey, 220, 220, 220, 1.0) \
    X(paleGreyBackground, 244, 244, 244, 1.0) \
    X(charcoalText, 68, 71, 78, 1.0) \
    X(translucentGreyText, 86, 86, 86, 0.8) \
    X(statusTitleText, 36, 44, 54, 1.0) \
    X(statusBlue, 69, 134, 255, 1.0) \
    X(popoverSeparator, 173, 175, 181, 0.39) \
    X(sidebarButtonText, 112, 114, 116, 1.0) \
    X(serverRowText, 68, 71, 78, 1.0) \
    X(sidebarBackground, 255, 255, 255, 1.0) \
    X(sectionHeaderText, 112, 114, 116, 1.0) \
    X(sidebarButtonHover, 37, 122, 241, 1.0) \
    X(serverRowHover, 242, 242, 242, 1.0)

#define ZELK_THEME_COLORS(X) \
    X(linkBlue, 32, 88, 127, 1.0) \
    X(primaryText, 51, 59, 64, 1.0) \
    X(errorRed, 248, 95, 93, 1.0) \
    X(successGreen, 39, 190, 86, 1.0) \
    X(alertRed, 246, 79, 100, 1.0) \
    X(accentBlue, 70, 135, 255, 1.0) \
    X(white, 255, 255, 255, 1.0) \
    X(separatorGrey, 237, 239, 241, 1.0) \
    X(secondaryText, 152, 156, 159, 1.0) \
    X(mutedText, 109, 122, 130, 1.0) \
    X(borderGrey, 209, 209, 212, 1.0) \
    X(offWhiteBackground, 249, 250, 249, 1.0) \
    X(warningBackground, 243, 243, 243, 1.0) \
    X(headingText, 21, 25, 34, 1.0) \
    X(captionGrey, 138, 140, 145, 1.0) \
    X(disabledText, 163, 172, 178, 1.0) \
    X(bodyText, 88, 94, 100, 1.0) \
    X(cardBackground, 248, 248, 248, 1.0) \
    X(cardBlue, 77, 135, 248, 1.0) \
    X(darkGray, 85, 85, 85, 1.0)

#define ZELK_THEME_ALIASES(X) \
    X(monitorAccent, accentBlue) \
    X(monitorTitleText, headingText) \
    X(monitorBackground, white) \
    X(monitorAlert, alertRed) \
    X(monitorSuccess, successGreen) \
    X(subtleText, captionGrey)
// clang-format on

#define ZELK_DECLARE_COLOR(name, ...) const QColor& name();
#define ZELK_DECLARE_ALIAS(name, source) const QColor& name();

/// Fixed colours of the main window, the toolbar status and the information
/// screens. Each member is built once and shared: the same object on every call.
namespace AppColor {
QColor rgb(double red, double green, double blue);
ZELK_APP_COLORS(ZELK_DECLARE_COLOR)
}  // namespace AppColor

/// Fixed colours of the panes, cells and controls. An alias is the very object of its source.
namespace ThemeColor {
QColor rgb(double red, double green, double blue);
/// An opaque grey of the given white level in 0 ... 1.
QColor white(double level);
ZELK_THEME_COLORS(ZELK_DECLARE_COLOR)
ZELK_THEME_ALIASES(ZELK_DECLARE_ALIAS)
}  // namespace ThemeColor

#undef ZELK_DECLARE_COLOR
#undef ZELK_DECLARE_ALIAS

}  // namespace zelk::app
