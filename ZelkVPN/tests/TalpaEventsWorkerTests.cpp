// The events library's file and worker against the fake service as the events endpoint,
// read back from its request log; time on the virtual clock. Then the service over the
// library: the real domain rotation, and timedate1 faked on a private system bus.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ZelkAppCore/api/DomainRotation.h"
#include "ZelkVPN/analytics/SystemTimeZone.h"
#include "ZelkVPN/analytics/TalpaEventApple.h"
#include "ZelkVPN/analytics/TalpaEventsService.h"
#include "ZelkVPN/base/DefaultsKeys.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/objectstore/ObjectStore.h"
#include "tests/fixtures/dbus/PrivateBuses.h"
#include "tests/service/FakeService.h"
#include "tests/support/QtTestEnvironment.h"
#include "tests/support/TestSupport.h"

namespace zelk::app {
namespace {

using namespace std::chrono_literals;
using tests::FakeService;
using tests::LoggedRequest;
using tests::Route;

// Drives a TalpaEventLibrary on a temporary file through boot, parameters, worker start and
// events, then checks three places: its queue, its file on disk and the posts the fake service
// logged. In the first fixture event() queues and advance() moves the virtual clock, runs what
// fell due and waits for the send to end, so each check after it sees a finished exchange. The
// second fixture puts a TalpaEventsService on the same library and replaces process-wide state,
// the standard defaults and the domain suffix, which its TearDown puts back. The Qt environment
// registered here belongs to googletest, which deletes it.
const auto* const qtEnvironment = ::testing::AddGlobalTestEnvironment(new testsupport::QtTestEnvironment);

constexpr const char* eventsPath = "/v1/talpa/events";

// Passing nullopt as json gives a body that does not parse, whatever the status. A times of 1 uses
// the route up after one request, so a list of such routes plays out as a sequence.
Route answer(int status, std::optional<nlohmann::json> json = nlohmann::json::object(), std::optional<int> times = {}) {
    Route route{.method = "POST", .path = std::string(eventsPath), .times = times, .status = status};
    if (json) {
        route.json = json;
    } else {
        route.body = "<html>busy</html>";
    }
    return route;
}

class TalpaEventsWorkerTest : public ::testing::Test {
protected:
    // The service is shared by the tests, so routes and log entries of an earlier one must go
    // first; the tests count posts from zero.
    void SetUp() override {
        service().exportEnvironment();
        service().clearRoutes();
        service().clearLog();
        library = makeLibrary();
    }
    // Waits for a send in flight before the library goes, then runs what is still queued on the
    // loop while the fixture's members exist.
    void TearDown() override {
        settle();
        library.reset();
        platform::RunLoop::drain();
    }
    static FakeService& service() { return FakeService::shared(); }

    // The log callback holds this fixture, so the library must not outlive it. Members are
    // destroyed in reverse order, which puts library before logged.
    std::unique_ptr<TalpaEventLibrary> makeLibrary() {
        return std::make_unique<TalpaEventLibrary>([this](const std::string& message) { logged.push_back(message); });
    }
    // Boot comes first because it opens the file the parameters are kept in. Both intervals are
    // 1000 ms, the batch one and the single-event one, so one second of virtual time is enough for
    // either. Parameter 47 is deliberately an empty optional, to see how a missing value is sent.
    void bootAndStart(bool consent) {
        library->boot(file, "macos-zelkvpn-sideload", "8.4.0", false);
        library->setDeviceParameters({{0, std::string("apple")}, {9, std::string("Europe/Vilnius")}});
        library->setConfigParameters({{33, true}, {47, std::optional<std::string>()}});
        library->startWorker(file, "https://quorvex.zelk.test", 1000, 1000, false, consent);
    }
    // Only the name differs between events; it comes back as itemName in the posted JSON and in
    // queuedEvents().
    void event(const std::string& name) {
        library->sendUserInterfaceEvent(TalpaEvents::EventType::UserInterface, "", name,
                                        ZelkvpnappUserInterfaceItemType{0}, "");
    }
    /// Moves the clock on and waits for what it started to be answered.
    void advance(std::chrono::milliseconds by) {
        // The order matters: the step makes timers due, the drain runs them and so may start a
        // send, and only then is there something for settle() to wait for.
        clock->advance(by);
        platform::RunLoop::drain();
        settle();
    }
    // A library the test has already reset counts as settled. The 20 s limit turns a send that
    // never ends into a failure; as the assertion sits in a helper, it leaves only the helper and
    // the test runs on.
    void settle() {
        ASSERT_TRUE(platform::RunLoop::runUntil([&] { return !library || !library->isSending(); }, 20s));
    }
    // Counts are totals since SetUp, also across a restart of the library, and include requests
    // the service dropped unanswered. The vector is returned by value, so keep it in a variable
    // before taking references into it.
    static std::vector<LoggedRequest> posts() { return service().requests(eventsPath); }
    // The parsed body is held in a local because the loop walks a reference into it. A missing
    // field throws and fails the test.
    static std::vector<std::string> itemNames(const LoggedRequest& request) {
        std::vector<std::string> names;
        const auto body = request.jsonBody();
        for (const auto& event : body.at("events")) names.push_back(event.at("itemName"));
        return names;
    }

