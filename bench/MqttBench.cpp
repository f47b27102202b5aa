// A notification through the MQTT channel against a bare subscriber that stores
// it, in turns within one run, on one mosquitto broker (TLS, password file, ACL)
// with one publisher. The path: a message published to a topic the channel
// subscribes, until the channel has stored its "delivered" acknowledgement (its
// client receives it, the listener checks and decodes it on the main queue, the
// application's callback stores the notification, the listener publishes and
// stores the acknowledgement). The floor: the same message on a topic only a
// bare libmosquitto subscriber over TLS subscribes, until its on_message has
// stored it with one insert into a SQLCipher file keyed, journalled and synced
// as the channel's store is (WAL, the library's default synchronous setting,
// the store's raw key). `path_ms` and `floor_ms` are the medians of each and
// `ratio` is their quotient, against `goal`; `callback_ms` is the path's median
// time until the application's callback is called and `callback_store_ms` the
// time the callback takes to store the notification (the rest is publishing and
// storing the acknowledgement).
//
// The application's path, against the same floor: a message on its category's
// topic until the application's listener and processor have acknowledged its
// delivery (published at once, kept once the message is stored), filtered it, loaded its image (one the
// application ships), stored it and had it taken by the desktop's notification
// server (the fake one on a private session bus), the main queue running on
// Qt's event loop as in the application. Needs mosquitto; without it the run
// says so and reports nothing.

#include <benchmark/benchmark.h>
#include <mosquitto.h>
#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QEventLoop>
#include <QTimer>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "BareSQLCipher.h"
#include "BenchSupport.h"
#include "ZelkAppCore/api/CoreLogger.h"
#include "ZelkAppCore/api/URLRequestHandler.h"
#include "ZelkAppCore/api/ZelkAPI.h"
#include "ZelkAppCore/database/ApplicationSupport.h"
#include "ZelkAppCore/database/DBHelper.h"
#include "ZelkAppCore/notifications/MQTTService.h"
#include "ZelkVPN/base/AppLogger.h"
#include "ZelkVPN/notifications/NotificationsProcessor.h"
#include "platform/bundle/Bundle.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/qt/MainQueuePump.h"
#include "platform/workspace/LogindWorkspace.h"
#include "tests/fixtures/MosquittoBroker.h"
#include "tests/fixtures/dbus/PrivateBuses.h"
#include "tests/service/FakeService.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace zelk::core;
using zelk::bench::Clock;
using zelk::bench::median;
using zelk::platform::RunLoop;
using zelk::tests::FakeService;

constexpr auto kStepTimeout = 20s;
constexpr double kGoal = 2.5;
constexpr const char* kBroker = "/usr/sbin/mosquitto";
constexpr const char* kPasswordTool = "/usr/bin/mosquitto_passwd";
constexpr const char* kChannelUser = "bench-channel";
constexpr const char* kChannelPassword = "bench-channel-secret";
constexpr const char* kFloorUser = "bench-floor";
constexpr const char* kFloorPassword = "bench-floor-secret";
constexpr const char* kPublisherUser = "bench-admin";
constexpr const char* kPublisherPassword = "bench-admin-secret";
constexpr const char* kChannelTopic = "alerts";
constexpr const char* kFloorTopic = "bench-floor";
constexpr const char* kApplicationTopic = "offers";

/// A message the application shows: its language, an image it ships, a title, a body and a link.
std::string applicationPayload(const std::string& id) {
    return R"({"message":{"data":{"event":{"type":"contentNotificationWithoutDetails","attributes":{"userLocale":"en",)"
           R"("iconID":"bench-icon"}},"metadata":{"acked":false,"message_id":")" +
           id +
           R"(","target_uid":"u1"}},"notification":{"title":"Offer","body":"Two months free",)"
           R"("actions":[{"name":"Open","url":"https://offers.zelk.test/deal"}]}}})";
}

/// Runs Qt's event loop (and with it the main queue) until `done` holds, checking
/// each time the loop has nothing left to do; answers whether it held.
bool runQtUntil(const std::function<bool()>& done, std::chrono::milliseconds bound) {
    if (done()) return true;
    QEventLoop loop;
    const auto check =
        QObject::connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock, &loop, [&] {
            if (done()) loop.quit();
        });
    QTimer::singleShot(bound, &loop, &QEventLoop::quit);
    loop.exec();
    QObject::disconnect(check);
    return done();
}

