// The push side end to end: a real mosquitto broker with TLS, the fake service for the
// opt-in, images and icons, the fake notification server on a private session bus,
// mosquitto_pub as the service's publisher and a recording xdg-open first on PATH.
#include <gtest/gtest.h>

#include "ZelkVPN/tests/PushSideSupport.h"

namespace zelk::app {
namespace {

// Initialising these variables registers the environments before main() starts the tests.
// GoogleTest takes ownership, sets them up in the order of registration and tears them down in
// reverse, so Qt is there before the service and outlasts it.
const auto* const qtEnvironment = ::testing::AddGlobalTestEnvironment(new testsupport::QtTestEnvironment);
[[maybe_unused]] auto* const serviceEnvironment =
    ::testing::AddGlobalTestEnvironment(new core::testing::PinnedServiceEnvironment);

TEST_F(PushSide, TopicsOfTheAskedCategoryAndTheCommonOnesAreSubscribedOnConnection) {
    // The null between the two topics must be skipped without spoiling the rest of the category.
    // connect() can't be used here, as it waits for the list with "a" alone.
    topics = topicsJSON(R"({"actionType": "afterLogin", "topics": [{"title": "a"}, null, {"title": "b"}]})");
    makeHandler();
    storeUser();
    handler->startListening(MQTTHandler::ListeningType::afterLogin);
    // Checked without running events, so the line comes from startListening() itself. The request
    // is remembered and carried out once the connection stands and the topics have been read.
    EXPECT_TRUE(logger->mentions("[MQTT] Categories not yet fetched."));
    ASSERT_TRUE(waitForLog(R"([MQTT] didSubscribeTopic to: ["a", "b", "7.1.0", "sideload"])"));
}

TEST_F(PushSide, CategoriesThatDoNotMatchOrDecodeSubscribeNothing) {
    struct Case {
        std::optional<std::string> value;
        std::string logged;
    };
    // The first text decodes but has no category of the type asked for. The second lacks "topics",
    // and is treated just like the third, which isn't JSON at all.
    const std::vector<Case> cases{
        {topicsJSON(R"({"actionType": "onStart", "topics": [{"title": "a"}]})"),
         "[MQTT] No category matching type: afterLogin"},
        {topicsJSON(R"({"actionType": "afterLogin"})"), "[MQTT] Categories not yet fetched."},
        {std::string("not json"), "[MQTT] Categories not yet fetched."},
    };
    storeUser();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("none"));
        topics = c.value;
        // The old handler goes first and the new one gets a fresh logger, so that the counts below
        // start at zero for each case.
        handler.reset();
        logger = std::make_shared<core::testing::RecordingLogger>();
        makeHandler();
        handler->startListening(MQTTHandler::ListeningType::afterLogin);
        // Once connected, the categories are read and the type asked for again.
        ASSERT_TRUE(runEventsUntil(
            [&] {
                // The first "not yet fetched" is logged by startListening() before there is a
                // connection and proves nothing. Only the second shows that the text was read
                // after connecting and refused.
                return logger->count("info", "[MQTT] Categories not yet fetched.") >= 2 ||
                       logger->mentions("[MQTT] No category matching type: afterLogin");
            },
            std::chrono::seconds(20)));
        EXPECT_TRUE(logger->mentions(c.logged));
        // Gives a wrong subscription time to show up before its absence is checked.
        runEventsUntil([] { return false; }, std::chrono::milliseconds(300));
        EXPECT_FALSE(logger->mentions("[MQTT] didSubscribeTopic"));
    }
}

