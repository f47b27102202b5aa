/*
 * Runs the push pipeline between ends a test can control: messages go in through the broker, and
 * results are read back as database rows, acknowledgements seen by an admin client, the bus's list
 * of posted notifications and the links the recording opener wrote down. SetUp starts the servers
 * but creates no client; a test calls makeHandler() or makeProcessor() and then connect().
 * connectAdmin() has to come before the publishing whose acknowledgements a test wants to see. The
 * callbacks write into the fixture's own counters and lists, which the tests poll while running
 * events. TearDown drops the clients before the servers they talk to.
 */
#pragma once

// The push side's fixture: a real mosquitto broker with TLS, the fake service for the
// opt-in, images and icons, the fake notification server on a private session bus,
// mosquitto_pub as the service's publisher and a recording xdg-open first on PATH.
// Included by one source of a test program, which registers the service's environment.
#include <gtest/gtest.h>

#include <QDBusArgument>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ZelkAppCore/api/CoreBundle.h"
#include "ZelkAppCore/api/Digest.h"
#include "ZelkAppCore/api/URLRequestHandler.h"
#include "ZelkAppCore/api/ZelkAPI.h"
#include "ZelkAppCore/api/tests/PinnedServiceEnvironment.h"
#include "ZelkAppCore/database/tests/StoreFixture.h"
#include "ZelkVPN/app/DeepLinkService.h"
#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/notifications/NotificationDetails.h"
#include "ZelkVPN/notifications/PushServices.h"
#include "ZelkVPN/tests/AnalyticsTestSupport.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/desktop/dbus/DBusSupport.h"
#include "platform/dispatch/Clock.h"
#include "platform/process/Process.h"
#include "platform/workspace/LogindWorkspace.h"
#include "tests/fixtures/MosquittoBroker.h"
#include "tests/fixtures/dbus/PrivateBuses.h"
#include "tests/service/FakeService.h"
#include "tests/service/NotificationRoutes.h"
#include "tests/support/QtTestEnvironment.h"
#include "tests/support/TestSupport.h"

namespace zelk::app {
namespace {

using core::MQTTNotification;
using core::testing::processDirectory;
using platform::MQTTClient;
using platform::MQTTMessage;
using platform::MQTTQoS;
using tests::FakeService;
using tests::MosquittoBroker;
using testsupport::runEventsUntil;
namespace routes = tests::notifications;
namespace fs = std::filesystem;
using AppState = core::AppStateManagerConstants::AppState;

constexpr const char* kUser = "nc-user-1";
constexpr const char* kPassword = "nc-PASSWORD-4711";

FakeService& service() { return FakeService::shared(); }

// The argument is pasted in as the inside of the array, so it must already be JSON; several
// categories are separated by commas.
std::string topicsJSON(const std::string& categories) { return R"({"categories": [)" + categories + "]}"; }

/// A pushed message of `type` for `locale`.
std::string pushed(const std::string& id, const std::string& locale, const std::string& extra = "",
                   const std::string& type = "contentNotificationWithoutDetails") {
    // The values are pasted in unescaped. `extra` lands right after the iconID value, so it must
    // begin with a comma, as in `,"expiry":"2030-01-02T03:04:05Z"`. The body holds tags and an
    // ampersand so that a test can tell escaped text from raw text.
    return R"({"message":{"data":{"event":{"type":")" + type + R"(","attributes":{"userLocale":")" + locale +
           R"(","iconID":"hero")" + extra + R"(}},"metadata":{"acked":false,"message_id":")" + id +
           R"(","target_uid":"u1"}},"notification":{"title":"Offer","body":"<b>Tom</b> & Jerry","actions":[)" +
           R"({"name":"Open","url":"https://offers.zelk.test/deal?a=1"}]}}})";
}

class FakeAppState final : public core::AppStateManagerPresentable {
public:
    // Answers "disconnected" through the main queue, so the delegate hears it after this call has
    // returned. Delegate and closure are both held weakly: one that is gone by then is skipped,
    // and the fake keeps nobody alive.
    void registerAppStateDelegate(const core::AppStateChangeDelegate::Ptr& delegate) override {
        delegate_ = delegate;
        std::weak_ptr<core::AppStateChangeDelegate> weak = delegate_;
        platform::DispatchQueue::main()->async([weak] {
            if (auto d = weak.lock()) d->appStateChange(AppState::Case::disconnected, std::nullopt);
        });
    }

private:
    std::weak_ptr<core::AppStateChangeDelegate> delegate_;
};

