// The notification centre over a map-coloured page: the empty list, the bell with
// something unread, a stack of three banners and the list, saved as PNGs:
//   zelkvpn-notification-centre-gallery OUTPUT-DIRECTORY
// Exits 1 when a part is missing or does not show.
#include <QApplication>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QScreen>

#include <cstdio>
#include <memory>
#include <string>

#include "ZelkVPN/notifications/NotificationsPanel.h"
#include "ZelkVPN/tests/GallerySupport.h"
#include "ZelkVPN/tests/StoreGallerySupport.h"
#include "platform/dispatch/Clock.h"
#include "tests/support/ScreenInk.h"

using namespace zelk;
using namespace zelk::app;

namespace {

// Builds a message as the store takes it. The id is what markNotificationAsClosed() later looks
// for, and without an action title the notification has no button text although its URL is still
// set.
core::MQTTNotification notification(const std::string& id, const std::string& title, const std::string& body,
                                    std::optional<std::string> actionTitle) {
    core::MQTTNotification::Message message;
    message.data.metadata.messageID = id;
    core::MQTTNotification::Event event;
    event.type = core::MQTTNotification::Event::EventType::contentNotificationWithoutDetails;
    event.attributes.iconName = "dwm_breach_notification_icon";
    event.attributes.shortTitle = title;
    event.attributes.shortBody = body;
    event.attributes.actionTitle = std::move(actionTitle);
    event.attributes.actionUrl = platform::URL::make("https://zelkvpn.test/offer");
    // A day ahead of the dispatch clock, so nothing expires during the run, not even the
    // notification whose id is "expired".
    event.attributes.expiresAt = platform::DispatchClock::current()->date() + std::chrono::hours(24);
    message.data.event = event;
    return core::MQTTNotification(message);
}

}  // namespace

int main(int argc, char** argv) {
    const auto output = gallery::outputDirectory(argc, argv);
    // A missing output directory ends with 2, which keeps it apart from the 1 for a part that does
    // not show.
    if (!output) return 2;
    const QDir& directory = *output;
    // Declared before the page and so destroyed after it; db refers into this object and is used
    // until the end of main.
    gallery::StoreGallery setUp(argc, argv, "zelk-notification-centre-gallery");
    const auto& db = setUp.db;

    auto links = std::make_shared<NotificationLinkOpener>();
    // Reports success without opening a browser.
    links->openWeb = [](const std::string&) { return true; };
    auto processor = NotificationsProcessor::make(
        {.mqttHandler = std::make_shared<MQTTHandler>(MQTTHandler::Dependencies{.dbHelper = db}),
         .dbHelper = db,
         .links = links});
    auto model = std::make_shared<NotificationsViewModel>(std::make_shared<NotificationsCoordinator>(),
                                                          std::make_shared<NotificationsProvider>(db), processor,
                                                          nullptr, ImageProvider::shared(), nullptr);
    model->setDockBadge = [](std::int64_t) {};

    // The page stands for the map's water.
    QWidget page;
    page.setAutoFillBackground(true);
    QPalette colours = page.palette();
    colours.setColor(QPalette::Window, QColor(0xC9, 0xDD, 0xEA));
    page.setPalette(colours);
    page.resize(420, 560);
    auto* panel = new NotificationsController(model, &page);
    panel->interactor = model;
    // Leaves a margin of 24 on each side of the 420 by 560 page: 24 + 372 + 24 is 420 and 24 + 512
    // + 24 is 560.
    panel->setGeometry(24, 24, 372, 512);
    page.show();
    gallery::settleUntil([&] { return page.isVisible(); }, 5000);
    int status = 0;
    // Notes the failure and goes on, so one run names every missing part and still saves the
    // remaining pictures.
    const auto fail = [&status](const char* what) {
        std::fprintf(stderr, "%s\n", what);
        status = 1;
    };
    // Lets pending changes start their animations, ends those at once and then allows time to
    // repaint. Without it a picture could catch a part halfway through.
    const auto finish = [&] {
        gallery::settle(100);
        panel->finishAnimations();
        gallery::settle(300);
    };

    model->openList();
    gallery::settleUntil([&] { return !panel->listEmptyContainer()->isHidden(); }, 5000);
    finish();
    // The wait above may run out and its result is not used, so the condition is tested again
    // here. The later stages do the same.
    if (panel->listEmptyContainer()->isHidden() || panel->listContainer()->isHidden()) fail("no empty list");
    gallery::shoot(page, directory, "empty-list");
    model->closeList();
    finish();

    // A banner that went unseen leaves the bell marked.
    db->add(notification("expired", "Expired offer", "Gone unseen", std::string("Open")));
    db->markNotificationAsClosed("expired");
    // The store was changed directly, so the processor has to be told before the bell can follow.
    processor->didChangeNotificationsState();
    finish();
    const QImage bell = gallery::shoot(page, directory, "unread-bell");
    if (panel->buttonImageName() != "notificationsButtonUnread") fail("the bell is not marked");
    // The image name only says which picture was chosen. This looks for the dot's red inside the
    // button's area of the saved image and wants at least 10 pixels of it.
    if (testsupport::inkIn(bell, testsupport::areaIn(&page, panel->button(), bell), QColor(0xF6, 0x4F, 0x64)).pixels <
        10)
        fail("the bell shows no red dot");

    db->add(notification("g1", "Your security report is ready",
                         "See what changed on your devices this week and what to do next.",
                         std::string("View report")));
    // Markup characters in both texts let the picture show whether they are drawn literally, and
    // the missing action title gives a banner without one.
    db->add(notification("g2", "<b>Markup</b> & friends", "Texts show as they are: <i>no markup</i>.", std::nullopt));
    db->add(notification("g3", "Save 60% today", "Two years of private browsing for less.", std::string("Get offer")));
    processor->didSaveNotification();
    // The store holds four notifications by now, but the one marked as closed gets no banner,
    // which leaves g1, g2 and g3.
    gallery::settleUntil([&] { return panel->singleViews().size() == 3; }, 5000);
    finish();
    if (panel->singleViews().size() != 3 || panel->singleContainer()->isHidden()) fail("no banner stack");
    gallery::shoot(page, directory, "banner-stack");

    panel->openAction();
    // The list also includes the closed one, so it has 4 rows where the stack had 3 banners.
    gallery::settleUntil([&] { return panel->listTableView()->numberOfRows() == 4; }, 5000);
    finish();
    if (panel->listTableView()->numberOfRows() != 4 || panel->listScrollView()->isHidden()) fail("no list");
    gallery::shoot(page, directory, "list");
    // Opening the list counts as reading, so the bell must be back to its plain image after the
    // unread one checked earlier.
    if (panel->buttonImageName() != "notificationsButton") fail("the bell kept its mark after the list opened");
    return status;
}