TEST_F(PushSide, ABrokerRestartRenewsTheSubscriptionsWithTheNewCategories) {
    makeHandler();
    ASSERT_NO_FATAL_FAILURE(connect());
    // Changed while the old connection still stands, so the handler has to fetch the categories
    // again after the restart instead of using those it has.
    topics = topicsJSON(R"({"actionType": "afterLogin", "topics": [{"title": "c"}]})");
    broker->stop();
    ASSERT_TRUE(waitForLog("[MQTT] didDisconnect with error"));
    // Taken after the stop, when the first run's log has been written, so that the part cut out
    // below holds the second run alone.
    const auto before = broker->log().size();
    broker->start();
    // The delay before reconnecting follows the virtual clock, so real waiting would not end it.
    // Each pass moves the clock by one second and then runs events for 100 ms to let the network
    // keep up; the loop ends early once the new list is logged.
    for (int second = 0; second < 30 && !logger->mentions(R"(["c", "7.1.0", "sideload"])"); ++second) {
        clock->advance(std::chrono::seconds(1));
        runEventsUntil([] { return false; }, std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(waitForLog(R"([MQTT] didSubscribeTopic to: ["c", "7.1.0", "sideload"])"));
    // The broker writes its log out when it ends.
    broker->stop();
    const auto log = broker->log().substr(before);
    // The stale topics must be given up before the new ones are requested, hence the comparison of
    // positions. A granted subscription is found as a line ending in the topic, a requested one as
    // a tab, the topic and its QoS.
    const auto unsubscribedA = log.find("Received UNSUBSCRIBE");
    const auto subscribedC = log.find(" c\n");
    EXPECT_NE(unsubscribedA, std::string::npos) << log;
    EXPECT_LT(unsubscribedA, subscribedC) << log;
    EXPECT_EQ(log.find("\ta (QoS"), std::string::npos) << "a is not subscribed again: " << log;
    EXPECT_NE(log.find(" sideload\n"), std::string::npos) << log;
}

TEST_F(PushSide, TheChannelLeavesBeforeSleepAndComesBackAfterWake) {
    makeHandler();
    ASSERT_NO_FATAL_FAILURE(connect());
    // Stands in for logind's signal, which carries true before the sleep and false after the wake.
    buses.control(QStringLiteral("PrepareForSleep"), {true});
    ASSERT_TRUE(waitForLog("[MQTT] willSleepNotification"));
    ASSERT_TRUE(waitForLog("[MQTT] didDisconnect with error"));
    buses.control(QStringLiteral("PrepareForSleep"), {false});
    ASSERT_TRUE(waitForLog("[MQTT] didWakeNotification"));
    // Compares a count because connect() has already caused the first "didConnect"; the second is
    // the one after the wake. The clock isn't advanced here, so the reconnection doesn't depend on
    // a retry delay running out.
    ASSERT_TRUE(
        runEventsUntil([&] { return logger->count("info", "[MQTT] didConnect") == 2; }, std::chrono::seconds(20)));
}

TEST_F(PushSide, WhatIsPublishedDuringASleepIsStoredOnceOnWakeAndEveryOneShownOrSummarised) {
    makeProcessor();
    ASSERT_NO_FATAL_FAILURE(connect());
    // The admin client has its own connection, so it can go on publishing while the handler is
    // away.
    ASSERT_NO_FATAL_FAILURE(connectAdmin());
    buses.control(QStringLiteral("PrepareForSleep"), {true});
    ASSERT_TRUE(waitForLog("[MQTT] didDisconnect with error"));
    // The image ships with the application: nothing to download.
    constexpr int kMessages = 500;
    for (int n = 0; n < kMessages; ++n) {
        std::string text = pushed("sleep-" + std::to_string(n), "en");
        // The six characters replaced are the word with its quotes. "local" names the image that
        // SetUp put into the bundle's resources.
        text.replace(text.find("\"hero\""), 6, "\"local\"");
        // Sent with QoS 1, so that the broker queues them for the sleeping subscriber and
        // acknowledges each one to the admin.
        admin->publish("a", text, MQTTQoS::qos1);
    }
    ASSERT_TRUE(runEventsUntil([&] { return adminPublished == kMessages; }, std::chrono::seconds(60)));
    // The broker now holds all 500 messages and none has been stored, so what follows can only
    // come from the wake.
    EXPECT_EQ(saved, 0);

    buses.control(QStringLiteral("PrepareForSleep"), {false});
    // `saved` rises once for each notification stored. A generous limit, since all 500 arrive in
    // one go.
    ASSERT_TRUE(runEventsUntil([&] { return saved == kMessages; }, std::chrono::seconds(240)))
        << saved << " of " << kMessages;
    for (int n = 0; n < kMessages; ++n) {
        const auto id = "sleep-" + std::to_string(n);
        ASSERT_TRUE(db->notification(id)) << id;
        // Both of its deliveries were kept, after it.
        EXPECT_EQ(db->ackMessages(id)->size(), 2u) << id;
    }
    // A message handled twice would log this line, so its absence shows that the queue was worked
    // off without repeats.
    EXPECT_FALSE(logger->mentions("[MQTT] Repeating messageID"));
    EXPECT_FALSE(logger->mentions("No notification with ID"));
    // Counts messages, not entries: 500 may be made up of a few shown alone and summaries for the
    // rest. The next check makes sure that there really were fewer entries than messages.
    ASSERT_TRUE(runEventsUntil([&] { return shownOrSummarised() == kMessages; }, std::chrono::seconds(30)))
        << shownOrSummarised();
    EXPECT_LT(posted().size(), kMessages) << "a burst is summarised";
    EXPECT_FALSE(logger->mentions("did not take"));
}

TEST_F(PushSide, ABurstWaitsForFourCallsAtATimeIsSummarisedAndFailedCallsAreTriedAgain) {
    center = std::make_shared<UserNotificationCenter>(nullptr, buses.session(), logger);
    // The title equals the id, and there are no actions and no event data; the centre needs no
    // more than this to show a notification.
    const auto notification = [](const std::string& id) {
        MQTTNotification::Message message;
        message.data.metadata.messageID = id;
        message.notification = MQTTNotification::Notification{.title = id, .body = "B", .actions = {}};
        return MQTTNotification(message);
    };
    // Shown before the server is slowed down, so the burst starts from a known count of one.
    center->notify(notification("first"));
    ASSERT_TRUE(runEventsUntil([&] { return posted().size() == 1; }));

    // Each answer takes 50 ms, and the next two calls are refused.
    buses.control(QStringLiteral("SetNotifyBehaviour"), {uint(50), uint(2), false});
    constexpr int kBurst = 40;
    // All 40 are handed over without running events in between, so they pile up while the server
    // is still answering the first ones.
    for (int n = 0; n < kBurst; ++n) center->notify(notification("n" + std::to_string(n)));
    // The one from before and the 40 of the burst make 41, whether shown alone or counted in a
    // summary.
    ASSERT_TRUE(runEventsUntil([&] { return shownOrSummarised() == 1 + kBurst; }, std::chrono::seconds(20)))
        << shownOrSummarised();
    const auto calls = buses.control(QStringLiteral("NotifyCalls")).arguments();
    // The server counts refused calls too. If the 41 end up in, say, 10 entries, it must have seen
    // 12 calls: 10 accepted and the two refused.
    EXPECT_EQ(calls.value(0).toInt(), posted().size() + 2) << "each refused call was tried again";
    // The second value is the highest number of calls that were open at the same time.
    EXPECT_LE(calls.value(1).toInt(), 4) << "calls waiting for the server at once";
    EXPECT_LT(posted().size(), 1 + kBurst);
    EXPECT_FALSE(logger->mentions("did not take"));

    // A server that keeps refusing: given up after three tries, and said so.
    buses.control(QStringLiteral("SetNotifyBehaviour"), {uint(0), uint(3), false});
    // Exactly three refusals are set up, so a fourth try would be accepted and the notification
    // shown.
    center->notify(notification("refused"));
    ASSERT_TRUE(waitForLog("[MQTT] The notification server did not take notification 'refused'"));
    // The server's counter runs on through the whole test, so the three tries are measured from
    // the earlier reading.
    EXPECT_EQ(buses.control(QStringLiteral("NotifyCalls")).arguments().value(0).toInt(), calls.value(0).toInt() + 3);
}

TEST_F(PushSide, AServerThatDidNotSayWhetherItReadsMarkupIsAskedAgain) {
    center = std::make_shared<UserNotificationCenter>(nullptr, buses.session(), logger);
    const auto notification = [](const std::string& id) {
        MQTTNotification::Message message;
        message.data.metadata.messageID = id;
        message.notification =
            MQTTNotification::Notification{.title = "T", .body = "<b>Tom</b> & Jerry", .actions = {}};
        return MQTTNotification(message);
    };
    // The server does read markup, but the `true` in the next call makes it fail to say so when
    // asked.
    buses.control(QStringLiteral("SetNotificationCapabilities"),
                  {QStringList{QStringLiteral("body"), QStringLiteral("body-markup")}});
    buses.control(QStringLiteral("SetNotifyBehaviour"), {uint(0), uint(0), true});
    center->notify(notification("m1"));
    ASSERT_TRUE(runEventsUntil([&] { return posted().size() == 1; }));
    // While the answer is unknown, the text goes out as it is, just as for a server that reads no
    // markup.
    EXPECT_EQ(posted().at(0).toObject().value("body").toString(), QStringLiteral("<b>Tom</b> & Jerry"));

    buses.control(QStringLiteral("SetNotifyBehaviour"), {uint(0), uint(0), false});
    // The server now answers. Had the earlier failure been remembered as "no markup", this body
    // would go out raw as well.
    center->notify(notification("m2"));
    ASSERT_TRUE(runEventsUntil([&] { return posted().size() == 2; }));
    // A server that reads markup has to get the text escaped, so that the tags are displayed as
    // characters and not applied.
    EXPECT_EQ(posted().at(1).toObject().value("body").toString(), QStringLiteral("&lt;b&gt;Tom&lt;/b&gt; &amp; Jerry"));
}

TEST_F(PushSide, TheAppHashIsTheInstallationsUUIDKeyedWithTheUser) {
    makeHandler();
    // Asking for the hash is what creates the UUID and stores it; the defaults are empty before
    // this.
    const auto anonymous = handler->appHash();
    const auto uuid = defaults->string("mqttAppHash");
    ASSERT_TRUE(uuid);
    // 32 hexadecimal digits and four hyphens.
    EXPECT_EQ(uuid->size(), 36u);
    EXPECT_EQ(anonymous, core::hmac(*uuid, ""));
    storeUser(42);
    // The same handler gives another hash once a user is stored, while the UUID stays, so the user
    // is looked up at each call.
    EXPECT_EQ(handler->appHash(), core::hmac(*uuid, "42"));
    // The channel identifies itself with it.
    handler->startListening(MQTTHandler::ListeningType::afterLogin);
    ASSERT_TRUE(waitForLog("[MQTT] didConnect"));
    ASSERT_FALSE(service().requests("/v1/notifications/tokens").empty());
    // The hash for user 42 must be in the body of the opt-in request, not the anonymous one from
    // before.
    EXPECT_NE(service().requests("/v1/notifications/tokens").front().body.find(core::hmac(*uuid, "42")),
              std::string::npos);
    defaults->removeObject("mqttAppHash");
    // With the stored UUID removed, the next call draws a new one. So the handler keeps no copy of
    // its own, and the identity lasts as long as the stored value.
    EXPECT_NE(handler->appHash(), core::hmac(*uuid, "42"));
}

TEST_F(PushSide, ARetryScheduledBeforeSignOutNeverConnectsAfterIt) {
    // The opt-in succeeds but returns an empty object, from which no connection details can be
    // read. That makes the handler schedule a retry.
    service().setRoutes({{.method = "POST", .path = "/v1/notifications/tokens", .json = nlohmann::json::object()}});
    storeUser();
    makeHandler();
    // With a user stored, the handler asks for the opt-in without a call to startListening(). The
    // lambda runs only if the wait fails, to put the whole log into the message.
    ASSERT_TRUE(waitForLog("[MQTT] Can't get listener DTO. Retrying")) << [&] {
        std::string all;
        for (const auto& line : logger->lines()) all += line.level + " " + line.message + "\n";
        return all;
    }();
    ASSERT_EQ(service().requests("/v1/notifications/tokens").size(), 1u);
    db->removeUser();
    // The opt-in would work from here on, so a retry that went ahead would connect and be caught
    // below.
    service().setRoutes({routes::optIn(routes::brokerEndpoint(broker->port()), kUser, kPassword)});
    // Moves virtual time past the retry delay, one second at a time, with events run after each
    // step so that due timers can fire.
    for (int second = 0; second < 30; ++second) {
        clock->advance(std::chrono::seconds(1));
        runEventsUntil([] { return false; }, std::chrono::milliseconds(20));
    }
    // Shows that the retry did come due and was turned down, so the missing second request isn't
    // just a timer that never fired.
    EXPECT_TRUE(logger->mentions("[MQTT] Retry skipped: user not found"));
    EXPECT_EQ(service().requests("/v1/notifications/tokens").size(), 1u);
    EXPECT_FALSE(logger->mentions("[MQTT] didConnect"));
}

TEST_F(PushSide, AMessageForAnotherLanguageIsAcknowledgedButNeitherStoredNorShown) {
    makeProcessor();
    ASSERT_NO_FATAL_FAILURE(connect());
    ASSERT_NO_FATAL_FAILURE(connectAdmin());
    ASSERT_NO_FATAL_FAILURE(publish("a", pushed("m-de", "de")));
    // The acknowledgement tells the service that the message arrived, so it goes out even though
    // the language doesn't fit.
    ASSERT_TRUE(runEventsUntil([&] { return hasAck(R"(delivered {"message_id":"m-de","track_type":"processed"})"); }));
    // Bad input: acknowledged as nothing, never stored.
    for (const std::string& bad :
         {std::string("no json"), std::string("42"), std::string("{\"a\":\"\xC3\x28\"}"),
          pushed("m-none", "de").replace(pushed("m-none", "de").find("\"userLocale\":\"de\","), 18, "")}) {
        // The first is no JSON, the second is JSON but not an object, and the third holds a byte
        // pair that isn't valid UTF-8. The fourth is a whole message without its userLocale: the
        // 18 characters cut out are `"userLocale":"de",` with the comma.
        ASSERT_NO_FATAL_FAILURE(publish("a", bad));
    }
    // Sent last on the same topic as a marker: once it is saved, the messages before it have had
    // their turn.
    ASSERT_NO_FATAL_FAILURE(publish("a", pushed("m-en", "en")));
    ASSERT_TRUE(runEventsUntil([&] { return saved == 1; }, std::chrono::seconds(20)));
    EXPECT_FALSE(db->notification("m-de"));
    EXPECT_FALSE(db->notification("m-none"));
    // This one can still be read and has an id, so it is acknowledged like any message in another
    // language.
    EXPECT_TRUE(hasAck(R"(delivered {"message_id":"m-none","track_type":"processed"})"));
    ASSERT_TRUE(runEventsUntil([&] { return posted().size() == 1; }));
    // Leaves time for a wrong second notification to appear.
    runEventsUntil([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(posted().size(), 1);
    // One for each of the three texts that could not be decoded; the message without a locale is
    // not an error.
    EXPECT_EQ(logger->count("error", "[MQTT] App notification error: "), 3);
}

TEST_F(PushSide, AnEnglishMessageLoadsItsImageOnceThenIsShownEscapedAndStored) {
    buses.control(QStringLiteral("SetNotificationCapabilities"),
                  {QStringList{QStringLiteral("body"), QStringLiteral("body-markup"), QStringLiteral("actions")}});
    // Setting routes replaces the earlier ones, so the opt-in is given again. The held image
    // answer stays open until release(), which fixes the moment at which the message is known but
    // not yet complete.
    service().setRoutes({routes::optIn(routes::brokerEndpoint(broker->port()), kUser, kPassword),
                         {.method = "GET", .pathPrefix = "/apps/macos/img/", .hold = "images", .body = "png"}});
    makeProcessor();
    ASSERT_NO_FATAL_FAILURE(connect());
    ASSERT_NO_FATAL_FAILURE(connectAdmin());
    ASSERT_NO_FATAL_FAILURE(publish("a", pushed("m1", "en")));
    // Arrives while the image is still held back, so the acknowledgement doesn't wait for the
    // image.
    ASSERT_TRUE(runEventsUntil([&] { return hasAck(R"(delivered {"message_id":"m1","track_type":"processed"})"); }));
    // The same message again while its image loads: a repeat.
    ASSERT_NO_FATAL_FAILURE(publish("a", pushed("m1", "en")));
    // The repeat is acknowledged too, or the service could go on sending it.
    ASSERT_TRUE(
        runEventsUntil([&] { return ackCount(R"(delivered {"message_id":"m1","track_type":"processed"})") == 2; }));
    EXPECT_TRUE(logger->mentions("[MQTT] Repeating messageID: m1"));
    // Showing and storing both wait for the image, so neither may have happened yet. The repeat is
    // therefore recognised without the help of the database.
    EXPECT_EQ(posted().size(), 0);
    EXPECT_FALSE(db->notification("m1"));
    service().release("images");
    ASSERT_TRUE(runEventsUntil([&] { return saved == 1; }, std::chrono::seconds(20)));
    // The second delivery joined the load under way and asked for nothing itself. The file name is
    // the iconID with ".png" added.
    EXPECT_EQ(service().requests("/apps/macos/img/hero.png").size(), 1u);
    ASSERT_TRUE(runEventsUntil([&] { return posted().size() == 1; }));
    const auto shown = posted().at(0).toObject();
    EXPECT_EQ(shown.value("summary").toString(), QStringLiteral("Offer"));
    // The server was set up to read markup, so the body arrives escaped.
    EXPECT_EQ(shown.value("body").toString(), QStringLiteral("&lt;b&gt;Tom&lt;/b&gt; &amp; Jerry"));
    ASSERT_TRUE(db->notification("m1"));

    // Clicked: marked read, "clicked" on "ack"; a later repeat resends it and shows nothing.
    ASSERT_TRUE(runEventsUntil([&] { return center->posted().size() == 1; }));
    // The server lists a notification before its reply has brought the id back to the centre,
    // hence the wait on center->posted(), whose keys are those ids. A click on an id the centre
    // doesn't know yet could not be matched to a message.
    buses.control(QStringLiteral("InvokeAction"), {center->posted().begin()->first, QStringLiteral("default")});
    ASSERT_TRUE(runEventsUntil([&] { return hasAck(R"(ack {"message_id":"m1","track_type":"clicked"})"); }));
    ASSERT_NO_FATAL_FAILURE(publish("a", pushed("m1", "en")));
    // The repeat of a message already read is answered with "clicked" again, not with "processed",
    // and is neither saved nor shown a second time.
    ASSERT_TRUE(runEventsUntil([&] { return ackCount(R"(ack {"message_id":"m1","track_type":"clicked"})") == 2; }));
    EXPECT_EQ(posted().size(), 1);
    EXPECT_EQ(saved, 1);
    const auto stored = db->ackMessages("m1");
    ASSERT_TRUE(stored);
    // The click is kept in the database as well, next to the message's other acknowledgements, and
    // that is where a later repeat can find it.
    EXPECT_TRUE(std::any_of(stored->begin(), stored->end(), [](const core::AckMessage& ack) {
        return ack.payload.trackType == core::AckMessage::Payload::TrackType::clicked;
    }));
    EXPECT_TRUE(db->notification("m1")->isRead);
}

TEST_F(PushSide, ClickingANotificationClosesItMarksItReadAndOpensItsLink) {
    makeProcessor();
    ASSERT_NO_FATAL_FAILURE(connect());
    ASSERT_NO_FATAL_FAILURE(connectAdmin());
    ASSERT_NO_FATAL_FAILURE(publish("a", pushed("m1", "en")));
    ASSERT_TRUE(runEventsUntil([&] { return center->posted().size() == 1; }, std::chrono::seconds(20)));
    const auto id = center->posted().begin()->first;
    // No capabilities are set in this test, and by default the fake server doesn't claim to read
    // markup.
    EXPECT_EQ(posted().at(0).toObject().value("body").toString(), QStringLiteral("<b>Tom</b> & Jerry"))
        << "a server that reads no markup gets the text as it is";

    // Anyone on the bus can send the signal: only the server's counts.
    QDBusMessage forged =
        QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/Notifications"),
                                   QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("ActionInvoked"));
    // Carries the same id and action as a real click; only the sender differs, so nothing else can
    // explain why it is ignored.
    forged << uint(id) << QStringLiteral("default");
    buses.session().send(forged);
    runEventsUntil([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_TRUE(opened().empty());
    EXPECT_FALSE(db->notification("m1")->isRead);

    // Now the signal comes from the server itself. The message has one action, and activating the
    // notification as a whole opens that action's link.
    buses.control(QStringLiteral("InvokeAction"), {uint(id), QStringLiteral("default")});
    ASSERT_TRUE(runEventsUntil([&] { return !opened().empty(); }));
    // The pushed link already has a query, so the two tracking parameters are appended with "&";
    // "a=1" stays in front.
    EXPECT_EQ(opened(), std::vector<std::string>{"https://offers.zelk.test/deal?a=1&utm_medium=push&utm_source=macOS"});
    EXPECT_TRUE(db->notification("m1")->isRead);
    // The notification is taken off the screen by a request to the server, which lists the ids it
    // was asked to close.
    ASSERT_TRUE(runEventsUntil([&] { return closed().contains(QString::number(id)); }));
    ASSERT_TRUE(runEventsUntil([&] { return hasAck(R"(ack {"message_id":"m1","track_type":"clicked"})"); }));
}

TEST_F(PushSide, PushedLinksOpenOnlyInTheBrowserOrTheApplication) {
    makeProcessor();
    struct Case {
        std::string link;
        bool browser;
        bool application;
    };
    // Web links go to the browser whatever the case of the scheme, and "zelkvpn-sl" goes to the
    // application. Files, scripts, network shares and other programs' schemes go nowhere.
    const std::vector<Case> cases{
        {"https://offers.zelk.test/x", true, false},
        {"HTTP://offers.zelk.test/y", true, false},
        {"file:///etc/passwd", false, false},
        {"javascript:x", false, false},
        {"smb://h/s", false, false},
        {"zelkshop://buy", false, false},
        {"appstream:com.zelkvpn.osx", false, false},
        {"zelkvpn-sl://openDetectedLeaks", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        const auto url =
            c.link.rfind("file:", 0) == 0 ? platform::URL::fileURL(c.link.substr(7)) : platform::URL::make(c.link);
        // A link the parser refuses never decodes in a pushed message.
        if (!url) continue;
        const auto before = opened().size();
        const auto appBefore = appLinks.size();
        // The result says whether the link was taken, by the browser or by the application.
        EXPECT_EQ(links->open(*url), c.browser || c.application);
        if (c.browser) {
            // The browser is a separate process, so its line has to be waited for; an application
            // link is recorded within the call and checked directly.
            ASSERT_TRUE(runEventsUntil([&] { return opened().size() == before + 1; }));
        }
        EXPECT_EQ(appLinks.size(), appBefore + (c.application ? 1 : 0));
    }
    // Nothing the browser should not see got there.
    runEventsUntil([] { return false; }, std::chrono::milliseconds(300));
    // Compared over all cases, so a refused link that got through late would show up here. The
    // upper-case scheme is passed on unchanged.
    EXPECT_EQ(opened(), (std::vector<std::string>{"https://offers.zelk.test/x", "HTTP://offers.zelk.test/y"}));
}

TEST_F(PushSide, ActionButtonsFollowTheNumberOfActionsAndOnlyASoleOneCloses) {
    center = std::make_shared<UserNotificationCenter>(nullptr, buses.session(), logger);
    std::vector<std::string> activated;
    center->notificationActionCallback = [&](const std::string& id) { activated.push_back(id); };
    struct Case {
        std::vector<std::string> names;
        QStringList actions;
    };
    // The server gets a flat list of key and label pairs. "default" with an empty label stands for
    // a click on the notification itself and comes first; each button uses its name as both key
    // and label.
    const std::vector<Case> cases{
        {{}, {"default", ""}},
        {{"Open"}, {"default", "", "Open", "Open"}},
        {{"One", "Two", "Three"}, {"default", "", "One", "One", "Two", "Two", "Three", "Three"}},
    };
    int index = 0;
    for (const auto& c : cases) {
        MQTTNotification::Message message;
        message.data.metadata.messageID = "n" + std::to_string(index);
        message.notification = MQTTNotification::Notification{.title = "T", .body = "B", .actions = {}};
        for (const auto& name : c.names)
            message.notification->actions.push_back({.name = name, .url = *platform::URL::make("https://x.zelk.test")});
        center->notify(MQTTNotification(message));
        ++index;
        // Waiting after each one keeps them from being summarised and gives them the server ids 1,
        // 2 and 3 in order.
        ASSERT_TRUE(runEventsUntil([&] { return posted().size() == index; }));
        EXPECT_EQ(posted().at(index - 1).toObject().value("actions").toVariant().toStringList(), c.actions);
    }
    ASSERT_TRUE(runEventsUntil([&] { return center->posted().size() == 3; }));
    // One of three actions leaves the notification; the sole action closes it.
    buses.control(QStringLiteral("InvokeAction"), {uint(3), QStringLiteral("Two")});
    // Server ids start at 1 and message ids at "n0", so id 3 is "n2" with three actions and id 2
    // is "n1" with one.
    buses.control(QStringLiteral("InvokeAction"), {uint(2), QStringLiteral("Open")});
    ASSERT_TRUE(runEventsUntil([&] { return activated.size() == 2; }));
    EXPECT_EQ(activated, (std::vector<std::string>{"n2", "n1"}));
    ASSERT_TRUE(runEventsUntil([&] { return closed().contains(QStringLiteral("2")); }));
    // Number 3 was activated before number 2, so by the time 2 is closed a request to close 3
    // would have been seen too.
    EXPECT_FALSE(closed().contains(QStringLiteral("3")));
    // A message without a notification part shows nothing.
    MQTTNotification::Message bare;
    bare.data.metadata.messageID = "bare";
    center->notify(MQTTNotification(bare));
    // Logged within notify() itself, so no events need to run first.
    EXPECT_TRUE(logger->mentions("[MQTT] No user facing info in notification with id: 'bare'"));
}

TEST_F(PushSide, TheBadgeShowsTheCountOrNothing) {
    std::vector<std::pair<qint64, bool>> updates;
    // An empty service and path accept the signal from any sender. The subscription has to stand
    // before the badge is set, because the bus doesn't keep signals for later listeners.
    platform::dbus::SignalSubscription listener(
        buses.session(), QString(), QString(), QStringLiteral("com.canonical.Unity.LauncherEntry"),
        QStringLiteral("Update"), {}, [&](const QDBusMessage& m) {
            // An assertion here leaves only the callback; the update is then not recorded and the
            // wait below fails.
            ASSERT_TRUE(platform::dbus::hasSignature(m, QStringLiteral("sa{sv}")));
            EXPECT_EQ(m.arguments().at(0).toString(), QStringLiteral("application://com.zelkvpn.osx.desktop"));
            const auto properties = qdbus_cast<QVariantMap>(m.arguments().at(1));
            updates.emplace_back(properties.value("count").toLongLong(), properties.value("count-visible").toBool());
        });
    ASSERT_TRUE(listener.isSubscribed());
    UserNotificationCenter::setDockBadge(12, buses.session());
    UserNotificationCenter::setDockBadge(0, buses.session());
    UserNotificationCenter::setDockBadge(-3, buses.session());
    ASSERT_TRUE(runEventsUntil([&] { return updates.size() == 3; }));
    // 12 is shown as it is; 0 hides the badge, and -3 is raised to 0 and hides it as well.
    EXPECT_EQ(updates, (std::vector<std::pair<qint64, bool>>{{12, true}, {0, false}, {0, false}}));
}

TEST_F(PushSide, ImageNamesAreNamesNotPaths) {
    // Any path gets an answer, so a request built from a bad name would succeed and be seen in the
    // log.
    service().setRoutes({{.method = "GET", .pathPrefix = "/", .body = "png"}});
    images = std::make_shared<ImageProvider>(
        std::make_shared<core::ResourceDownloader>(platform::CachePolicy::returnCacheDataElseLoad),
        platform::URL::make(service().url("/apps/macos/img")));
    bool done = false;
    // The first five are refused for a slash, a backslash, a line break or for being "..". "local"
    // is found in the bundle and needs no request, so two of the eight names reach the service.
    images->loadImages({"../x", "a/b", "a\\b", "line\nbreak", "..", "%2e%2e", "plain name", "local"},
                       [&] { done = true; });
    // The completion must come even though some names were refused, or a message with a bad image
    // name would wait for ever.
    ASSERT_TRUE(runEventsUntil([&] { return done; }));
    std::vector<std::string> paths;
    for (const auto& request : service().requests()) paths.push_back(request.path);
    // The downloads may arrive in either order.
    std::sort(paths.begin(), paths.end());
    // The percent sign is itself encoded, so "%2e%2e" becomes "%252e%252e" and can't be read as
    // ".." by the server.
    EXPECT_EQ(paths, (std::vector<std::string>{"/apps/macos/img/%252e%252e.png", "/apps/macos/img/plain%20name.png"}));

    // A breach name with "/" asks for no icon; a plain one once, also when asked again.
    service().clearLog();
    auto icons = std::make_shared<WebsiteIconProvider>(
        std::make_shared<core::ResourceDownloader>(platform::CachePolicy::returnCacheDataElseLoad),
        platform::URL::make(service().url("/icons/")));
    EXPECT_FALSE(icons->icon("evil/../../x"));
    EXPECT_FALSE(icons->icon("site"));
    // Asking returns no icon while the first load is still under way, and the second request for
    // the same name must not start another.
    EXPECT_FALSE(icons->icon("site"));
    ASSERT_TRUE(service().waitForRequests(1));
    runEventsUntil([] { return false; }, std::chrono::milliseconds(300));
    ASSERT_EQ(service().requests().size(), 1u);
    EXPECT_EQ(service().requests().front().path, "/icons/site.png");
}

TEST_F(PushSide, ABreachMessageShowsTheApplicationsTextsAndItsButtonOpensTheMonitor) {
    makeProcessor();
    ASSERT_NO_FATAL_FAILURE(connect());
    ASSERT_NO_FATAL_FAILURE(connectAdmin());
    // Its own locale does not matter; its own texts are not shown.
    ASSERT_NO_FATAL_FAILURE(
        publish("a", pushed("breach-1", "de", R"(,"expiry":"2030-01-02T03:04:05Z")", "dark_web_monitor")));
    ASSERT_TRUE(runEventsUntil([&] { return saved == 1; }, std::chrono::seconds(20)));
    ASSERT_TRUE(runEventsUntil([&] { return posted().size() == 1; }));
    // pushed() sent "Offer" as the title and a German locale, yet the application's own texts are
    // shown: for this type they replace those of the message.
    EXPECT_EQ(posted().at(0).toObject().value("summary").toString().toStdString(), strings::dwmNotificationTitle());
    EXPECT_EQ(posted().at(0).toObject().value("body").toString().toStdString(), strings::dwmNotificationText());
    const auto stored = db->notification("breach-1");
    ASSERT_TRUE(stored);
    const auto& attributes = stored->message().data.event->attributes;
    EXPECT_EQ(attributes.userLocale, "de");
    EXPECT_TRUE(attributes.expiresAt);
    // The replacement is stored too, so the details opened later show the same title as the
    // notification did.
    EXPECT_EQ(attributes.shortTitle, strings::dwmNotificationTitle());
    ASSERT_TRUE(
        runEventsUntil([&] { return hasAck(R"(delivered {"message_id":"breach-1","track_type":"processed"})"); }));

    // Activating it opens its details, which carry the monitor's button.
    ASSERT_TRUE(runEventsUntil([&] { return center->posted().size() == 1; }));
    buses.control(QStringLiteral("InvokeAction"), {center->posted().begin()->first, QStringLiteral("default")});
    // Unlike an offer, this type opens its details. The message does carry the offer link from
    // pushed(), and the last check of this test makes sure that the browser never got it.
    ASSERT_TRUE(runEventsUntil([&] { return details.size() == 1; }));
    EXPECT_EQ(details.front(), "breach-1");

    // Passes links on to the fixture's opener and counts the calls to close(), so the button can
    // be tested without a window.
    class Coordinator final : public NotificationDetailsCoordinating {
    public:
        explicit Coordinator(NotificationLinkOpener::Ptr opener) : opener_(std::move(opener)) {}
        void open(const platform::URL& url) override { opener_->open(url); }
        void close() override { closedCount++; }
        int closedCount = 0;

    private:
        NotificationLinkOpener::Ptr opener_;
    };
    auto coordinator = std::make_shared<Coordinator>(links);
    // Built from the stored notification, so it works with what the database kept rather than with
    // the pushed text.
    auto model = NotificationDetailsViewModel::make({.imagesProvider = images}, *stored, coordinator);
    ASSERT_TRUE(model);
    EXPECT_EQ(model->dto.wrappedValue().imageName, "dwm_breach_notification_hero");
    EXPECT_EQ(model->content.wrappedValue().size(), 3u);
    std::vector<PreferencesToolbarItem> tabs;
    DeepLinkService deepLinks({.openPreferences = [&](const PreferencesToolbarItem& tab) { tabs.push_back(tab); }},
                              logger);
    deepLinks.finishLaunching();
    // Replaces the recording callback from makeProcessor(), so that the button's link goes through
    // the real deep link handling.
    links->openAppLink = [&](const std::string& url) { deepLinks.open({url}); };
    model->performCallToAction();
    // No events run in between: the button's link passes from the model to the coordinator, the
    // opener and the deep link service within one call, and comes out as a preferences tab.
    ASSERT_EQ(tabs.size(), 1u);
    EXPECT_EQ(tabs.front(), PreferencesToolbarItem{PreferencesToolbarItem::Tab::darkWebMonitor});
    EXPECT_EQ(coordinator->closedCount, 1);
    EXPECT_TRUE(opened().empty());
}

// Needs none of the servers, so it is a plain TEST without the fixture.
TEST(DarkWebMonitorEvents, EachOperationReachesEveryHandlerAndLeaksGoOutBeforeCleared) {
    auto first = std::make_shared<testing::RecordingHits>();
    auto second = std::make_shared<testing::RecordingHits>();
    const DarkWebMonitorEventsTracker tracker(std::vector<AnalyticsTrackable::Ptr>{first, second});
    tracker.trackSubscriptionState(true);
    tracker.trackSubscriptionState(false);
    tracker.trackKelvaraClick();
    // One call gives two hits, the 3 leaks first and the 1 cleared after it, so the four calls
    // make five entries.
    tracker.trackLeaks(3, 1);
    const std::vector<std::string> expected{"dark_web_monitor/subscription_state/on",
                                            "dark_web_monitor/subscription_state/off", "dark_web_monitor/kelvara_click",
                                            "dark_web_monitor/leaks=3", "dark_web_monitor/cleared=1"};
    // Both handlers must see the same hits in the same order.
    EXPECT_EQ(first->hits, expected);
    EXPECT_EQ(second->hits, expected);
}

}  // namespace
}  // namespace zelk::app