    // Declared first, so virtual time is in force before any library exists and lasts until after
    // the last one is gone.
    platform::ScopedVirtualClock clock;
    testsupport::TemporaryDirectory directory{"zelk-talpa"};
    // Built from directory, so it must stay declared after it. The data folder is not created
    // here, which leaves that to boot, and it holds nothing but the library's files, so tests can
    // scan or delete it whole.
    std::filesystem::path file = directory.path() / "data" / "talpa_events.sqlite";
    std::vector<std::string> logged;
    std::unique_ptr<TalpaEventLibrary> library;
};

TEST_F(TalpaEventsWorkerTest, WithConsentEventsArriveInOneBatchWithTheirContext) {
    service().setRoutes({answer(200)});
    bootAndStart(true);
    event("firstOpen");
    event("appStart");
    EXPECT_EQ(library->queuedEventCount(), 2u);
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // The mask drops the file type bits; what remains must be read and write for the owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // Checks the interval at its edge: nothing at 999 ms, one post at 1000 ms.
    advance(999ms);
    EXPECT_TRUE(posts().empty());
    advance(1ms);
    ASSERT_EQ(posts().size(), 1u);
    const auto sent = posts();
    const auto& request = sent.front();
    EXPECT_EQ(request.host, "quorvex.zelk.test");
    EXPECT_EQ(request.header("content-type"), "application/json");
    const auto body = request.jsonBody();
    EXPECT_EQ(body.at("appName"), "macos-zelkvpn-sideload");
    EXPECT_EQ(body.at("appVersion"), "8.4.0");
    EXPECT_EQ(itemNames(request), (std::vector<std::string>{"firstOpen", "appStart"}));
    // The context travels with each event, keyed by the parameter number as a string. The second
    // event is checked, so a context attached only to the first would fail.
    const auto& context = body.at("events").at(1).at("context");
    EXPECT_EQ(context.at("device").at("0"), "apple");
    EXPECT_EQ(context.at("device").at("9"), "Europe/Vilnius");
    EXPECT_EQ(context.at("config").at("33"), true);
    // An empty optional is sent as an explicit null, not left out.
    EXPECT_TRUE(context.at("config").at("47").is_null());
    EXPECT_EQ(library->queuedEventCount(), 0u);
}

// The 500 is there to leave one event in the queue, so that switching off has something to delete.
TEST_F(TalpaEventsWorkerTest, WithoutConsentNothingIsSentOrKept) {
    service().setRoutes({answer(500)});
    bootAndStart(true);
    event("appStart");
    advance(1s);
    ASSERT_EQ(posts().size(), 1u);
    EXPECT_EQ(library->queuedEventCount(), 1u);

    // Switched off: the queue is emptied, new events are not kept, nothing more goes out.
    library->setSendEvents(false);
    EXPECT_EQ(library->queuedEventCount(), 0u);
    event("appStart");
    EXPECT_EQ(library->queuedEventCount(), 0u);
    // Far longer than the retry waits of a few seconds, so a retry still scheduled after the
    // switch-off would show as a second post.
    advance(10min);
    EXPECT_EQ(posts().size(), 1u);

    // The file itself holds no event: a new instance finds none.
    library = makeLibrary();
    bootAndStart(false);
    EXPECT_EQ(library->queuedEventCount(), 0u);
}

TEST_F(TalpaEventsWorkerTest, EventsWaitForTheServiceAcrossARestart) {
    service().setRoutes({Route{.method = "POST", .path = std::string(eventsPath), .drop = true}});
    bootAndStart(true);
    event("firstOpen");
    event("appStart");
    advance(1s);
    ASSERT_EQ(posts().size(), 1u);
    // The dropped request was logged but never answered, so it has no status.
    EXPECT_FALSE(posts().front().status);
    EXPECT_EQ(library->queuedEventCount(), 2u);

    // The application quits and starts again once the service answers.
    library.reset();
    platform::RunLoop::drain();
    service().setRoutes({answer(200)});
    library = makeLibrary();
    bootAndStart(true);
    event("appStart");
    advance(1s);
    ASSERT_EQ(posts().size(), 2u);
    // Two events come from the file and one from the new run, oldest first, in a single batch.
    EXPECT_EQ(itemNames(posts().back()), (std::vector<std::string>{"firstOpen", "appStart", "appStart"}));
    EXPECT_EQ(library->queuedEventCount(), 0u);
}

// The wait doubles after each failure: the first post goes at 1 s, the retries at 2 s and 4 s, and
// a third would be due at 8 s. A 200 counts as a failure too when its body is not JSON, so the
// event stays queued.
TEST_F(TalpaEventsWorkerTest, AFailedBatchIsKeptAndRetriedLaterEachTime) {
    // A 500, a 200 that is no JSON, a 500 again, then a proper answer.
    service().setRoutes({answer(500, nlohmann::json::object(), 1), answer(200, std::nullopt, 1),
                         answer(500, nlohmann::json::object(), 1), answer(200)});
    bootAndStart(true);
    event("appStart");
    advance(1s);
    ASSERT_EQ(posts().size(), 1u);
    EXPECT_EQ(library->queuedEventCount(), 1u);

    advance(1s);  // the first retry
    ASSERT_EQ(posts().size(), 2u);
    EXPECT_EQ(library->queuedEventCount(), 1u);

    advance(1s);  // the second waits twice as long
    EXPECT_EQ(posts().size(), 2u);
    advance(1s);
    ASSERT_EQ(posts().size(), 3u);

    // The third would wait 4 s; a new endpoint is tried after the single-event interval.
    advance(1s);
    // Now at 5 s, one second into the 4 s wait.
    EXPECT_EQ(posts().size(), 3u);
    library->setEndpointDomain("https://quorvex.zelk-alt.test");
    // At 6 s, two seconds before the old wait would have ended: the new endpoint replaced the
    // remaining delay by the 1 s interval.
    advance(1s);
    ASSERT_EQ(posts().size(), 4u);
    EXPECT_EQ(posts().back().host, "quorvex.zelk-alt.test");
    EXPECT_EQ(itemNames(posts().back()), std::vector<std::string>{"appStart"});
    EXPECT_EQ(library->queuedEventCount(), 0u);
}

// The clock is never advanced here, so nothing is sent and the queue changes only through the
// bound.
TEST_F(TalpaEventsWorkerTest, TheQueueKeepsTheNewestEventsUpToItsBoundAcrossRestarts) {
    const auto queuedNames = [&] {
        std::vector<std::string> names;
        for (const auto& event : library->queuedEvents()) names.push_back(event.at("itemName"));
        return names;
    };
    // Replaces the library from SetUp with one bounded to three events and without a log callback.
    library = std::make_unique<TalpaEventLibrary>(nullptr, 3);
    bootAndStart(true);
    for (const auto* name : {"e1", "e2", "e3", "e4", "e5"}) event(name);
    EXPECT_EQ(queuedNames(), (std::vector<std::string>{"e3", "e4", "e5"}));

    // The old library is destroyed by this assignment, before the new one boots on the same file.
    // It finds e3, e4 and e5; adding e6 makes four, so e3 goes.
    library = std::make_unique<TalpaEventLibrary>(nullptr, 3);
    bootAndStart(true);
    event("e6");
    EXPECT_EQ(queuedNames(), (std::vector<std::string>{"e4", "e5", "e6"}));
}

TEST_F(TalpaEventsWorkerTest, AnUnreadableFileIsSetAsideAndANewOneMade) {
    const auto makeGarbage = [](const std::filesystem::path& path) {
        std::ofstream(path) << "not a database at all, just some text that is long enough to look like one";
    };
    // A well-formed store, but encrypted with a key the library is not given, so it is as
    // unreadable to it as plain text.
    const auto makeEncrypted = [](const std::filesystem::path& path) {
        platform::StoreConfiguration configuration;
        configuration.path = path;
        configuration.schema = std::make_shared<const platform::Schema>(
            std::vector<platform::ObjectSchema>{{"Other", std::nullopt, {platform::Property::string("name")}}});
        configuration.setEncryptionKey(std::vector<std::uint8_t>(64, 'k'));
        platform::ObjectStore::open(configuration);
    };
    // The first element names the std::function type because the two lambdas have different types
    // and a braced list needs a single one.
    for (const auto& make : {std::function<void(const std::filesystem::path&)>(makeGarbage), {makeEncrypted}}) {
        // The library must let go of its file before the folder is deleted under it.
        library.reset();
        std::filesystem::remove_all(file.parent_path());
        std::filesystem::create_directories(file.parent_path());
        make(file);
        library = makeLibrary();
        // Each pass expects exactly one message, so those of the previous pass must not count.
        logged.clear();
        service().setRoutes({answer(200)});
        ASSERT_NO_THROW(bootAndStart(true));
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_NE(logged.front().find("set aside"), std::string::npos) << logged.front();
        std::size_t asideFiles = 0;
        for (const auto& entry : std::filesystem::directory_iterator(file.parent_path())) {
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test; the result adds 0 or 1.
            asideFiles += entry.path().filename().string().rfind("talpa_events.sqlite.damaged-", 0) == 0;
        }
        EXPECT_EQ(asideFiles, 1u);
        event("appStart");
        EXPECT_EQ(library->queuedEventCount(), 1u);
        // The replacement file has to work fully: it keeps an event and lets it go once sent.
        advance(1s);
        EXPECT_EQ(library->queuedEventCount(), 0u);
    }
}

// The calls return on the other thread before their work is done here; the drain after the join
// runs it on the main thread, and only then are the queue and the log checked.
TEST_F(TalpaEventsWorkerTest, FactsAndEventsHandedOverOnAnotherThreadAreKeptOnTheMainOne) {
    service().setRoutes({answer(200)});
    bootAndStart(true);
    const TalpaEvents::Date downloaded{std::chrono::hours(24 * 20000)};
    std::thread([&] {
        // As a server list stored on the server manager's queue announces its download time.
        library->setConfigParameters({{43, std::optional(downloaded)}});
        event("appStart");
        library->setSendEvents(true);
    }).join();
    platform::RunLoop::drain();
    // The message reads front() only when the check fails, and then the vector is not empty.
    EXPECT_TRUE(logged.empty()) << logged.front();
    EXPECT_EQ(library->queuedEventCount(), 1u);

    // The fact is in the file: the next start reads it back.
    library = makeLibrary();
    // Boot alone, with no parameters set, so the value can only come from the file.
    library->boot(file, "macos-zelkvpn-sideload", "8.4.0", false);
    EXPECT_EQ(library->context().at("config").at("43"), TalpaEvents::toJSON(std::optional(downloaded)));
}

/// Whether any file of the folder holds the text, as its bytes.
bool anyFileHolds(const std::filesystem::path& folder, const std::string& text) {
    // Looks at every entry and not just the database, so text left in a side file beside it is
    // found as well.
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        std::ifstream in(entry.path(), std::ios::binary);
        // The extra parentheses around the first iterator keep this from being parsed as a
        // function declaration.
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (bytes.find(text) != std::string::npos) return true;
    }
    return false;
}

TEST_F(TalpaEventsWorkerTest, TheFileIsKeyedAndKeepsTheConnectionOnlyWithConsent) {
    const std::vector<TalpaEvents::Parameter> connection = {{51, std::optional<std::string>("de12.vpn.zelk.test")},
                                                            {55, std::optional<std::string>("198.51.100.12")}};
    const std::vector<std::uint8_t> key(64, 'k');
    // The key is set before boot, which opens the file with it. The worker is not started, so the
    // new library does not yet know the consent.
    const auto keyedLibrary = [&] {
        library = makeLibrary();
        library->setDatabaseKey(key);
        library->boot(file, "macos-zelkvpn-sideload", "8.4.0", false);
    };
    const auto connectionKept = [&] { return anyFileHolds(file.parent_path(), "de12.vpn.zelk.test"); };

    // An earlier version kept the connection in clear, with consent.
    bootAndStart(true);
    library->setConfigParameters(connection);
    // Also proves that the search finds the text when it is there; without that the later negative
    // checks would mean little.
    ASSERT_TRUE(connectionKept());

    // Keyed, that file is deleted, not set aside; with consent off nothing reaches the new
    // one: neither the facts nor an event sent before the consent was known.
    keyedLibrary();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged.front().find("unencrypted events database was deleted"), std::string::npos) << logged.front();
    EXPECT_TRUE(library->context().at("config").empty());
    library->setConfigParameters(connection);
    event("appStart");
    EXPECT_EQ(library->keptParameterCount(), 0u) << "nothing before the consent is known";
    // The last argument is the consent, here refused: the event sent above is discarded rather
    // than queued.
    library->startWorker(file, "https://quorvex.zelk.test", 1000, 1000, false, false);
    EXPECT_EQ(library->keptParameterCount(), 0u);
    EXPECT_EQ(library->queuedEventCount(), 0u);
    EXPECT_FALSE(connectionKept());
    // A copy set aside would still hold the connection in clear, so no such file may exist.
    for (const auto& entry : std::filesystem::directory_iterator(file.parent_path())) {
        EXPECT_EQ(entry.path().filename().string().find("damaged"), std::string::npos) << entry.path();
    }

