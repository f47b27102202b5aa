// Shows the preferences' tab sidebar beside a pane frame holding two warning banners,
// one with a button and one without, and saves it as a PNG:
//   zelkvpn-preferences-blocks-gallery OUTPUT-DIRECTORY
// The sidebar shows one selected row (DNS) and one hovered row (Account).
// Exits 1 when the window did not show, a highlighted row is not drawn in the highlight
// blue, a plain row is, or a banner lacks its face, title or button as it should.
#include <QApplication>
#include <QDir>
#include <QEnterEvent>
#include <QHBoxLayout>
#include <QImage>
#include <QVBoxLayout>
#include <QWindow>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "ZelkVPN/base/AppBundle.h"
#include "ZelkVPN/preferences/PreferencesSidebarController.h"
#include "ZelkVPN/tests/GallerySupport.h"
#include "ZelkVPN/tests/StoreGallerySupport.h"
#include "ZelkVPN/uikit/Cells.h"
#include "ZelkVPN/uikit/Palette.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/dispatch/qt/MainQueuePump.h"
#include "tests/support/ScreenInk.h"
#include "tests/support/TestSupport.h"

using namespace zelk;
using namespace zelk::app;

namespace {

using Tab = PreferencesToolbarItem::Tab;

// The comparison is strict and made per channel: with a tolerance of 40 a channel may be off by 39
// but not by 40, and one channel too far off rejects the pixel. Alpha plays no part.
bool near(const QColor& pixel, const QColor& colour, int tolerance) {
    return std::abs(pixel.red() - colour.red()) < tolerance && std::abs(pixel.green() - colour.green()) < tolerance &&
           std::abs(pixel.blue() - colour.blue()) < tolerance;
}

/// Pixels of `widget`'s area in the window's grab drawn close to `colour`.
int inkOf(QWidget& window, const QImage& image, const QWidget* widget, const QColor& colour) {
    // A tolerance of 40 lets the softened edges of letters and icons count along with their solid
    // pixels.
    return testsupport::pixelsWhere(image, testsupport::areaIn(&window, widget, image),
                                    [&](const QColor& pixel) { return near(pixel, colour, 40); });
}

// The tab's position in `sidebarItems` serves as its row number in the table. The result is null
// when the tab is not listed or the row's view is of another type, so callers test the pointer
// before using it.
PreferencesSidebarItemView* rowOf(PreferencesSidebarController& sidebar, Tab tab) {
    const auto& items = sidebar.sidebarItems;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (items[i].tab == tab)
            return dynamic_cast<PreferencesSidebarItemView*>(sidebar.tableView->viewAtRow(static_cast<int>(i)));
    }
    return nullptr;
}

// Returning the verdict lets main gather it with `&=`, which does not short-circuit: after one
// failure the later checks still run and print.
bool check(bool ok, const char* what) {
    std::printf("  %s %s\n", ok ? "ok" : "FAILED", what);
    return ok;
}

}  // namespace