// Drops the callbacks it is given, so a reconnection seen in a test can't have been caused by a
// change of network.
class FakeReachability final : public core::ReachabilityNotifying {
public:
    core::ConnectionType connectionType() const override { return core::ConnectionType::none; }
    void setWhenReachable(NetworkCallback) override {}
    void setWhenUnreachable(NetworkCallback) override {}
    void startNotifier() override {}
    void stopNotifier() override {}
};

class PushSide : public core::testing::StoreFixture {
protected:
    void SetUp() override {
        StoreFixture::SetUp();
        // Overwriting is needed because this runs for each test, and the target may still be there
        // from the one before.
        fs::copy_file(service().rootCertificateDER(),
                      processDirectory() / "resources" / "com.zelkvpn.ZelkAppCore" / "ZelkVPNAPI.crt",
                      fs::copy_options::overwrite_existing);
        core::testing::resetServiceAndDomains();
        // The tests' own resources: one image ships with the application.
        fs::create_directories(resources.path() / "images");
        testsupport::writeFile(resources.path() / "images" / "local.svg",
                               R"(<svg xmlns="http://www.w3.org/2000/svg" width="4" height="4"/>)");
        platform::Bundle::setMain(platform::Bundle::make(
            {.identifier = bundleId, .name = std::string("Tests"), .resourceDirectory = resources.path()}));
        // The defaults live in this test's temporary directory, so a value written by one test,
        // such as "mqttAppHash", is not found by the next.
        defaults = std::make_shared<platform::UserDefaults>("push-tests", resources.path() / "config");
        platform::UserDefaults::setStandard(defaults);
        api = core::ZelkAPI::make(core::URLRequestHandler::make(std::make_shared<core::UserAuthDataProvider>(db)));
        // The broker uses the fake service's key and chain, so the service's root certificate
        // verifies it too. The access list lets the pushed user read every topic but write only to
        // "delivered" and "ack"; the admin may do both everywhere.
        broker.emplace(MosquittoBroker::Options{.certificateChain = service().directory() / "pki" / "chain.pem",
                                                .privateKey = service().serverKey(),
                                                .users = {{kUser, kPassword}, {"admin", "admin-secret"}},
                                                .acl = "user admin\ntopic readwrite #\n\nuser " + std::string(kUser) +
                                                       "\ntopic read #\ntopic write delivered\ntopic write ack\n"});
        // The opt-in answer names the broker's port, so this route can be built only once the
        // broker exists.
        service().setRoutes({routes::optIn(routes::brokerEndpoint(broker->port()), kUser, kPassword)});
        ASSERT_TRUE(buses.startFakes());
        // The browser: a recording xdg-open first on PATH.
        testsupport::writeFile(opener.path() / "xdg-open",
                               "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" + (opener.path() / "opened").string() + "\"\n");
        // Without the execute bit the search along PATH would pass over this file and could reach
        // a real browser.
        fs::permissions(opener.path() / "xdg-open", fs::perms::owner_all);
        if (const char* path = std::getenv("PATH")) previousPath = path;
        ::setenv("PATH", (opener.path().string() + ":" + previousPath).c_str(), 1);
    }

    void TearDown() override {
        // The callback captures the fixture, so it is cleared first, in case something else still
        // holds the processor after the reset.
        if (processor) processor->didSaveNotification = nullptr;
        processor.reset();
        handler.reset();
        center.reset();
        admin.reset();
        // The condition is never true, so events run for the full 50 ms. Work queued by the
        // dropped objects ends here, while the broker, the API and the changed PATH are still in
        // place.
        runEventsUntil([] { return false; }, std::chrono::milliseconds(50));
        platform::RunLoop::drain();
        // Checked after the clients are gone, so the lines they log while closing count as well.
        EXPECT_FALSE(logger->mentions(kPassword)) << "the broker password reached a log line";
        broker.reset();
        api.reset();
        ::setenv("PATH", previousPath.c_str(), 1);
        platform::UserDefaults::setStandard(nullptr);
        StoreFixture::TearDown();
    }

    // The id matters to tests of the app hash, which is computed from its decimal text, "42" by
    // default.
    void storeUser(std::int64_t id = 42) {
        core::ZelkUser user{std::vector<core::UserService>{}};
        user.id = id;
        user.username = "alice";
        db->saveUser(user);
    }

    void makeHandler() {
        // topicsText reads the member at each call, so a test can change `topics` later and the
        // handler gets the new text the next time it asks. The version is also subscribed as a
        // topic, which is why "7.1.0" shows up in the logged lists.
        handler = MQTTHandler::make({.api = api,
                                     .dbHelper = db,
                                     .appStateManager = appState,
                                     .logger = logger,
                                     .reachabilityNotifying = std::make_shared<FakeReachability>(),
                                     .workspace = platform::LogindWorkspace::make(buses.system()),
                                     .topicsText = [this] { return topics; },
                                     .version = std::string("7.1.0")});
    }

    /// The handler, the processor over the real notification centre and an image provider on the fake service.
    void makeProcessor() {
        makeHandler();
        center = std::make_shared<UserNotificationCenter>(nullptr, buses.session(), logger);
        images = std::make_shared<ImageProvider>(
            std::make_shared<core::ResourceDownloader>(platform::CachePolicy::returnCacheDataElseLoad),
            platform::URL::make(service().url("/apps/macos/img")));
        // Links for the application are recorded in appLinks instead of being followed. The opener
        // is kept as a member so that a test can call it directly or replace openAppLink.
        links = std::make_shared<NotificationLinkOpener>();
        links->logger = logger;
        links->openAppLink = [this](const std::string& url) { appLinks.push_back(url); };
        // The language is fixed to "en", so a message with userLocale "en" passes and one with
        // "de" is filtered out. Opened details are recorded by message id.
        processor = NotificationsProcessor::make(
            {.mqttHandler = handler,
             .dbHelper = db,
             .userNotificationCenter = center,
             .imagesProvider = images,
             .links = links,
             .openDetails =
                 [this](const MQTTNotification& n) { details.push_back(n.message().data.metadata.messageID); },
             .languageCode = [] { return std::string("en"); },
             .logger = logger});
        processor->didSaveNotification = [this] { ++saved; };
    }

    // Looks at all that the current logger holds, so a text logged earlier satisfies it at once.
    // To wait for a second occurrence, compare logger->count() instead.
    bool waitForLog(const std::string& text) {
        return runEventsUntil([&] { return logger->mentions(text); }, std::chrono::seconds(20));
    }

    /// Connected and subscribed to the afterLogin topics.
    void connect() {
        // Waits for the exact list that the default `topics` gives; a test that sets other topics
        // has to wait for its own line. A failed assertion leaves only this helper, so callers
        // wrap it in ASSERT_NO_FATAL_FAILURE.
        storeUser();
        handler->startListening(MQTTHandler::ListeningType::afterLogin);
        ASSERT_TRUE(waitForLog(R"([MQTT] didSubscribeTopic to: ["a", "7.1.0", "sideload"])"));
    }

    /// A client of the broker that reads every acknowledgement.
    void connectAdmin() {
        admin = std::make_shared<MQTTClient>("admin-client", "127.0.0.1", static_cast<std::uint16_t>(broker->port()));
        admin->setUsername("admin");
        admin->setPassword("admin-secret");
        MQTTClient::Events events;
        events.didReceiveTrust = [](std::shared_ptr<platform::ServerTrust>, MQTTClient::TrustDecision decide) {
            decide(true);
        };
        events.didConnectAck = [this](platform::MQTTConnAck) { adminReady = true; };
        events.didSubscribeTopics = [this](const std::vector<std::string>&) { adminSubscribed = true; };
        events.didReceiveMessage = [this](const MQTTMessage& m, std::uint16_t) {
            // Parsing and dumping again sorts the keys and removes blanks, so tests can compare
            // whole strings whatever the key order on the wire, for example `delivered
            // {"message_id":"m1","track_type":"processed"}`.
            acks.push_back(m.topic + " " + nlohmann::json::parse(*m.string()).dump());
        };
        events.didPublishAck = [this](std::uint16_t) { ++adminPublished; };
        // Set before connecting, so that the connection's acknowledgement finds its callback.
        admin->setEvents(events);
        ASSERT_TRUE(admin->connect());
        ASSERT_TRUE(runEventsUntil([&] { return adminReady; }));
        admin->subscribe({{"delivered", MQTTQoS::qos1}, {"ack", MQTTQoS::qos1}});
        // The broker doesn't keep ordinary messages for a topic nobody has subscribed to yet, so
        // returning earlier could lose the first acknowledgements.
        ASSERT_TRUE(runEventsUntil([&] { return adminSubscribed; }));
    }

    /// Publishes as the service does.
    void publish(const std::string& topic, const std::string& message) {
        // With "-q 1" the publisher waits for the broker's acknowledgement, so success means the
        // broker has the message, not that the handler has seen it. "--insecure" skips only the
        // host name check; the chain is still verified against the root.
        const auto result = platform::run(
            {.arguments = {"/usr/bin/mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker->port()),
                           "--cafile", service().rootCertificate().string(), "--insecure", "-u", "admin", "-P",
                           "admin-secret", "-q", "1", "-t", topic, "-m", message}},
            std::chrono::seconds(20));
        ASSERT_TRUE(result.status.success()) << result.output;
    }

    bool hasAck(const std::string& ack) const { return std::count(acks.begin(), acks.end(), ack) > 0; }
    std::size_t ackCount(const std::string& ack) const { return std::count(acks.begin(), acks.end(), ack); }

    // Asks the fake server afresh on each call. A reply without arguments gives an empty array.
    QJsonArray posted() {
        return QJsonDocument::fromJson(
                   buses.control(QStringLiteral("Notifications")).arguments().value(0).toString().toUtf8())
            .array();
    }
    /// How many pushed notifications the server has shown: one for each shown alone (with its
    /// "default" action), N for each summary "N new notifications" (without actions).
    int shownOrSummarised() {
        int count = 0;
        for (const auto& entry : posted()) {
            const auto object = entry.toObject();
            const bool summary = object.value("actions").toArray().isEmpty();
            // Takes the first word as the number: three shown alone and one "37 new notifications"
            // give 3 + 37 = 40.
            count += summary ? object.value("summary").toString().section(u' ', 0, 0).toInt() : 1;
        }
        return count;
    }
    QStringList closed() {
        return buses.control(QStringLiteral("ClosedNotifications")).arguments().value(0).toStringList();
    }
    std::vector<std::string> opened() const {
        std::vector<std::string> lines;
        // The script creates the file on its first run, so a missing file means that no link has
        // been opened. Each run appends one line.
        if (!fs::exists(opener.path() / "opened")) return lines;
        std::stringstream text(testsupport::readFile(opener.path() / "opened"));
        for (std::string line; std::getline(text, line);) lines.push_back(line);
        return lines;
    }

    // The first of the fixture's own members, so virtual time is in place before the others are
    // built and ends after them.
    platform::ScopedVirtualClock clock;
    testsupport::TemporaryDirectory resources{"zelk-push-resources"};
    testsupport::TemporaryDirectory opener{"zelk-push-opener"};
    std::string previousPath;
    platform::UserDefaults::Ptr defaults;
    testsupport::PrivateBuses buses;
    core::ZelkAPI::Ptr api;
    std::optional<MosquittoBroker> broker;
    std::shared_ptr<FakeAppState> appState = std::make_shared<FakeAppState>();
    // Read at the time of each fetch; an empty optional stands for having no text at all.
    std::optional<std::string> topics = topicsJSON(R"({"actionType": "afterLogin", "topics": [{"title": "a"}]})");
    MQTTHandler::Ptr handler;
    std::shared_ptr<UserNotificationCenter> center;
    ImageProvider::Ptr images;
    NotificationLinkOpener::Ptr links;
    NotificationsProcessor::Ptr processor;
    std::vector<std::string> appLinks;
    std::vector<std::string> details;
    int saved = 0;
    MQTTClient::Ptr admin;
    bool adminReady = false;
    bool adminSubscribed = false;
    int adminPublished = 0;
    // One entry for each message received, as the topic, a blank and the normalised JSON.
    std::vector<std::string> acks;
};

}  // namespace
}  // namespace zelk::app