    // Switched on: kept, encrypted, and read back with the key at the next start.
    library->setSendEvents(true);
    // The parameters are not handed over again: the library held those given without consent in
    // memory and writes them now.
    EXPECT_GT(library->keptParameterCount(), 0u);
    EXPECT_FALSE(connectionKept());
    keyedLibrary();
    EXPECT_EQ(library->context().at("config").at("51"), "de12.vpn.zelk.test");

    // Switched off: what was kept goes.
    library->startWorker(file, "https://quorvex.zelk.test", 1000, 1000, false, true);
    library->setSendEvents(false);
    EXPECT_EQ(library->keptParameterCount(), 0u);
    // Boots once more to show that the parameters are gone from the file and not just from memory.
    keyedLibrary();
    EXPECT_TRUE(library->context().at("config").empty());
}

// ---- the service over the library

class FixedKey final : public DeviceKeyProviding {
public:
    std::string databaseKey() const override { return "database"; }
    // Arrives as device parameter 2 in the posted context, where the rotation test looks for it.
    std::string analyticsID() const override { return "analytics-id"; }
};

// The answer can be changed in mid-test, so the next fetch of a domain yields another one.
class SettableDomain final : public core::DomainProviding {
public:
    std::string domain() override { return answer; }
    std::string answer = std::string("URL:") + FakeService::testDomain;
};