// Exit status 2 means no output directory could be had; 1 is kept for a failed check.
int main(int argc, char** argv) {
    const auto output = gallery::outputDirectory(argc, argv);
    if (!output) return 2;
    const QDir& directory = *output;
    gallery::AppGallery setUp(argc, argv, "zelk-preferences-gallery");

    // Declared after `setUp`, so it is destroyed first, together with the widgets its layouts have
    // made its children.
    QWidget window;
    window.setWindowTitle("Preferences blocks");
    auto* row = new QHBoxLayout(&window);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    auto* sidebar = new PreferencesSidebarController(PreferencesToolbarItem::sidebarItems(), {Tab::dns});
    row->addWidget(sidebar);
    registerPreferencesViews();
    auto* frame = fromNib<PreferencesContentContainerView>();
    frame->headerTitle->setText(QString::fromStdString(PreferencesToolbarItem{Tab::dns}.title()));
    // The stretch of 1 gives the frame all the spare width, as the sidebar was added without one.
    row->addWidget(frame, 1);

    auto withButton = WarningViewModel::make(
        "The system-wide kill switch is on",
        "No app reaches the internet outside the VPN. Turn it off before you use a network that asks you to sign in.",
        true, "Turn it off");
    auto withoutButton = WarningViewModel::make("Custom DNS is in use",
                                                "Your own DNS servers answer while you are connected, not the VPN's.",
                                                true, std::nullopt);
    auto* banners = new QVBoxLayout(frame->contentView);
    banners->setContentsMargins(0, 0, 0, 0);
    banners->setSpacing(16);
    auto* first = fromNib<WarningView>();
    auto* second = fromNib<WarningView>();
    first->setViewModel(withButton);
    second->setViewModel(withoutButton);
    banners->addWidget(first);
    banners->addWidget(second);
    // The trailing stretch takes up the spare height, so the banners stay at the top instead of
    // being spread over the frame.
    banners->addStretch(1);

    window.resize(720, 520);
    window.show();
    // The event loop has to run before the window can be exposed and laid out; the hover and the
    // grab below count on both.
    gallery::settle(300);

    // Hover the account row, as the pointer would.
    auto* hovered = rowOf(*sidebar, Tab::account);
    if (hovered) {
        // The event is delivered straight to the row, so the real pointer may be anywhere.
        // `sendEvent` returns only after delivery, which is why an event on the stack will do.
        QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
        QApplication::sendEvent(hovered, &enter);
    }
    // Gives the hover highlight time to be painted before the grab.
    gallery::settle(100);

    // Asked separately because `grab` renders the widgets even when the window never reached the
    // screen, so a good image does not prove that it showed.
    const bool exposed = window.windowHandle() && window.windowHandle()->isExposed();
    const QImage image = window.grab().toImage();
    // Saved ahead of the checks, so that a failing run still has a picture to look at.
    image.save(directory.filePath("sidebar-and-banners.png"));

    const QColor blue = ThemeColor::linkBlue();
    const QColor dark = ThemeColor::primaryText();
    auto* selected = rowOf(*sidebar, Tab::dns);
    auto* plain = rowOf(*sidebar, Tab::general);
    bool ok = check(exposed, "window shown");
    // The pointer comes first in the condition, so a missing row fails the check instead of being
    // dereferenced. The counts are pixels and the bounds are strict: a label with exactly 20 blue
    // pixels fails.
    ok &= check(selected && inkOf(window, image, selected->label, blue) > 20 &&
                    inkOf(window, image, selected->imageView, blue) > 10,
                "selected row in blue");
    ok &= check(hovered && inkOf(window, image, hovered->label, blue) > 20 &&
                    inkOf(window, image, hovered->imageView, blue) > 10,
                "hovered row in blue");
    // Dark ink alone would not rule out a partly highlighted label, so blue is bounded too: four
    // stray pixels pass, five do not.
    ok &= check(plain && inkOf(window, image, plain->label, dark) > 20 && inkOf(window, image, plain->label, blue) < 5,
                "plain row in dark text");
    ok &= check(inkOf(window, image, sidebar->sidebarTitle, dark) > 20, "sidebar title drawn");
    ok &= check(inkOf(window, image, frame->headerTitle, ThemeColor::secondaryText()) > 20, "frame header drawn");
    for (auto* banner : {first, second}) {
        const QRect area = testsupport::areaIn(&window, banner, image);
        // Samples one pixel six in from the right edge, halfway down. For an area from x 200 to
        // 699 that is x 693. The colour must match exactly, so nothing but the plain face may be
        // drawn there.
        const QColor face = image.pixelColor(area.right() - 6, area.center().y());
        ok &= check(face == ThemeColor::warningBackground(), "banner face");
        ok &= check(inkOf(window, image, banner->titleLabel, dark) > 20, "banner title drawn");
    }
    // `isVisible` is true only when the ancestors are shown as well, so this relies on the window
    // having been shown.
    ok &= check(first->button->isVisible() && inkOf(window, image, first->button, blue) > 20, "button drawn");
    ok &= check(!second->button->isVisible(), "no button on the second banner");
    std::printf("%s sidebar-and-banners\n", ok ? "ok" : "FAILED");
    return ok ? 0 : 1;
}
