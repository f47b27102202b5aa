// The whole push path to the main window's notification centre, on a display: a message
// published with mosquitto_pub reaches the listener over TLS, the processor stores it and
// posts it to the fake notification server, and the centre shows it as a banner; its action
// acknowledges the click and opens the link through the recording xdg-open. First through
// the launched application (its composition root in this process, signed in, on the fake
// service); then over the push side's own listener and processor, where a banner expires on
// the test's clock, the bell is marked and the list shows it with its unread dot.
//   zelkvpn-push-end-to-end-tests OUTPUT-DIRECTORY [gtest flags]
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include "ZelkAppCore/connection/SentrelDNSDownloader.h"
#include "ZelkVPN/account/AccountServices.h"
#include "ZelkVPN/account/UserLocator.h"
#include "ZelkVPN/analytics/TalpaEventApple.h"
#include "ZelkVPN/app/AppCoordinator.h"
#include "ZelkVPN/app/AppDelegate.h"
#include "ZelkVPN/base/AppBundle.h"
#include "ZelkVPN/base/DefaultsKeys.h"
#include "ZelkVPN/base/SharedServices.h"
#include "ZelkVPN/notifications/NotificationsPanel.h"
#include "ZelkVPN/tests/LaunchSettling.h"
#include "ZelkVPN/tests/PushSideSupport.h"
#include "platform/keychain/tests/KeychainTestSupport.h"
#include "tests/fixtures/CoreTestParts.h"
#include "tests/service/AccountRoutes.h"
#include "tests/support/ScreenInk.h"

namespace zelk::app {
namespace {

QString screenshots;

/// An offer in English with the texts and the action the centre shows.
std::string offer(const std::string& id, const std::string& title) {
    return pushed(id, "en",
                  R"(,"title":")" + title +
                      R"(","body":"<b>Half</b> price & more","ctaName":"Get it","ctaURL":"https://offers.zelk.test/)" +
                      id + R"(","expiry":"2099-01-01T00:00:00Z")");
}

class PushEndToEnd : public PushSide {
protected:
    void TearDown() override {
        delete window;
        model.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        PushSide::TearDown();
    }

    /// The centre over the fixture's processor, in a window the size of a small map pane.
    void showCentre() {
        // The application's bell and texts beside the fixture's own resources.
        const fs::path app(ZELK_TEST_APP_RESOURCES);
        for (const char* name : {"notificationsButton.svg", "notificationsButtonUnread.svg"})
            fs::copy_file(app / "images" / name, resources.path() / "images" / name,
                          fs::copy_options::overwrite_existing);
        fs::copy(app / "strings", resources.path() / "strings",
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        model = std::make_shared<NotificationsViewModel>(std::make_shared<NotificationsCoordinator>(),
                                                         std::make_shared<NotificationsProvider>(db), processor, center,
                                                         images, nullptr);
        model->setDockBadge = [this](std::int64_t count) {
            UserNotificationCenter::setDockBadge(count, buses.session());
        };
        window = new QWidget;
        window->setObjectName("mainWindow");
        window->setAutoFillBackground(true);
        QPalette colours = window->palette();
        // The map's water under the centre.
        colours.setColor(QPalette::Window, QColor(0xC9, 0xDD, 0xEA));
        window->setPalette(colours);
        window->resize(420, 560);
        panel = new NotificationsController(model, window);
        panel->interactor = model;
        panel->setGeometry(16, 16, 380, 520);
        window->show();
        ASSERT_TRUE(runEventsUntil([&] { return window->isVisible(); }));
    }

    QImage shoot(const QString& name) {
        const QRect frame = window->frameGeometry();
        const QImage image =
            window->screen()->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height()).toImage();
        if (!screenshots.isEmpty()) image.save(QDir(screenshots).filePath(name + ".png"));
        return image;
    }