class TalpaEventsServiceOverTheLibraryTest : public TalpaEventsWorkerTest {
protected:
    // The base comes first because it makes the library. Consent is stored in the defaults before
    // any service exists, and the suffix is cleared so that a domain left by an earlier test is
    // not reused.
    void SetUp() override {
        TalpaEventsWorkerTest::SetUp();
        defaults = std::make_shared<platform::UserDefaults>("tests", directory.path() / "config");
        defaults->set(true, DefaultsKeys::helpUsImprove().keyPath);
        platform::UserDefaults::setStandard(defaults);
        core::DomainSuffix::shared().setSuffix(std::nullopt);
        core::DomainSuffix::shared().setDomainProvider(domain);
    }
    // The service goes before the library, since its calls refer to that object. The process-wide
    // provider, suffix and defaults are reset last, when nothing that uses them is left.
    void TearDown() override {
        settle();
        talpa.reset();
        TalpaEventsWorkerTest::TearDown();
        core::DomainSuffix::shared().setDomainProvider(nullptr);
        core::DomainSuffix::shared().setSuffix(std::nullopt);
        platform::UserDefaults::setStandard(nullptr);
    }
    // The calls are bound to the current library object, so a test must not replace library once
    // it has made a service. The caller supplies the time zone functions; the fields set here
    // overwrite whatever it put in them.
    TalpaEventsService::Ptr makeService(TalpaEventsService::Environment environment) {
        const auto calls = TalpaEventsLibraryCalling::library(*library);
        environment.databaseFile = [this] { return std::optional(file); };
        environment.appVersion = [] { return std::optional<std::string>("8.4.0"); };
        environment.machineModel = [] { return std::string("ThinkPad X1"); };
        environment.osVersionText = [] { return std::string("Debian GNU/Linux 12 (bookworm)"); };
        environment.mainScreenSize = [] { return std::optional(std::pair{1280, 1024}); };
        // Works out the URL at each call instead of storing it, so it follows the domain suffix
        // after a rotation.
        environment.endpoint = [] { return core::currentURL(core::DomainRotation::quorvex).absoluteString(); };
        return TalpaEventsService::make({
            .contextProvider = std::make_shared<TalpaEventsContextProvider>(
                std::vector{TalpaEventsContextProvider::ContextReceiver::zelkVPN}, calls),
            .deviceKeyProvider = std::make_shared<FixedKey>(),
            .userLocator = nullptr,
            .contextUpdaters = {},
            .library = calls,
            .environment = std::move(environment),
            .logger = nullptr,
        });
    }