/// Tells a new listener the application is disconnected, as the state manager does.
class DisconnectedAppState final : public AppStateManagerPresentable {
public:
    void registerAppStateDelegate(const AppStateChangeDelegate::Ptr& delegate) override {
        std::weak_ptr<AppStateChangeDelegate> weak = delegate;
        zelk::platform::DispatchQueue::main()->async([weak] {
            if (auto listener = weak.lock()) {
                listener->appStateChange(AppStateManagerConstants::AppState::Case::disconnected, std::nullopt);
            }
        });
        delegate_ = delegate;
    }

private:
    AppStateChangeDelegate::Ptr delegate_;
};

class NoReachability final : public ReachabilityNotifying {
public:
    ConnectionType connectionType() const override { return ConnectionType::none; }
    void setWhenReachable(NetworkCallback) override {}
    void setWhenUnreachable(NetworkCallback) override {}
    void startNotifier() override {}
    void stopNotifier() override {}
};

std::string notificationPayload(const std::string& id) {
    return R"({"message":{"data":{"metadata":{"acked":false,"message_id":")" + id + R"(","target_uid":"u1"}}}})";
}

/// A bare libmosquitto client over TLS (MQTT 3.1.1, its own network thread),
/// connected on construction. `onMessage` runs on its network thread.
class RawClient {
public:
    using MessageHandler = std::function<void(const std::string& payload)>;

    RawClient(const std::string& id, const fs::path& caFile, int port, const std::string& user,
              const std::string& password, MessageHandler onMessage = {})
        : onMessage_(std::move(onMessage)) {
        mosq_ = ::mosquitto_new(id.c_str(), true, this);
        if (!mosq_) throw std::runtime_error("mosquitto_new failed");
        try {
            start(id, caFile, port, user, password);
        } catch (...) {
            // A refused client's thread would go on reconnecting: it is stopped, not awaited.
            ::mosquitto_loop_stop(mosq_, true);
            ::mosquitto_destroy(mosq_);
            throw;
        }
    }
    ~RawClient() {
        ::mosquitto_disconnect(mosq_);
        ::mosquitto_loop_stop(mosq_, false);
        ::mosquitto_destroy(mosq_);
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    void subscribe(const std::string& topic) {
        check(::mosquitto_subscribe(mosq_, nullptr, topic.c_str(), 1), "subscribe");
        if (!waitFor([this] { return subscribed_; })) throw std::runtime_error("no SUBACK for " + topic);
    }
    void publish(const std::string& topic, const std::string& payload) {
        check(::mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1,
                                  false),
              "publish");
    }

private:
    void start(const std::string& id, const fs::path& caFile, int port, const std::string& user,
               const std::string& password) {
        ::mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
        ::mosquitto_username_pw_set(mosq_, user.c_str(), password.c_str());
        check(::mosquitto_tls_set(mosq_, caFile.c_str(), nullptr, nullptr, nullptr, nullptr), "TLS set-up");
        ::mosquitto_connect_callback_set(mosq_, [](mosquitto*, void* self, int code) {
            static_cast<RawClient*>(self)->settle([&](RawClient& client) { client.connack_ = code; });
        });
        ::mosquitto_subscribe_callback_set(mosq_, [](mosquitto*, void* self, int, int, const int*) {
            static_cast<RawClient*>(self)->settle([](RawClient& client) { client.subscribed_ = true; });
        });
        ::mosquitto_message_callback_set(mosq_, [](mosquitto*, void* self, const mosquitto_message* message) {
            auto& client = *static_cast<RawClient*>(self);
            if (!client.onMessage_) return;
            client.onMessage_(std::string(static_cast<const char*>(message->payload), message->payloadlen));
        });
        check(::mosquitto_connect(mosq_, "127.0.0.1", port, 60), "connect");
        check(::mosquitto_loop_start(mosq_), "network thread");
        if (!waitFor([this] { return connack_.has_value(); }) || *connack_ != 0) {
            throw std::runtime_error(id + " was not accepted by the broker");
        }
    }
    static void check(int code, const std::string& what) {
        if (code != MOSQ_ERR_SUCCESS) throw std::runtime_error(what + ": " + ::mosquitto_strerror(code));
    }
    template <class Change>
    void settle(Change change) {
        {
            const std::lock_guard lock(mutex_);
            change(*this);
        }
        changed_.notify_all();
    }
    bool waitFor(const std::function<bool()>& done) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kStepTimeout, done);
    }

    mosquitto* mosq_ = nullptr;
    MessageHandler onMessage_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<int> connack_;
    bool subscribed_ = false;
};

