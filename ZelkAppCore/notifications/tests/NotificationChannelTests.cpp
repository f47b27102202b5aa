/*
 * Runs MQTTService against a Mosquitto broker, a fake HTTP service and a store, and judges it by
 * the events its callbacks record, the log and the stored records. Network, wake and
 * application-state triggers are fakes that a test fires by hand. Retry timers follow a virtual
 * clock, so waiting for traffic means running the main queue, and waiting for a retry means
 * advancing the clock. A test stores a user and arranges the opt-in answer, then makes the channel
 * and starts it. A second client, the admin, publishes messages and receives the acknowledgements.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ZelkAppCore/api/CoreBundle.h"
#include "ZelkAppCore/api/DomainRotation.h"
#include "ZelkAppCore/api/URLRequestHandler.h"
#include "ZelkAppCore/api/ZelkAPI.h"
#include "ZelkAppCore/api/tests/PinnedServiceEnvironment.h"
#include "ZelkAppCore/database/tests/StoreFixture.h"
#include "ZelkAppCore/notifications/MQTTService.h"
#include "platform/dispatch/Clock.h"
#include "tests/fixtures/MosquittoBroker.h"
#include "tests/service/FakeService.h"
#include "tests/service/NotificationRoutes.h"
#include "tests/support/JSONBoundsCases.h"
#include "tests/support/MainQueue.h"
#include "tests/support/TestSupport.h"

using namespace zelk::core;
using namespace zelk::platform;
using zelk::core::testing::processDirectory;
using zelk::core::testing::StoreFixture;
using zelk::tests::FakeService;
using zelk::tests::MosquittoBroker;
using zelk::tests::TLSRecorder;
using zelk::testsupport::runMainQueueUntil;
namespace routes = zelk::tests::notifications;
namespace fs = std::filesystem;
using AppState = AppStateManagerConstants::AppState;

namespace {

// The initializer runs before main, early enough for GoogleTest to set the environment up before
// the first test. GoogleTest takes ownership of the object; the variable exists only to make the
// call.
[[maybe_unused]] auto* const environment =
    ::testing::AddGlobalTestEnvironment(new zelk::core::testing::PinnedServiceEnvironment);

constexpr const char* kUser = "nc-user-1";
// Distinctive on purpose: TearDown searches the log for it after each test.
constexpr const char* kPassword = "nc-PASSWORD-4711";
// The id the channel's closure returns. Stored credentials have to carry the same one to be used
// again.
constexpr const char* kAppHash = "app-hash-1";
// The same topics the access list in brokerOptions() lets the channel's user read.
const std::vector<std::string> kTopics{"news", "alerts", "offers"};

FakeService& service() { return FakeService::shared(); }
// The channel checks the broker against this certificate. SetUp puts the fake service's root
// there, and one test removes it.
fs::path brokerCertificate() { return processDirectory() / "resources" / "com.zelkvpn.ZelkAppCore" / "ZelkVPNAPI.crt"; }

// Metadata alone is enough for a message to decode. `id` is pasted in as it is, so it must not
// contain quotes or backslashes.
std::string message(const std::string& id) {
    return R"({"message":{"data":{"metadata":{"acked":false,"message_id":")" + id + R"(","target_uid":"u1"}}}})";
}

/// Hands every registered delegate the current state on a later turn of the main queue.
class FakeAppState final : public AppStateManagerPresentable {
public:
    void registerAppStateDelegate(const AppStateChangeDelegate::Ptr& delegate) override {
        // Holds one delegate, and only weakly: a later registration replaces an earlier one, and a
        // channel that has been reset is not kept alive by the fake.
        delegate_ = delegate;
        post(state);
    }
    void post(AppState newState) {
        state = newState;
        // The block gets its own weak pointer and its own copy of the state. Two quick posts
        // therefore deliver two states, and a delegate that is gone by then is skipped.
        std::weak_ptr<AppStateChangeDelegate> weak = delegate_;
        DispatchQueue::main()->async([weak, newState] {
            if (auto delegate = weak.lock()) delegate->appStateChange(newState, std::nullopt);
        });
    }
    AppState state = AppState::Case::disconnected;

private:
    std::weak_ptr<AppStateChangeDelegate> delegate_;
};

// Reports nothing by itself; a test calls whenReachable to play a network coming back. The
// unreachable callback is dropped, so losing the network cannot be played with it.
class FakeReachability final : public ReachabilityNotifying {
public:
    ConnectionType connectionType() const override { return ConnectionType::none; }
    void setWhenReachable(NetworkCallback callback) override { whenReachable = std::move(callback); }
    void setWhenUnreachable(NetworkCallback) override {}
    void startNotifier() override {
        if (failsToStart) throw std::runtime_error("no netlink");
    }
    void stopNotifier() override {}
    bool failsToStart = false;
    NetworkCallback whenReachable;
};

// Keeps the callbacks it is given, so a test can call willSleep() and didWake() directly. They run
// at once, in the caller.
class FakeWake final : public WakeNotifying {
public:
    Callback didWakeNotificationCallback() const override { return didWake; }
    void setDidWakeNotificationCallback(Callback callback) override { didWake = std::move(callback); }
    Callback willSleepNotificationCallback() const override { return willSleep; }
    void setWillSleepNotificationCallback(Callback callback) override { willSleep = std::move(callback); }
    Callback didWake;
    Callback willSleep;
};

// Holds the broker, the channel and the fakes for one test. The shared record is `events`:
// callbacks append "connect", "disconnect", "message <id>" or "error <text>", and the tests wait
// for these strings and count them.
class NotificationChannel : public StoreFixture {
protected:
    void SetUp() override {
        StoreFixture::SetUp();
        // Copied for each test, because one of them deletes the file; overwriting covers a copy
        // that is still there.
        fs::copy_file(service().rootCertificateDER(), brokerCertificate(), fs::copy_options::overwrite_existing);
        // The fake service is shared by the tests of the process. Requests left in its log by an
        // earlier test would otherwise be counted by optIns().
        service().clearRoutes();
        service().clearLog();
        DomainSuffix::shared().setDomainProvider(nullptr);
        DomainSuffix::shared().setSuffix(std::nullopt);
        api = ZelkAPI::make(URLRequestHandler::make(std::make_shared<UserAuthDataProvider>(db)));
        // A new broker for each test, so no session or queued message carries over.
        broker.emplace(brokerOptions());
    }

    // The user "admin" may do everything, the channel's user may read three topics and write two.
    // An acknowledgement sent to a wrong topic would therefore not get through.
    static MosquittoBroker::Options brokerOptions() {
        return {.certificateChain = service().directory() / "pki" / "chain.pem",
                .privateKey = service().serverKey(),
                .users = {{kUser, kPassword}, {"admin", "admin-secret"}},
                .acl = "user admin\ntopic readwrite #\n\nuser " + std::string(kUser) +
                       "\ntopic read news\ntopic read alerts\ntopic read offers\ntopic write delivered\ntopic write "
                       "ack\n"};
    }

    // The channel and the admin go first, then the queue is drained, so that blocks they left
    // behind run while the broker, the API and the store still exist. The log is searched after
    // that, which covers lines written during the shutdown too.
    void TearDown() override {
        channel.reset();
        admin.reset();
        RunLoop::drain();
        EXPECT_FALSE(logger->mentions(kPassword)) << "the broker password reached a log line";
        broker.reset();
        api.reset();
        StoreFixture::TearDown();
    }

    void storeUser() {
        ZelkUser user{std::vector<UserService>{}};
        user.id = 7;
        user.username = "alice";
        db->saveUser(user);
    }

    // `age` sets receivedOn back from the virtual present: 86399 leaves the credentials one second
    // within the validity period, 86400 puts them at its end. `port` lets a test point the channel
    // at something other than the broker.
    void storeCredentials(int port, std::chrono::seconds age) {
        db->setMqttCredentials(MQTTCredentials{.clientId = kAppHash,
                                               .host = "127.0.0.1",
                                               .port = port,
                                               .username = kUser,
                                               .password = kPassword,
                                               .receivedOn = clock->date() - age});
    }

    // Without a port the answer names the fixture's broker, so that has to be running by then.
    void answerOptIn(std::optional<int> port = std::nullopt) {
        service().setRoutes({routes::optIn(routes::brokerEndpoint(port.value_or(broker->port())), kUser, kPassword)});
    }

    // Counts since the last clearLog(), which SetUp and some tests call.
    std::size_t optIns() const { return service().requests("/v1/notifications/tokens").size(); }

    // Creates and wires the channel but leaves start() to the test. Called again after a reset, it
    // gives a new service over the same store, fakes and logger.
    void makeChannel() {
        channel = MQTTFactory::createService(api, db, appState, MQTTPlatformDetails{.platformId = 100}, reachability,
                                             wake, logger, [] { return std::string(kAppHash); });
        // The callbacks capture the fixture, and TearDown drops the channel before the fixture's
        // members go away.
        channel->didConnect = [this] { events.push_back("connect"); };
        channel->didDisconnect = [this](const std::optional<MQTTError>&) { events.push_back("disconnect"); };
        channel->didReceiveMessage = [this](const std::optional<MQTTNotification>& notification,
                                            const std::optional<std::string>& error) {
            // Each call adds exactly one event, which lets a test match events to published
            // messages one by one.
            if (notification) {
                // Stored once, as the application does: storing it again would replace the record.
                if (!db->notification(notification->message().data.metadata.messageID)) db->add(*notification);
                events.push_back("message " + notification->message().data.metadata.messageID);
            } else {
                events.push_back("error " + error.value_or(""));
            }
        };
    }

    std::size_t count(const std::string& event) const { return std::count(events.begin(), events.end(), event); }
    // `times` is a total, not a number of new events: after one connect, waiting for the next
    // needs 2 unless `events` was cleared.
    bool waitFor(const std::string& event, std::size_t times = 1) {
        return runMainQueueUntil([&] { return count(event) >= times; });
    }

    /// A client of the broker that may read and write every topic; records what it receives.
    void connectAdmin() {
        admin = std::make_shared<MQTTClient>("admin-client", "127.0.0.1", static_cast<std::uint16_t>(broker->port()));
        admin->setUsername("admin");
        admin->setPassword("admin-secret");
        MQTTClient::Events adminEvents;
        adminEvents.didReceiveTrust = [](std::shared_ptr<ServerTrust>, MQTTClient::TrustDecision decide) {
            // The admin is only a tool here and accepts the broker's certificate unchecked; trust
            // is tested on the channel's own connection.
            decide(true);
        };
        adminEvents.didConnectAck = [this](MQTTConnAck) { adminReady = true; };
        adminEvents.didSubscribeTopics = [this](const std::vector<std::string>&) { adminSubscribed = true; };
        adminEvents.didReceiveMessage = [this](const MQTTMessage& received, std::uint16_t) {
            adminReceived.push_back(received);
        };
        adminEvents.didPublishAck = [this](std::uint16_t) { ++adminPublished; };
        // Set before connect(), so that no early event is missed.
        admin->setEvents(adminEvents);
        // A fatal assertion leaves only this function, so tests call such helpers inside
        // ASSERT_NO_FATAL_FAILURE to stop as well.
        ASSERT_TRUE(admin->connect());
        ASSERT_TRUE(runMainQueueUntil([&] { return adminReady; }));
        // Whatever the channel publishes on these two topics ends up in adminReceived.
        admin->subscribe({{"delivered", MQTTQoS::qos1}, {"ack", MQTTQoS::qos1}});
        ASSERT_TRUE(runMainQueueUntil([&] { return adminSubscribed; }));
    }

    /// Publishes `count` messages "<prefix><n>" on "news" and waits until the broker has them all.
    void publishMessages(const std::string& prefix, int count) {
        // adminPublished runs on through the test, so the target is relative: with 2 confirmed
        // before, 500 more messages mean waiting for 502.
        const auto before = adminPublished;
        for (int n = 0; n < count; ++n) admin->publish("news", message(prefix + std::to_string(n)), MQTTQoS::qos1);
        // At QoS 1 the broker confirms each message it has taken, so the number of confirmations
        // tells when it holds them all.
        ASSERT_TRUE(runMainQueueUntil([&] { return adminPublished == before + count; }, std::chrono::seconds(60)));
    }

    /// Waits until the messages "<prefix><n>" are stored; each must have reached the application once.
    void expectEachStoredOnce(const std::string& prefix, int messages) {
        // The messages went out in order on one topic, so the last id marks the end: "asleep-" and
        // 500 give "asleep-499".
        const auto last = prefix + std::to_string(messages - 1);
        ASSERT_TRUE(runMainQueueUntil([&] { return db->notification(last).has_value(); }, std::chrono::seconds(120)));
        // Lets a repeated delivery that is already queued run before the events are counted.
        RunLoop::drain();
        int stored = 0;
        for (int n = 0; n < messages; ++n) {
            const auto id = prefix + std::to_string(n);
            stored += db->notification(id) ? 1 : 0;
            // Looks at the reports to the application, because the store keeps one record per id
            // and would hide a second delivery.
            EXPECT_EQ(count("message " + id), 1u) << id;
        }
        EXPECT_EQ(stored, messages);
    }

    /// A started channel subscribed to the topics, and the admin client.
    void connectSubscribedChannel() {
        storeUser();
        answerOptIn();
        makeChannel();
        channel->start();
        ASSERT_TRUE(waitFor("connect"));
        // Only after the connect event, since subscribe() does nothing without a listener.
        channel->subscribe(kTopics);
        // This line shows that the subscriptions are in place. A message published earlier could
        // be lost, as a broker does not keep it for a client that has not yet subscribed.
        ASSERT_TRUE(runMainQueueUntil(
            [&] { return logger->mentions(R"([MQTT] didSubscribeTopic to: ["news", "alerts", "offers"])"); }));
        connectAdmin();
    }

    /// Moves virtual time on one second at a time until `done` or `limit`; answers the seconds passed.
    int advanceUntil(const std::function<bool()>& done, int limit) {
        // Steps of one second give a result that can be compared with the policy's ranges. Each
        // step runs the blocks that are due and then waits for the attempt they started, so
        // virtual time stands still during an attempt. -1 means that `limit` seconds passed
        // without `done`.
        for (int second = 1; second <= limit; ++second) {
            clock->advance(std::chrono::seconds(1));
            RunLoop::drain();
            settle();
            if (done()) return second;
        }
        return -1;
    }

    /// Waits for the attempt under way to end: connected, refused or failed.
    void settle() {
        // The result is not looked at: if the wait runs out, the caller's own condition decides.
        runMainQueueUntil([&] { return !channel->isConnecting(); });
    }

    // Declared ahead of the broker and the channel and so destroyed after them, since members go
    // in reverse order.
    ScopedVirtualClock clock;
    ZelkAPI::Ptr api;
    std::optional<MosquittoBroker> broker;
    std::shared_ptr<zelk::core::testing::RecordingLogger> logger =
        std::make_shared<zelk::core::testing::RecordingLogger>();
    std::shared_ptr<FakeAppState> appState = std::make_shared<FakeAppState>();
    std::shared_ptr<FakeReachability> reachability = std::make_shared<FakeReachability>();
    std::shared_ptr<FakeWake> wake = std::make_shared<FakeWake>();
    MQTTService::Ptr channel;
    std::vector<std::string> events;

    MQTTClient::Ptr admin;
    bool adminReady = false;
    bool adminSubscribed = false;
    std::vector<MQTTMessage> adminReceived;
    int adminPublished = 0;
};

// Calls the opt-in flow directly, without a channel. The push fields appear in the form only when
// push details are given. The last endpoint names no port, so the request goes out but the answer
// holds no credentials.
TEST_F(NotificationChannel, OptInSendsThePlatformAndTurnsTheAnswerIntoCredentials) {
    struct Case {
        std::optional<PushNotificationDetails> push;
        std::string endpoint;
        std::map<std::string, std::string> body;
        std::optional<std::pair<std::string, std::int64_t>> broker;
    };
    const std::vector<Case> cases{
        {std::nullopt,
         "mqtts://nc.zelk.test:8883",
         {{"app_user_uid", "hash-at-request"}, {"platform_id", "100"}},
         std::pair<std::string, std::int64_t>{"nc.zelk.test", 8883}},
        {PushNotificationDetails{.pushPlatformId = 3, .pushDeviceToken = "token-1"},
         "tcp://127.0.0.1:1",
         {{"app_user_uid", "hash-at-request"}, {"platform_id", "100"}, {"pns_id", "3"}, {"pns_token", "token-1"}},
         std::pair<std::string, std::int64_t>{"127.0.0.1", 1}},
        {std::nullopt,
         "mqtts://nc.zelk.test",
         {{"app_user_uid", "hash-at-request"}, {"platform_id", "100"}},
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.endpoint);
        service().clearLog();
        service().setRoutes({routes::optIn(c.endpoint, kUser, kPassword)});
        std::string hash = "hash-at-request";
        // The closure reads the local variable at each call, so changing it between request and
        // answer shows which value is used where: the form carries the old one, the credentials
        // the new one.
        auto flow = std::make_shared<MQTTFlow>(api, [&hash] { return hash; });
        // The outer optional tells whether the completion ran, the inner one what it delivered.
        // With a single one, no answer yet and an answer without credentials would look alike.
        std::optional<std::optional<MQTTCredentials>> answer;
        flow->setOptInCompletion([&](std::optional<MQTTCredentials> credentials) { answer.emplace(credentials); });
        flow->callOptInRequest(MQTTPlatformDetails{.platformId = 100, .pushDetails = c.push});
        hash = kAppHash;  // the client id is the hash when the answer arrives
        ASSERT_TRUE(runMainQueueUntil([&] { return answer.has_value(); }));

        const auto requests = service().requests("/v1/notifications/tokens");
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, "POST");
        std::map<std::string, std::string> body;
        std::stringstream fields(requests[0].body);
        // Splits the form at '&' and at the first '=' without percent-decoding, so expected values
        // have to be ones that need no escaping.
        for (std::string field; std::getline(fields, field, '&');) {
            const auto equals = field.find('=');
            body[field.substr(0, equals)] = field.substr(equals + 1);
        }
        // Comparing whole maps also catches surplus fields, such as pns_id without push details.
        EXPECT_EQ(body, c.body);
        if (c.broker) {
            ASSERT_TRUE(answer->has_value());
            EXPECT_EQ((*answer)->host, c.broker->first);
            EXPECT_EQ((*answer)->port, c.broker->second);
            EXPECT_EQ((*answer)->clientId, kAppHash);
            // Virtual time does not move during the request, so the receipt time can be compared
            // exactly.
            EXPECT_EQ((*answer)->receivedOn, clock->date());
        } else {
            EXPECT_FALSE(answer->has_value());
        }
    }
}

// Tests both sides of the limit: at 86399 seconds the stored credentials are used without an
// opt-in, at 86400 they are replaced.
TEST_F(NotificationChannel, CredentialsAreUsedForADayThenReplaced) {
    storeUser();
    answerOptIn();
    storeCredentials(broker->port(), std::chrono::seconds(86399));
    makeChannel();
    channel->start();
    ASSERT_TRUE(waitFor("connect"));
    EXPECT_EQ(optIns(), 0u);

    channel.reset();
    events.clear();
    // Port 1 is not the broker's, so the connect that follows can only come from newly fetched
    // credentials.
    storeCredentials(1, std::chrono::seconds(86400));
    makeChannel();
    channel->start();
    ASSERT_TRUE(waitFor("connect"));
    EXPECT_EQ(optIns(), 1u);
    ASSERT_TRUE(db->mqttCredentials());
    EXPECT_EQ(db->mqttCredentials()->port, broker->port());

    // Fresh ones opted in for another user (another client id) would take over that user's session.
    channel.reset();
    events.clear();
    // These were fetched a moment ago, so age cannot be what forces the second opt-in; only the
    // client id differs.
    auto others = *db->mqttCredentials();
    others.clientId = "another-users-hash";
    db->setMqttCredentials(others);
    makeChannel();
    channel->start();
    ASSERT_TRUE(waitFor("connect"));
    EXPECT_EQ(optIns(), 2u);
    EXPECT_EQ(db->mqttCredentials()->clientId, kAppHash);
}

TEST_F(NotificationChannel, ReceivedMessagesReachTheApplicationAndAreAcknowledged) {
    ASSERT_NO_FATAL_FAILURE(connectSubscribedChannel());

    // The same message twice: both reported and acknowledged, the acknowledgement stored once.
    admin->publish("alerts", message("m1"), MQTTQoS::qos1);
    admin->publish("alerts", message("m1"), MQTTQoS::qos1);
    ASSERT_TRUE(waitFor("message m1", 2));
    // The acknowledgements return through the broker on their own way, so the application's events
    // do not tell when they have arrived.
    ASSERT_TRUE(runMainQueueUntil([&] { return adminReceived.size() == 2; }));
    for (const auto& ack : adminReceived) {
        EXPECT_EQ(ack.topic, "delivered");
        // Comparing the whole object shows that a delivery acknowledgement carries nothing beside
        // the id.
        EXPECT_EQ(nlohmann::json::parse(*ack.string()), (nlohmann::json{{"message_id", "m1"}}));
    }
    const auto stored = db->ackMessages("m1");
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), 1u);
    EXPECT_EQ(stored->front().topic, AckMessage::Topic::delivered);

    // What does not decode is reported as an error and not acknowledged.
    const std::vector<std::string> undecodable{"not json", "42", std::string("{\"a\":\"\xC3\x28\"}")};
    // The payloads are a syntax error, valid JSON that is no object, and invalid UTF-8: 0xC3 opens
    // a two-byte sequence that 0x28 cannot continue.
    for (const auto& payload : undecodable) admin->publish("news", payload, MQTTQoS::qos1);
    // A last good message shows the bad ones have all been handled.
    admin->publish("offers", message("m2"), MQTTQoS::qos1);
    ASSERT_TRUE(waitFor("message m2"));
    EXPECT_EQ(
        std::count_if(events.begin(), events.end(), [](const std::string& e) { return e.rfind("error ", 0) == 0; }), 3);
    // Two for m1 and one for m2; the three payloads that did not decode add none.
    ASSERT_TRUE(runMainQueueUntil([&] { return adminReceived.size() == 3; }));
    EXPECT_EQ(nlohmann::json::parse(*adminReceived.back().string()), (nlohmann::json{{"message_id", "m2"}}));

    // The application's own acknowledgement goes out on "ack" and is stored beside the delivery.
    channel->publish(AckMessage{.topic = AckMessage::Topic::ack,
                                .payload = {.messageID = "m1", .trackType = AckMessage::Payload::TrackType::clicked}});
    ASSERT_TRUE(runMainQueueUntil([&] { return adminReceived.size() == 4; }));
    EXPECT_EQ(adminReceived.back().topic, "ack");
    // The two entries name the same message but differ in topic, so both are kept.
    EXPECT_EQ(db->ackMessages("m1")->size(), 2u);
}

TEST_F(NotificationChannel, WhatTheChannelStoresIsSharedWithOtherConnectionsWhileItLives) {
    ASSERT_NO_FATAL_FAILURE(connectSubscribedChannel());
    admin->publish("alerts", message("m1"), MQTTQoS::qos1);
    ASSERT_TRUE(waitFor("message m1"));
    ASSERT_TRUE(runMainQueueUntil([&] { return adminReceived.size() == 1; }));

    // Another thread has a connection of its own: it sees both records committed,
    // and what it writes is seen on the main queue while the channel still runs.
    std::optional<MQTTNotification> seen;
    std::optional<std::vector<AckMessage>> acks;
    // join() holds the main thread until the block has ended, so the captured variables need no
    // lock. For the same reason nothing in the block may wait for the main queue, or the test
    // would hang.
    std::thread([&] {
        seen = db->notification("m1");
        acks = db->ackMessages("m1");
        db->markNotificationAsUserRead("m1");
    }).join();
    ASSERT_TRUE(seen);
    ASSERT_TRUE(acks);
    ASSERT_EQ(acks->size(), 1u);
    EXPECT_EQ(acks->front().topic, AckMessage::Topic::delivered);

    // Gives the running channel work on the main queue after the other thread's write and before
    // that write is looked for.
    admin->publish("alerts", message("m2"), MQTTQoS::qos1);
    ASSERT_TRUE(waitFor("message m2"));
    ASSERT_TRUE(runMainQueueUntil([&] { return adminReceived.size() == 2; }));
    const auto read = db->notification("m1");
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->isRead);
    EXPECT_EQ(db->ackMessages("m2")->size(), 1u);
}

TEST_F(NotificationChannel, MessagesBeyondTheJSONBoundsAreReportedAndTheNextIsHandled) {
    ASSERT_NO_FATAL_FAILURE(connectSubscribedChannel());

    // One topic: the broker keeps their order, and so do the events.
    const auto cases = zelk::testsupport::jsonBoundsCases(message("bounds"), MQTTNotification::maxMessageBytes);
    for (const auto& c : cases) admin->publish("news", c.text, MQTTQoS::qos1);
    admin->publish("news", message("next"), MQTTQoS::qos1);
    ASSERT_TRUE(waitFor("message next"));
    ASSERT_EQ(events.size(), 1 + cases.size() + 1);  // "connect", one per case, the next message
    // "connect" takes index 0, so case i is found at index i + 1.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        if (cases[i].accepted) {
            EXPECT_EQ(events[1 + i], "message bounds");
        } else if (cases[i].text.size() > MQTTNotification::maxMessageBytes) {
            // Refused before it is read.
            EXPECT_EQ(events[1 + i], "error The message of " + std::to_string(cases[i].text.size()) +
                                         " bytes is larger than the 262144 bytes a notification may have");
        } else {
            // Within the size limit, so the JSON parser's own text is passed on. Only its start is
            // compared, because the rest varies with the case.
            EXPECT_TRUE(events[1 + i].starts_with("error [json.exception.parse_error.101] parse error: "))
                << events[1 + i];
        }
    }
    // Only what was read is acknowledged: the accepted cases and the next message.
    const auto accepted =
        static_cast<std::size_t>(std::count_if(cases.begin(), cases.end(), [](const auto& c) { return c.accepted; }));
    ASSERT_TRUE(runMainQueueUntil([&] { return adminReceived.size() == accepted + 1; }));
    EXPECT_EQ(nlohmann::json::parse(*adminReceived.back().string()), (nlohmann::json{{"message_id", "next"}}));
    ASSERT_TRUE(db->notification("bounds"));
    // The accepted cases share the id "bounds". Each is acknowledged to the broker, but the stored
    // acknowledgement stays a single one.
    EXPECT_EQ(db->ackMessages("bounds")->size(), 1u);
}

// Relies on the broker keeping the session of a sleeping client and queuing QoS 1 messages for it.
// The test does not subscribe again after the wake, so the messages can arrive only through that
// session.
TEST_F(NotificationChannel, WhatIsPublishedWhileTheChannelSleepsArrivesOnceOnWake) {
    ASSERT_NO_FATAL_FAILURE(connectSubscribedChannel());
    wake->willSleep();
    ASSERT_TRUE(waitFor("disconnect"));
    ASSERT_NO_FATAL_FAILURE(publishMessages("asleep-", 500));
    // Looks at the first message of the batch, which would be the first to show up if delivery
    // went on during sleep.
    EXPECT_EQ(count("message asleep-0"), 0u);
    wake->didWake();
    ASSERT_NO_FATAL_FAILURE(expectEachStoredOnce("asleep-", 500));
    EXPECT_EQ(db->ackMessages("asleep-499")->size(), 1u);
}

TEST_F(NotificationChannel, WhatIsPublishedBeforeTheChannelIsBackOnARestartedBrokerArrivesOnce) {
    // Persistence is an option given when the broker is made, so the fixture's broker is replaced
    // before anything connects. Without persistence the session and its subscriptions would end
    // with the stop.
    broker.reset();
    auto options = brokerOptions();
    options.persistence = true;
    broker.emplace(options);
    ASSERT_NO_FATAL_FAILURE(connectSubscribedChannel());
    // Dropped ahead of the stop and made again afterwards, so that only the channel has to cope
    // with the lost connection.
    admin.reset();
    broker->stop();
    ASSERT_TRUE(waitFor("disconnect"));
    broker->start();
    // Published while the channel waits for its retry.
    adminReady = adminSubscribed = false;
    ASSERT_NO_FATAL_FAILURE(connectAdmin());
    ASSERT_NO_FATAL_FAILURE(publishMessages("restart-", 300));
    // The clock has not moved since the disconnect, so the channel returns only now, after the
    // broker has the 300 messages. A first retry is due after 5 to 10 seconds, and 30 leaves room
    // for further ones.
    ASSERT_GT(advanceUntil([&] { return count("connect") == 2; }, 30), 0);
    ASSERT_NO_FATAL_FAILURE(expectEachStoredOnce("restart-", 300));
}

TEST_F(NotificationChannel, ABrokerThatCannotProveItselfGetsNoLogin) {
    // A complete chain of its own, well-formed but issued by an authority other than the one in
    // ZelkVPNAPI.crt.
    FakeService::makePKI(root.path() / "other-pki");
    struct Case {
        const char* name;
        fs::path chain;
        fs::path key;
        bool certificateShipped;
    };
    const std::vector<Case> cases{
        {"another authority", root.path() / "other-pki" / "chain.pem", root.path() / "other-pki" / "leaf.key", true},
        {"no ZelkVPNAPI.crt", service().directory() / "pki" / "chain.pem", service().serverKey(), false},
    };
    storeUser();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Here the broker shows the right chain and the channel has nothing to check it against,
        // which must count as a failure too. The case stands last because the file is not put back
        // within the test.
        if (!c.certificateShipped) fs::remove(brokerCertificate());
        TLSRecorder recorder(c.chain, c.key);
        // Credentials with age 0 send the channel straight to the recorder, without an opt-in.
        storeCredentials(recorder.port(), std::chrono::seconds(0));
        events.clear();
        makeChannel();
        channel->start();
        ASSERT_TRUE(waitFor("disconnect"));
        EXPECT_EQ(count("connect"), 0u);
        // User name and password travel in the MQTT CONNECT packet, after the TLS handshake. No
        // completed handshake and no received bytes mean they were not sent.
        EXPECT_EQ(recorder.handshakes(), 0);
        EXPECT_TRUE(recorder.received().empty());
        channel.reset();
    }
}

// Checks for each return code whether it is logged as an error, counted by the listener's retrier
// or answered with a new opt-in.
TEST_F(NotificationChannel, ConnectRefusalsFollowTheirCode) {
    storeUser();
    // The opt-in after code 4 gets an endpoint where the fixture runs no broker, so the attempt
    // that follows does not turn into a connect.
    answerOptIn(1);
    TLSRecorder recorder(service().directory() / "pki" / "chain.pem", service().serverKey());
    struct Case {
        std::uint8_t code;
        bool loggedAsError;
        std::int64_t listenerAttempts;
        std::size_t optIns;
    };
    // 3: the same client tries again later; 4: new credentials at once; the others: only logged.
    const std::vector<Case> cases{
        {1, true, 0, 0}, {3, false, 1, 0}, {4, false, 0, 1}, {6, true, 0, 0}, {7, true, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.code));
        // The recorder answers the login with this packet; its last byte is the return code under
        // test.
        recorder.setReply({0x20, 0x02, 0x00, c.code});
        storeCredentials(recorder.port(), std::chrono::seconds(0));
        service().clearLog();
        events.clear();
        // The logger collects over the whole test, so the check below looks at the increase in
        // this round.
        auto lines = logger->count("error", "[MQTT] connect ack error: ");
        makeChannel();
        channel->start();
        ASSERT_TRUE(waitFor("disconnect"));
        RunLoop::drain();
        EXPECT_EQ(count("connect"), 0u);
        EXPECT_EQ(logger->count("error", "[MQTT] connect ack error: ") - lines, c.loggedAsError ? 1 : 0);
        // After a new opt-in the listener may already be another one, so the attempt count is
        // compared only for codes that do not cause an opt-in.
        if (c.optIns == 0) {
            EXPECT_EQ(channel->listener()->retrier()->attempt(), c.listenerAttempts);
        }
        // When no opt-in is expected this holds at once, after the drain above has run what was
        // queued. For code 4 it waits for the request to arrive.
        ASSERT_TRUE(runMainQueueUntil([&] { return optIns() == c.optIns; }));
        channel.reset();
    }
}

TEST_F(NotificationChannel, ARefusingBrokerIsAskedAgainAfterGrowingDelaysUntilItAccepts) {
    storeUser();
    // Only the admin remains known to the broker, so the channel's login is refused although the
    // opt-in succeeds.
    broker->setUsers({{"admin", "admin-secret"}});
    answerOptIn();
    makeChannel();
    channel->start();

    // The first refusal fetches new credentials at once; when those are refused too, the next
    // opt-in waits for the retry delay.
    ASSERT_TRUE(runMainQueueUntil([&] { return optIns() == 2 && count("disconnect") == 2; }));
    settle();
    // Virtual time has not moved yet, so a third request here would mean that a refusal skipped
    // its delay.
    EXPECT_EQ(optIns(), 2u);
    std::vector<int> gaps;
    for (int round = 0; round < 4; ++round) {
        const auto before = optIns();
        // Measures the virtual seconds up to the next opt-in. The limit of 120 lies above the 60
        // seconds that attempts 4 to 10 may wait.
        gaps.push_back(advanceUntil([&] { return optIns() > before; }, 120));
        EXPECT_EQ(optIns(), before + 1);
    }
    // Attempts 1 to 3 draw from 5 to 10 seconds and attempt 4 from 10 to 60, so the fourth gap is
    // checked against other bounds.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(gaps[i] >= 5 && gaps[i] <= 10) << "gap " << i << ": " << gaps[i];
    EXPECT_TRUE(gaps[3] >= 10 && gaps[3] <= 60) << gaps[3];

    // Once the broker takes the user, the loop ends.
    broker->setUsers({{kUser, kPassword}, {"admin", "admin-secret"}});
    EXPECT_GT(advanceUntil([&] { return count("connect") == 1; }, 700), 0);
    const auto accepted = optIns();
    // 700 seconds exceed the policy's longest delay of 600, so a retry that is still scheduled
    // would show up within them.
    EXPECT_EQ(advanceUntil([&] { return optIns() > accepted; }, 700), -1);
    // Back at 0, the next loss starts again with the short delays.
    EXPECT_EQ(channel->retrier()->attempt(), 0);
}

TEST_F(NotificationChannel, ALostBrokerIsRetriedAndReconnected) {
    storeUser();
    answerOptIn();
    makeChannel();
    channel->start();
    ASSERT_TRUE(waitFor("connect"));
    broker->stop();
    ASSERT_TRUE(waitFor("disconnect"));
    EXPECT_TRUE(logger->mentions("[MQTT] Disconnected from NC server. Retrying connection"));
    broker->start();
    // Two attempts fit into 20 seconds even when both draw the longest delay of 10.
    EXPECT_GT(advanceUntil([&] { return count("connect") == 2; }, 20), 0);
    EXPECT_EQ(optIns(), 1u) << "the stored credentials are used again";
}

TEST_F(NotificationChannel, TriggersConnectDisconnectAndEndTheSession) {
    answerOptIn();
    makeChannel();
    channel->start();
    // Runs the first state report, which start() brings about; without a user it must not lead to
    // an attempt either.
    RunLoop::drain();
    // No stored user: no trigger connects.
    reachability->whenReachable(*reachability);
    wake->didWake();
    RunLoop::drain();
    EXPECT_EQ(optIns(), 0u);
    EXPECT_EQ(channel->listener(), nullptr);

    // Two triggers at once: one opt-in, one client.
    storeUser();
    // The state change is only queued, while the reachability callback is called right away.
    // Whichever is handled second finds an attempt under way and must not begin another.
    appState->post(AppState::Case::connecting);
    reachability->whenReachable(*reachability);
    ASSERT_TRUE(waitFor("connect"));
    RunLoop::drain();
    EXPECT_EQ(optIns(), 1u);
    // A copy of the shared pointer keeps the old listener alive, so a new one cannot reuse its
    // address and the comparison further down is meaningful.
    const auto firstListener = channel->listener();

    // Sleep disconnects; wake connects again with the stored credentials.
    wake->willSleep();
    ASSERT_TRUE(waitFor("disconnect"));
    wake->didWake();
    ASSERT_TRUE(waitFor("connect", 2));
    EXPECT_EQ(optIns(), 1u);
    EXPECT_NE(channel->listener(), firstListener);

    // The session ends: disconnected, credentials gone; the retry fetches new ones.
    appState->post(AppState::Case::requireSession);
    ASSERT_TRUE(waitFor("disconnect", 2));
    EXPECT_FALSE(db->mqttCredentials());
    // The user is still stored, so the end of the session is followed by a retry, and with the
    // credentials gone that retry has to opt in again.
    EXPECT_GT(advanceUntil([&] { return count("connect") == 3; }, 20), 0);
    EXPECT_EQ(optIns(), 2u);

    // Without a user a lost connection is not retried.
    db->removeUser();
    // Taken before the disconnect: if the number of pending timers is the same afterwards, no
    // retry was scheduled, and the test need not wait for one to stay away.
    const auto pending = clock->pendingCount();
    wake->willSleep();
    ASSERT_TRUE(waitFor("disconnect", 3));
    EXPECT_TRUE(logger->mentions("[MQTT] Disconnected from NC server. User not found. Not retrying"));
    EXPECT_EQ(clock->pendingCount(), pending);
}

}  // namespace