    std::shared_ptr<platform::UserDefaults> defaults;
    // Shared with the domain suffix; the fixture keeps its own pointer so a test can change the
    // answer later.
    std::shared_ptr<SettableDomain> domain = std::make_shared<SettableDomain>();
    TalpaEventsService::Ptr talpa;
};

TEST_F(TalpaEventsServiceOverTheLibraryTest, ADomainRotationMovesTheEndpoint) {
    service().setRoutes({answer(200)});
    TalpaEventsService::Environment environment;
    environment.timeZone = [] { return std::string("UTC"); };
    talpa = makeService(std::move(environment));
    talpa->start();
    talpa->sendUIEvent("appStart");
    EXPECT_EQ(library->queuedEventCount(), 1u);
    advance(1s);
    ASSERT_EQ(posts().size(), 1u);
    EXPECT_EQ(posts().back().host, "quorvex.zelk.test");
    EXPECT_EQ(posts().back().jsonBody().at("events").at(0).at("context").at("device").at("2"), "analytics-id");

    // The current domain is blocked: the next base URL fetches another and announces it.
    domain->answer = std::string("URL:") + FakeService::alternateTestDomain;
    // Marking the suffix as blocked fetches nothing yet. The request for a base URL on the next
    // line does, and asking for the api one is enough to move the events endpoint too.
    core::DomainSuffix::shared().setIsSuffixBlocked(true);
    EXPECT_EQ(core::currentURL(core::DomainRotation::api).host(), "zelk-alt.test");
    // Lets the announcement of the new domain reach the service before the next event is queued.
    platform::RunLoop::drain();
    talpa->sendUIEvent("appStart");
    advance(1s);
    ASSERT_EQ(posts().size(), 2u);
    EXPECT_EQ(posts().back().host, "quorvex.zelk-alt.test");
}

