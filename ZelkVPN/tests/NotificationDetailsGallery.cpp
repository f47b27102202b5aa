// Opens the details window of a breach notification (the application's own texts, its
// hero image among the resources) and of a notification with nothing to show, and saves
// them as PNGs:
//   zelkvpn-notification-details-gallery OUTPUT-DIRECTORY
// Exits 1 when the window did not show, a part is missing or the page is blank.
#include <QApplication>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QScreen>

#include <cstdio>
#include <memory>

#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/notifications/NotificationDetails.h"
#include "ZelkVPN/tests/GallerySupport.h"
#include "ZelkVPN/tests/StoreGallerySupport.h"
#include "ZelkVPN/uikit/ZelkButton.h"
#include "tests/support/ScreenInk.h"

using namespace zelk;
using namespace zelk::app;

namespace {

// Gives just an identifier and the breach type. The attributes stay empty, so the texts in the
// picture come from the generator.
core::MQTTNotification::Data breachData() {
    core::MQTTNotification::Data data;
    data.metadata.messageID = "gallery-breach";
    data.event = core::MQTTNotification::Event{.type = core::MQTTNotification::Event::EventType::darkWebMonitor,
                                               .attributes = {}};
    return data;
}

}  // namespace

int main(int argc, char** argv) {
    const auto output = gallery::outputDirectory(argc, argv);
    // Without an output directory the program ends with 2, which keeps wrong usage apart from the
    // 1 of a failed check.
    if (!output) return 2;
    const QDir& directory = *output;
    gallery::AppGallery setUp(argc, argv, "zelk-notification-details-gallery");
    ChildWindowRegistry::setCurrent(std::make_shared<ChildWindowRegistry>());

    const auto breach = DWMNotificationGenerator().makeNotification(breachData());
    if (!breach) return 1;
    auto factory = std::make_shared<NotificationDetailsFactory>(NotificationDetailsViewModel::Services{});
    auto coordinator = std::make_shared<NotificationDetailsCoordinator>(factory, factory, *breach);
    coordinator->start();
    auto window = coordinator->window();
    // Gives up after five seconds. The outcome is judged by the visibility check below, after
    // another half second for the window to settle.
    gallery::settleUntil([&] { return window->isVisible(); }, 5000);
    gallery::settle(500);
    auto* controller = dynamic_cast<NotificationDetailsController*>(window->contentViewController());
    int status = 0;
    // Returns at once because the code below uses the controller. The later checks just set the
    // status, so the pictures are still saved for looking at.
    if (!window->isVisible() || !controller) {
        std::fprintf(stderr, "the details window did not show\n");
        return 1;
    }
    const auto views = controller->contentViews();
    if (views.size() != 3 || controller->imageView()->pixmap().isNull() || !controller->button()->isVisible()) {
        std::fprintf(stderr, "the details miss a part: %zu texts\n", views.size());
        status = 1;
    }
    const QImage details = gallery::shoot(*window, directory, "notification-details");
    // The first text is the headline. Fewer than 50 dark pixels in its area means that the text
    // was laid out but not drawn.
    if (testsupport::darkPixelsIn(details, testsupport::areaIn(window.get(), views.front(), details)) < 50) {
        std::fprintf(stderr, "the headline shows no ink\n");
        status = 1;
    }

    // A notification with nothing to show: the same window, an empty page.
    core::MQTTNotification::Message empty;
    empty.data.metadata.messageID = "gallery-empty";
    // Uses the same factory with a message that has an identifier but no event, while the first
    // window is still open.
    auto second = std::make_shared<NotificationDetailsCoordinator>(factory, factory, core::MQTTNotification(empty));
    second->start();
    gallery::settle(300);
    // Frees the replaced content, whose deletion may be deferred, before the size is checked, so
    // the height is that of the window with its new content alone.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    gallery::settle(200);
    if (window->height() != 460) {
        std::fprintf(stderr, "the window did not keep its size: %d\n", window->height());
        status = 1;
    }
    // The second coordinator has to take over the window already open and not make another. The
    // object name tells the empty page from the breach details.
    if (second->window() != window || window->contentViewController()->objectName() != "emptyNotificationDetails") {
        std::fprintf(stderr, "the empty details did not replace the content\n");
        status = 1;
    }
    gallery::shoot(*window, directory, "notification-details-empty");
    window->close();
    gallery::settle(200);
    return status;
}