/// Where the floor subscriber's messages land: each one awaited is stored with
/// one insert, on the subscriber's network thread, and its arrival is the time
/// the insert returned.
class Arrivals {
public:
    explicit Arrivals(const fs::path& file)
        : file_{withTable(zelk::bench::openKeyed(file, zelk::bench::kStoreKey))},
          insert_(file_.db, "INSERT INTO notification (messageID, json) VALUES (?1, ?2)") {}
    Arrivals(const Arrivals&) = delete;
    Arrivals& operator=(const Arrivals&) = delete;

    void expect(std::string id, std::string payload) {
        const std::lock_guard lock(mutex_);
        expectedID_ = std::move(id);
        expected_ = std::move(payload);
        arrival_.reset();
        failure_.reset();
    }
    void received(const std::string& payload) {
        std::unique_lock lock(mutex_);
        if (payload != expected_ || arrival_ || failure_) return;
        try {
            insert_.bind(1, expectedID_).bind(2, payload).run();
            arrival_ = Clock::now();
        } catch (const std::exception& error) {
            failure_ = error.what();
        }
        lock.unlock();
        arrived_.notify_all();
    }
    std::optional<Clock::time_point> wait() {
        std::unique_lock lock(mutex_);
        arrived_.wait_for(lock, kStepTimeout, [this] { return arrival_ || failure_; });
        if (failure_) throw std::runtime_error("the bare subscriber could not store the message: " + *failure_);
        return arrival_;
    }

private:
    struct File {
        sqlite3* db;
        ~File() { sqlite3_close_v2(db); }
    };
    static sqlite3* withTable(sqlite3* db) {
        const int rc =
            sqlite3_exec(db, "CREATE TABLE notification (messageID TEXT PRIMARY KEY NOT NULL, json TEXT NOT NULL)",
                         nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) {
            const std::string error = sqlite3_errmsg(db);
            sqlite3_close_v2(db);
            throw std::runtime_error("cannot make the bare subscriber's table: " + error);
        }
        return db;
    }

    File file_;
    zelk::bench::Statement insert_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::string expectedID_;
    std::string expected_;
    std::optional<Clock::time_point> arrival_;
    std::optional<std::string> failure_;
};