TEST_F(TalpaEventsServiceOverTheLibraryTest, ATimeZoneChangeOfTimedatedIsSentAgain) {
    testsupport::PrivateBuses buses;
    ASSERT_TRUE(buses.startFakes());
    // Gives the fake a known zone before SystemTimeZone is made on that bus.
    ASSERT_TRUE(buses.control(QStringLiteral("SetTimezone"), {QStringLiteral("Europe/Vilnius")}).type() ==
                QDBusMessage::ReplyMessage);
    const auto zone = SystemTimeZone::make(buses.system());
    TalpaEventsService::Environment environment;
    // Both functions hold the zone object, so it lives as long as the service's environment does.
    environment.timeZone = [zone] { return zone->identifier(); };
    environment.observeSystemTimezone = [zone](std::function<void()> handler) { zone->observe(std::move(handler)); };
    talpa = makeService(std::move(environment));
    talpa->start();
    // Reads the library's context, so no post is needed. A missing entry gives an empty string
    // instead of throwing, which lets the waits below simply poll.
    const auto sentZone = [&] { return library->context().at("device").value("9", std::string()); };
    EXPECT_FALSE(sentZone().empty());

    buses.control(QStringLiteral("SetTimezone"), {QStringLiteral("Asia/Tokyo")});
    EXPECT_TRUE(testsupport::runEventsUntil([&] { return sentZone() == "Asia/Tokyo"; }));
    // A second change shows that the observer stays in place after it has fired once.
    buses.control(QStringLiteral("SetTimezone"), {QStringLiteral("America/Toronto")});
    EXPECT_TRUE(testsupport::runEventsUntil([&] { return sentZone() == "America/Toronto"; }));
}

}  // namespace
}  // namespace zelk::app