    /// Lets the animations end, then the window paint.
    void finish() {
        panel->finishAnimations();
        runEventsUntil([] { return false; }, std::chrono::milliseconds(200));
    }

    NotificationsViewModel::Ptr model;
    QWidget* window = nullptr;
    NotificationsController* panel = nullptr;
};

TEST_F(PushEndToEnd, TheApplicationShowsAPublishedMessageInItsMainWindow) {
    // The application over the build's resources, its notifications on the private session bus.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", buses.sessionAddress().c_str(), 1);
    // The application's resources, its remote configuration's defaults naming the topic.
    const fs::path app(ZELK_TEST_APP_RESOURCES);
    const fs::path own = resources.path() / "application";
    fs::create_directories(own);
    for (const auto& entry : fs::directory_iterator(app)) {
        if (entry.path().filename() != "RemoteConfigDefaults.json")
            fs::create_symlink(entry.path(), own / entry.path().filename());
    }
    auto configuration = nlohmann::json::parse(testsupport::readFile(app / "RemoteConfigDefaults.json"));
    configuration["mqtt_topics"] = topicsJSON(R"({"actionType": "afterLogin", "topics": [{"title": "a"}]})");
    testsupport::writeFile(own / "RemoteConfigDefaults.json", configuration.dump());
    platform::Bundle::setMain(platform::Bundle::make({.identifier = applicationBundleIdentifier,
                                                      .name = std::string(applicationName),
                                                      .shortVersion = std::string("7.1.0"),
                                                      .resourceDirectory = own}));
    for (const auto& flag : {DefaultsKeys::didShowPresetsIntro(), DefaultsKeys::didShowMFAOnboarding(),
                             DefaultsKeys::appDataCollectionAccepted()}) {
        defaults->set(true, flag.keyPath);
    }
    namespace account = tests::account;
    service().setRoutes(
        {routes::optIn(routes::brokerEndpoint(broker->port()), kUser, kPassword),
         account::get("/v1/users/current", account::currentUser(42, "ann")),
         account::get("/v1/users/services/credentials",
                      account::serviceCredentials("vpn-ann", "vpn-secret", "private-key")),
         account::get("/v1/users/services",
                      nlohmann::json::array({{{"id", 9},
                                              {"expires_at", "2031-01-01 00:00:00"},
                                              {"service", {{"id", 90}, {"name", "VPN"}, {"identifier", "vpn"}}}}})),
         account::get("/v1/servers/count", {{"count", 0}}),
         account::get("/v1/servers", nlohmann::json::array()),
         account::get("/configs/dns/sentrel.json", {{"servers", {"192.0.2.53"}}}),
         account::get("/v1/helpers/ips/insights", account::insights(48.2, 16.37, "AT")),
         {.method = "POST", .path = "/v1/talpa/events", .json = nlohmann::json::object()}});
    // Like the application's own, the services and the delegate are never released.
    static auto* const services = new SharedServices(SharedServices::Options{
        .keychainBackend =
            platform::testing::makeTestBackend(platform::KeychainBackendKind::file, resources.path() / "keychain"),
        .logger = logger});
    auto& store = *services->dbHelper();
    ASSERT_TRUE(store.initiliazeRealm());
    zelk::testing::storeSignedInUser(store, *services->keychain(), 42, "ann", "vpn-ann", "vpn-secret");
    store.setUserAuthData(core::UserAuthData{.token = "access", .renewToken = "renew"});
    ASSERT_NO_FATAL_FAILURE(connectAdmin());
    AppDelegate::Options options;
    options.services = services;
    options.quit = [] {};
    options.checkAppLocation = [] {};
    options.eventsMFAService = [](std::function<void(bool)>) {};
    options.container.workspace = platform::LogindWorkspace::make(buses.system());
    static auto* const delegate = new AppDelegate(std::move(options));
    delegate->applicationDidFinishLaunching();
    QWidget& main = delegate->appCoordinator().window();
    ASSERT_TRUE(runEventsUntil([&] { return main.isVisible(); }, std::chrono::seconds(20)));
    if (!waitForLog(R"([MQTT] didSubscribeTopic to: ["a", "7.1.0", "sideload"])")) {
        for (const auto& line : logger->lines()) std::fprintf(stderr, "LOG %s\n", line.message.c_str());
        for (const auto& r : service().requests()) std::fprintf(stderr, "REQ %s\n", r.path.c_str());
        FAIL();
    }

    ASSERT_NO_FATAL_FAILURE(publish(
        "a",
        pushed(
            "app1", "en",
            R"(,"iconID":"dwm_breach_notification_icon","title":"From the service","body":"<i>Plain</i> text","ctaName":"Open it","ctaURL":"https://offers.zelk.test/app1","expiry":"2099-01-01T00:00:00Z")")));
    auto* centre = dynamic_cast<NotificationsController*>(main.findChild<QWidget*>("notificationsController"));
    ASSERT_NE(centre, nullptr);
    NotificationsSingleView* banner = nullptr;
    // Found by its name once it has faded in and the bell out.
    ASSERT_TRUE(runEventsUntil(
        [&] {
            banner = dynamic_cast<NotificationsSingleView*>(main.findChild<QWidget*>("notificationsSingleView"));
            return banner && banner->isVisible() && centre->runningAnimations().empty() && centre->button()->isHidden();
        },
        std::chrono::seconds(20)));
    runEventsUntil([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(banner->titleLabel()->text(), "From the service");
    EXPECT_EQ(banner->subtitleLabel()->text(), "<i>Plain</i> text");
    // An icon of the application's own.
    EXPECT_FALSE(banner->iconView()->pixmap().isNull());
    ASSERT_TRUE(runEventsUntil([&] { return posted().size() == 1; }));
    if (!screenshots.isEmpty()) {
        const QRect frame = main.frameGeometry();
        main.screen()
            ->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height())
            .toImage()
            .save(QDir(screenshots).filePath("main-window-banner.png"));
    }
    QTest::mouseClick(banner->actionButton(), Qt::LeftButton);
    ASSERT_TRUE(runEventsUntil([&] { return hasAck(R"(ack {"message_id":"app1","track_type":"clicked"})"); }));
    ASSERT_TRUE(runEventsUntil([&] { return !opened().empty(); }));
    EXPECT_EQ(opened(), std::vector<std::string>{"https://offers.zelk.test/app1?utm_medium=push&utm_source=macOS"});
    // What the launch asked of the service is answered before the test ends; the events and
    // retries wait on the test's clock.
    ASSERT_TRUE(runEventsUntil(
        [&] {
            clock->advance(std::chrono::seconds(1));
            return testing::launchRequestsAnswered(*services);
        },
        std::chrono::seconds(30)));
    main.hide();
}

TEST_F(PushEndToEnd, APublishedMessageIsABannerWhoseActionOpensItsLinkAndTheListKeepsIt) {
    // The images' host answers with bytes that are no picture: the icons stay empty.
    service().setRoutes({routes::optIn(routes::brokerEndpoint(broker->port()), kUser, kPassword),
                         {.method = "GET", .pathPrefix = "/apps/macos/img/", .body = "png"}});
    makeProcessor();
    ASSERT_NO_FATAL_FAILURE(connect());
    ASSERT_NO_FATAL_FAILURE(connectAdmin());
    ASSERT_NO_FATAL_FAILURE(showCentre());

    ASSERT_NO_FATAL_FAILURE(publish("a", offer("m1", "First deal")));
    ASSERT_TRUE(runEventsUntil([&] { return panel->singleViews().size() == 1; }, std::chrono::seconds(20)));
    finish();
    auto* banner = dynamic_cast<NotificationsSingleView*>(window->findChild<QWidget*>("notificationsSingleView"));
    ASSERT_NE(banner, nullptr);
    EXPECT_EQ(banner->titleLabel()->text(), "First deal");
    EXPECT_EQ(banner->subtitleLabel()->text(), "<b>Half</b> price & more");
    EXPECT_TRUE(banner->isVisible());
    ASSERT_TRUE(runEventsUntil([&] { return posted().size() == 1; }));
    EXPECT_EQ(posted().at(0).toObject().value("summary").toString(), QStringLiteral("Offer"));
    EXPECT_FALSE(service().requests("/apps/macos/img/hero.png").empty());
    runEventsUntil([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_TRUE(banner->iconView()->pixmap().isNull());

    ASSERT_NO_FATAL_FAILURE(publish("a", offer("m2", "Second deal")));
    ASSERT_TRUE(runEventsUntil([&] { return panel->singleViews().size() == 2; }, std::chrono::seconds(20)));
    finish();
    shoot("end-to-end-banners");

    // The first banner's action: "clicked" on "ack", its link in the browser, only it goes.
    QTest::mouseClick(banner->actionButton(), Qt::LeftButton);
    ASSERT_TRUE(runEventsUntil([&] { return hasAck(R"(ack {"message_id":"m1","track_type":"clicked"})"); }));
    ASSERT_TRUE(runEventsUntil([&] { return !opened().empty(); }));
    EXPECT_EQ(opened(), std::vector<std::string>{"https://offers.zelk.test/m1?utm_medium=push&utm_source=macOS"});
    finish();
    ASSERT_EQ(panel->singleViews().size(), 1u);
    EXPECT_EQ(panel->singleViews().front()->titleLabel()->text(), "Second deal");

    // Unseen for longer than a banner lives: the bell comes back, marked.
    for (int second = 0; second < 32 && !panel->singleViews().empty(); ++second) {
        clock->advance(std::chrono::seconds(1));
        runEventsUntil([] { return false; }, std::chrono::milliseconds(20));
        finish();
    }
    ASSERT_TRUE(panel->singleViews().empty());
    ASSERT_TRUE(runEventsUntil([&] { return panel->button()->isVisible(); }));
    finish();
    EXPECT_TRUE(db->notification("m2")->isClosed);
    const QImage bell = shoot("end-to-end-unread-bell");
    const QColor red(0xF6, 0x4F, 0x64);
    EXPECT_GT(testsupport::inkIn(bell, testsupport::areaIn(window, panel->button(), bell), red).pixels, 10);

    // The bell lists it, with the dot of an unread notification; opening marks it seen.
    QTest::mouseClick(panel->button(), Qt::LeftButton);
    ASSERT_TRUE(runEventsUntil([&] { return panel->listTableView()->numberOfRows() == 2; }));
    finish();
    // Both arrived at one moment of the test's clock: either may come first.
    NotificationsListCell* row = nullptr;
    for (int index = 0; index < 2; ++index) {
        auto* cell = dynamic_cast<NotificationsListCell*>(panel->listTableView()->viewAtRow(index));
        if (cell && cell->titleLabel()->text() == "Second deal") row = cell;
    }
    ASSERT_NE(row, nullptr);
    const QImage list = shoot("end-to-end-list");
    EXPECT_GT(testsupport::inkIn(list, testsupport::areaIn(window, row->unreadDot(), list), red).pixels, 10);
    EXPECT_TRUE(db->notification("m2")->isPrompted);
    EXPECT_EQ(panel->buttonImageName(), "notificationsButton");
}

}  // namespace
}  // namespace zelk::app

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (argc > 1) {
        zelk::app::screenshots = QString::fromLocal8Bit(argv[1]);
        QDir().mkpath(zelk::app::screenshots);
    }
    ::testing::AddGlobalTestEnvironment(new zelk::core::testing::PinnedServiceEnvironment);
    QApplication application(argc, argv);
    return RUN_ALL_TESTS();
}