/// The broker, the channel connected and subscribed with fresh stored
/// credentials, the floor subscriber and the publisher. The channel's store,
/// logs and pinned certificate live in a folder of the run's.
class MqttSetup {
public:
    MqttSetup() {
        ::mosquitto_lib_init();
        FakeService::makePKI(folder_ / "pki");
        broker_.emplace(zelk::tests::MosquittoBroker::Options{
            .certificateChain = folder_ / "pki" / "chain.pem",
            .privateKey = folder_ / "pki" / "leaf.key",
            .users = {{kChannelUser, kChannelPassword},
                      {kFloorUser, kFloorPassword},
                      {kPublisherUser, kPublisherPassword}},
            .acl = "user " + std::string(kPublisherUser) + "\ntopic readwrite #\n\nuser " + kChannelUser +
                   "\ntopic read news\ntopic read alerts\ntopic read offers\ntopic write delivered\ntopic write "
                   "ack\n\nuser " +
                   kFloorUser + "\ntopic read " + kFloorTopic + "\n"});

        // The channel trusts the broker through the core's pinned "ZelkVPNAPI.crt".
        const fs::path resources = folder_ / "resources";
        fs::create_directories(resources / "com.zelkvpn.ZelkAppCore");
        fs::copy_file(folder_ / "pki" / "root.der", resources / "com.zelkvpn.ZelkAppCore" / "ZelkVPNAPI.crt");
        ::setenv("ZELK_RESOURCE_DIR", resources.c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (folder_ / "cache").c_str(), 1);
        setApplicationSupportDirectoryOverride(folder_.path());
        // The application's messages name an image it ships.
        fs::create_directories(resources / "images");
        zelk::testsupport::writeFile(resources / "images" / "bench-icon.svg",
                                     R"(<svg xmlns="http://www.w3.org/2000/svg" width="4" height="4"/>)");
        zelk::platform::Bundle::setMain(
            zelk::platform::Bundle::make({.identifier = "com.zelkvpn.bench.mqtt", .resourceDirectory = resources}));

        db_ = std::make_shared<DBHelper>(std::vector<std::string>{"openvpn_udp"}, zelk::bench::kStoreKey);
        db_->initiliazeRealm();
        ZelkUser user{std::vector<UserService>{}};
        user.id = 7;
        user.username = "bench";
        db_->saveUser(user);
        db_->setMqttCredentials(MQTTCredentials{.clientId = "bench-app-hash",
                                                .host = "127.0.0.1",
                                                .port = broker_->port(),
                                                .username = kChannelUser,
                                                .password = kChannelPassword,
                                                .receivedOn = zelk::platform::DispatchClock::current()->date()});
        connectChannel();

        floor_.emplace("bench-floor-client", folder_ / "pki" / "root.pem", broker_->port(), kFloorUser, kFloorPassword,
                       [this](const std::string& payload) { arrivals_.received(payload); });
        floor_->subscribe(kFloorTopic);
        waitUntilChannelReceives();
    }

    ~MqttSetup() {
        processor_.reset();
        handler_.reset();
        center_.reset();
        runQtUntil([] { return false; }, 50ms);
        buses_.reset();
        channel_.reset();
        RunLoop::drain();
        floor_.reset();
        publisher_.reset();
        api_.reset();
        db_.reset();
        broker_.reset();
        coreLogger()->proxy()->flush();
        zelk::platform::Bundle::setMain(nullptr);
        setApplicationSupportDirectoryOverride(std::nullopt);
    }
    MqttSetup(const MqttSetup&) = delete;
    MqttSetup& operator=(const MqttSetup&) = delete;

    struct ChannelTimes {
        double stored = 0;
        double callback = 0;
        double callbackStore = 0;
    };

    /// Publish to the channel's topic until the "delivered" acknowledgement is stored, in seconds.
    ChannelTimes throughChannel(const std::string& id) {
        if (!channel_) throw std::runtime_error("the channel was replaced by the application's");
        const auto start = Clock::now();
        publisher_->publish(kChannelTopic, notificationPayload(id));
        // The listener stores the acknowledgement in the same turn of the main
        // queue as the callback, and the wait checks between turns.
        if (!RunLoop::runUntil([&] { return lastStored_ == id; }, kStepTimeout)) {
            throw std::runtime_error("the channel did not receive " + id);
        }
        const ChannelTimes times{zelk::bench::secondsSince(start),
                                 std::chrono::duration<double>(callbackCalled_ - start).count(),
                                 std::chrono::duration<double>(callbackReturned_ - callbackCalled_).count()};
        const auto acks = db_->ackMessages(id);
        if (!db_->notification(id) || !acks || acks->size() != 1 ||
            acks->front().topic != AckMessage::Topic::delivered) {
            throw std::runtime_error("the notification or its acknowledgement of " + id + " was not stored");
        }
        return times;
    }

    /// Publish to the application's topic until the message is acknowledged, stored and taken by the
    /// notification server, in seconds.
    double throughApplication(const std::string& id) {
        startApplication();
        const auto start = Clock::now();
        publisher_->publish(kApplicationTopic, applicationPayload(id));
        if (!runQtUntil([&] { return shownByApplication(id); }, kStepTimeout)) {
            throw std::runtime_error("the application did not show " + id);
        }
        const double seconds = zelk::bench::secondsSince(start);
        if (!db_->notification(id)) throw std::runtime_error("the application did not store " + id);
        return seconds;
    }

    /// Publish to the floor's topic until the bare subscriber has stored it, in seconds.
    double toBareSubscriber(const std::string& id) {
        const auto payload = notificationPayload(id);
        arrivals_.expect(id, payload);
        const auto start = Clock::now();
        publisher_->publish(kFloorTopic, payload);
        const auto arrival = arrivals_.wait();
        if (!arrival) throw std::runtime_error("the bare subscriber did not receive " + id);
        return std::chrono::duration<double>(*arrival - start).count();
    }

private:
    void connectChannel() {
        api_ = ZelkAPI::make(URLRequestHandler::make(std::make_shared<UserAuthDataProvider>(db_)));
        channel_ = MQTTFactory::createService(api_, db_, {}, MQTTPlatformDetails{.platformId = 100}, nullptr, nullptr,
                                              nullptr, [] { return std::string("bench-app-hash"); });
        channel_->didConnect = [this] { connected_ = true; };
        channel_->didReceiveMessage = [this](const std::optional<MQTTNotification>& notification,
                                             const std::optional<std::string>&) {
            callbackCalled_ = Clock::now();
            // The application stores what it is told, as the channel's tests do.
            if (!notification) return;
            const auto& id = notification->message().data.metadata.messageID;
            if (!db_->notification(id)) db_->add(*notification);
            lastStored_ = id;
            callbackReturned_ = Clock::now();
        };
        channel_->start();
        // No application state manager: the state it would report asks for the connection.
        channel_->connectObserver()->appStateChange(AppStateManagerConstants::AppState::Case::disconnected,
                                                    std::nullopt);
        if (!RunLoop::runUntil([this] { return connected_; }, kStepTimeout)) {
            throw std::runtime_error("the channel did not connect to the broker");
        }
        channel_->subscribe({"news", "alerts"});
        publisher_.emplace("bench-publisher", folder_ / "pki" / "root.pem", broker_->port(), kPublisherUser,
                           kPublisherPassword);
    }

    /// The application's listener, processor and notification centre, as the
    /// application makes them, its listener asking for the signed-in user's topics.
    /// The channel goes first: both would connect with the stored client identifier.
    void startApplication() {
        if (handler_) return;
        channel_.reset();
        RunLoop::drain();
        buses_.emplace();
        if (!buses_->startFakes()) throw std::runtime_error("the fake desktop services did not start");
        const auto logger = std::make_shared<zelk::app::AppLogger>();
        handler_ = zelk::app::MQTTHandler::make(
            {.api = api_,
             .dbHelper = db_,
             .appStateManager = appState_,
             .logger = logger,
             .reachabilityNotifying = std::make_shared<NoReachability>(),
             .workspace = zelk::platform::LogindWorkspace::make(buses_->system()),
             .topicsText =
                 [] {
                     return std::optional<std::string>(
                         R"({"categories": [{"actionType": "afterLogin", "topics": [{"title": "offers"}]}]})");
                 },
             .version = std::string("7.1.0")});
        center_ = std::make_shared<zelk::app::UserNotificationCenter>(nullptr, buses_->session(), logger);
        auto links = std::make_shared<zelk::app::NotificationLinkOpener>();
        links->logger = logger;
        processor_ = zelk::app::NotificationsProcessor::make({.mqttHandler = handler_,
                                                              .dbHelper = db_,
                                                              .userNotificationCenter = center_,
                                                              .imagesProvider = zelk::app::ImageProvider::shared(),
                                                              .links = links,
                                                              .languageCode = [] { return std::string("en"); },
                                                              .logger = logger});
        handler_->startListening(zelk::app::MQTTHandler::ListeningType::afterLogin);
        // Its subscription is not reported either: publish until a message is shown.
        for (int probe = 0; probe < 100; ++probe) {
            const auto id = "app-probe-" + std::to_string(probe);
            publisher_->publish(kApplicationTopic, applicationPayload(id));
            if (runQtUntil([&] { return shownByApplication(id); }, 200ms)) return;
        }
        throw std::runtime_error("the application receives nothing on " + std::string(kApplicationTopic));
    }

    /// Taken by the notification server: the processor stores a message in the turn that
    /// shows it, so the server's answer comes after the store.
    bool shownByApplication(const std::string& id) const {
        const auto& posted = center_->posted();
        return !posted.empty() && posted.rbegin()->second.messageID == id;
    }

    /// The channel reports no SUBACK: publish until a message comes through.
    /// The broker keeps the publisher's order, so none sent before it is still on its way.
    void waitUntilChannelReceives() {
        for (int probe = 0; probe < 100; ++probe) {
            const auto id = "probe-" + std::to_string(probe);
            publisher_->publish(kChannelTopic, notificationPayload(id));
            if (RunLoop::runUntil([&] { return lastStored_ == id; }, 200ms)) return;
        }
        throw std::runtime_error("the channel receives nothing on " + std::string(kChannelTopic));
    }

    zelk::testsupport::TemporaryDirectory folder_{"zelk-bench-mqtt"};
    std::optional<zelk::tests::MosquittoBroker> broker_;
    std::shared_ptr<DBHelper> db_;
    ZelkAPI::Ptr api_;
    MQTTService::Ptr channel_;
    bool connected_ = false;
    std::string lastStored_;
    Clock::time_point callbackCalled_;
    Clock::time_point callbackReturned_;
    // Before the floor subscriber, whose network thread stores into it.
    Arrivals arrivals_{folder_ / "bare-subscriber.sqlite"};
    std::optional<RawClient> publisher_;
    std::optional<RawClient> floor_;
    std::optional<zelk::testsupport::PrivateBuses> buses_;
    std::shared_ptr<DisconnectedAppState> appState_ = std::make_shared<DisconnectedAppState>();
    zelk::app::MQTTHandler::Ptr handler_;
    std::shared_ptr<zelk::app::UserNotificationCenter> center_;
    zelk::app::NotificationsProcessor::Ptr processor_;
};

// Made on the first run (the core keeps the folder of its pinned certificate
// and of its logs for the life of the process), torn down in main. The
// application's path replaces the channel, so the channel's benchmark comes first.
std::unique_ptr<MqttSetup> setup;
std::optional<std::string> setupFailure;

void BM_NotificationChannelVersusBareSubscriber(benchmark::State& state) {
    for (const char* tool : {kBroker, kPasswordTool}) {
        if (!fs::exists(tool)) {
            state.SkipWithError((std::string("mosquitto is not installed (no ") + tool + ")").c_str());
            return;
        }
    }
    if (!zelk::bench::setUpOnce(state, setup, setupFailure)) return;
    std::vector<double> paths, callbacks, callbackStores, floors;
    int message = 0;
    bool floorFirst = false;
    for (auto _ : state) {
        const auto id = "m-" + std::to_string(message);
        MqttSetup::ChannelTimes path;
        double floor = 0;
        try {
            std::tie(path, floor) = zelk::bench::inTurns(
                floorFirst, [&] { return setup->throughChannel(id); }, [&] { return setup->toBareSubscriber(id); });
        } catch (const std::exception& error) {
            state.SkipWithError(error.what());
            break;
        }
        ++message;
        paths.push_back(path.stored);
        callbacks.push_back(path.callback);
        callbackStores.push_back(path.callbackStore);
        floors.push_back(floor);
        state.SetIterationTime(path.stored);
    }
    if (floors.empty()) return;
    // Medians: a message another process held up says nothing about either side.
    state.counters["path_ms"] = median(paths) * 1000;
    state.counters["callback_ms"] = median(callbacks) * 1000;
    state.counters["callback_store_ms"] = median(callbackStores) * 1000;
    state.counters["floor_ms"] = median(floors) * 1000;
    state.counters["ratio"] = median(paths) / median(floors);
    state.counters["goal"] = kGoal;
}

BENCHMARK(BM_NotificationChannelVersusBareSubscriber)->Iterations(300)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ApplicationPathVersusBareSubscriber(benchmark::State& state) {
    for (const char* tool : {kBroker, kPasswordTool}) {
        if (!fs::exists(tool)) {
            state.SkipWithError((std::string("mosquitto is not installed (no ") + tool + ")").c_str());
            return;
        }
    }
    if (!zelk::bench::setUpOnce(state, setup, setupFailure)) return;
    std::vector<double> paths, floors;
    int message = 0;
    bool floorFirst = false;
    for (auto _ : state) {
        const auto id = "a-" + std::to_string(message);
        double path = 0;
        double floor = 0;
        try {
            std::tie(path, floor) = zelk::bench::inTurns(
                floorFirst, [&] { return setup->throughApplication(id); }, [&] { return setup->toBareSubscriber(id); });
        } catch (const std::exception& error) {
            state.SkipWithError(error.what());
            break;
        }
        ++message;
        paths.push_back(path);
        floors.push_back(floor);
        state.SetIterationTime(path);
    }
    if (floors.empty()) return;
    state.counters["path_ms"] = median(paths) * 1000;
    state.counters["floor_ms"] = median(floors) * 1000;
    state.counters["ratio"] = median(paths) / median(floors);
}

BENCHMARK(BM_ApplicationPathVersusBareSubscriber)->Iterations(300)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // The application's path posts to the desktop through Qt; no display is needed.
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication application(argc, argv);
    const zelk::platform::MainQueuePump pump;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    // While the core's logger still lives.
    setup.reset();
    benchmark::Shutdown();
    return 0;
}
