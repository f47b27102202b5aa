// The events library service with a recording seam in front of the library: what it
// sends, in which order, and from which settings. The connection side reads a real store.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ZelkAppCore/connection/ConnectionTarget.h"
#include "ZelkAppCore/connection/LastConnectionIntent.h"
#include "ZelkAppCore/connection/Preset.h"
#include "ZelkAppCore/database/tests/ServerEntries.h"
#include "ZelkAppCore/servers/ServerFactory.h"
#include "ZelkVPN/analytics/TalpaEventsService.h"
#include "ZelkVPN/base/DefaultsKeys.h"
#include "ZelkVPN/tests/ConnectionControlSupport.h"
#include "platform/dispatch/DispatchQueue.h"

namespace zelk::app {
namespace {

using TalpaEvents::Parameter;
using TalpaEvents::Payload;
using Updater = TalpaEventsService::ApplicationConfigUpdater;
using Connected = TalpaEventsService::ConnectedConfigUpdater;

// Absent values carry a type: a missing text, number and truth value are three different payloads.
// The helpers wrap their value in an optional too, so number(1) is written differently from
// Payload(std::int64_t{1}), and expectations follow the form in which the value is sent.
const Payload noText = std::optional<std::string>();
const Payload noNumber = std::optional<std::int64_t>();
const Payload noTruth = std::optional<bool>();
Payload text(const char* value) { return std::optional<std::string>(value); }
Payload number(std::int64_t value) { return std::optional<std::int64_t>(value); }

/// One call of the library, with the parameters it carried.
struct Call {
    // The name is a tag chosen by the recorder. Calls with parameters fill the second field, calls
    // with plain arguments the third, turned into text in argument order; the unused field stays
    // empty.
    std::string name;
    std::vector<Parameter> parameters;
    std::vector<std::string> texts;
};

// Writes every kind of call into one list, so tests can check the order between kinds, such as
// context before configuration. Arguments without a name in the overrides are not recorded.
class RecordingLibrary final : public TalpaEventsLibraryCalling {
public:
    void boot(const std::string& path, const std::string& name, const std::string& version, bool) override {
        // The call is recorded before the error is thrown, so a refused boot still leaves one
        // "boot" entry.
        calls.push_back({"boot", {}, {path, name, version}});
        if (bootError) throw std::runtime_error(*bootError);
    }
    void setDeviceContextParameters(const std::vector<Parameter>& parameters) override {
        calls.push_back({"device", parameters, {}});
    }
    void setApplicationConfigParameter(const Parameter& parameter) override {
        // A single parameter is tagged "config" and a list "configList". The shared beginning lets
        // the lookups below treat them as one kind.
        calls.push_back({"config", {parameter}, {}});
    }
    void setApplicationConfigParameters(const std::vector<Parameter>& parameters) override {
        calls.push_back({"configList", parameters, {}});
    }
    void sendUserInterfaceEvent(TalpaEvents::EventType, const std::string& form, const std::string& item,
                                ZelkvpnappUserInterfaceItemType, const std::string& value) override {
        calls.push_back({"event", {}, {form, item, value}});
    }
    void startWorker(const std::string& path, const std::string& endpoint, int single, int sequence, bool debug,
                     bool send) override {
        // Flags become words: debug off is an empty text, and sending is "send" or "quiet".
        // Sending comes last, so texts.back() of a worker call tells the consent.
        calls.push_back({"worker",
                         {},
                         {path, endpoint, std::to_string(single), std::to_string(sequence), debug ? "debug" : "",
                          send ? "send" : "quiet"}});
    }
    // Ordinal 0 is supplied by the recorder, so that sent("setSendEvents", 0) can list the consent
    // values in order.
    void setSendEvents(bool send) override { calls.push_back({"setSendEvents", {{0, send}}, {}}); }
    void setEndpointDomain(const std::string& endpoint) override { calls.push_back({"endpoint", {}, {endpoint}}); }

    /// The ordinals of each call carrying parameters, in order.
    std::vector<std::vector<int>> ordinalLists(const std::string& kind) const {
        std::vector<std::vector<int>> lists;
        for (const auto& call : calls) {
            // This is a test for "begins with": "config" matches both "config" and "configList",
            // while "configList" matches only the lists. A matching call without parameters adds
            // an empty list, so an empty result means that no such call was made.
            if (call.name.rfind(kind, 0) != 0) continue;
            std::vector<int> ordinals;
            for (const auto& parameter : call.parameters) ordinals.push_back(parameter.ordinal);
            lists.push_back(ordinals);
        }
        return lists;
    }
    /// The payloads sent for an ordinal of a kind ("device", "config"), in order.
    std::vector<Payload> sent(const std::string& kind, int ordinal) const {
        // Flattens single and list calls into one sequence, so a test need not know in which of
        // the two forms an ordinal went out.
        std::vector<Payload> values;
        for (const auto& call : calls) {
            if (call.name.rfind(kind, 0) != 0) continue;
            for (const auto& parameter : call.parameters) {
                if (parameter.ordinal == ordinal) values.push_back(parameter.value);
            }
        }
        return values;
    }
    // An empty result means the ordinal was never sent, whereas an ordinal sent as absent gives a
    // payload such as noText.
    std::optional<Payload> last(const std::string& kind, int ordinal) const {
        const auto values = sent(kind, ordinal);
        if (values.empty()) return std::nullopt;
        return values.back();
    }
    std::vector<std::string> names() const {
        std::vector<std::string> result;
        for (const auto& call : calls) result.push_back(call.name);
        return result;
    }

    std::vector<Call> calls;
    std::optional<std::string> bootError;
};

class FakeLocator final : public UserLocatorProviding {
public:
    std::optional<core::ISPDetails> ispDetails() const override { return details; }
    std::optional<std::string> userCountryCode() const override { return countryCode; }
    ChangeDelegates& changeDelegates() override { return delegates; }

    void announce(const core::ISPDetails& newDetails) {
        // The details are stored before the delegates are told, so a delegate that asks the
        // locator during the notice gets the new ones.
        details = newDetails;
        delegates.notify([&](UserLocatorChangeDelegate& delegate) { delegate.userLocatorDidUpdate(newDetails); });
    }

    std::optional<core::ISPDetails> details;
    std::optional<std::string> countryCode;
    ChangeDelegates delegates;
};

// Keeps the configuration in memory and calls its observer at once on a change, so tests need not
// drain a queue. It has room for one observer; a second registration replaces the first.
class FakeAutoConnect final : public core::DBProviding {
public:
    core::AutoConnectConfig autoConnectConfig() override { return config; }
    void updateAutoConnectConfig(const core::AutoConnectConfig& newConfig) override {
        config = newConfig;
        if (changed) changed(config);
    }
    std::optional<core::DatabaseObservation> observeAutoConnectChanges(
        std::function<void(const core::AutoConnectConfig&)> callback) override {
        changed = std::move(callback);
        // No observation handle is given out, so the callback stays in place until it is replaced
        // or this object is destroyed.
        return std::nullopt;
    }
    core::AutoConnectConfig config{core::AutoConnectRule::off, {}, false};
    std::function<void(const core::AutoConnectConfig&)> changed;
};

// Plays both the reader of the state and the place to register for changes. Assigning the state
// tells no delegate; tests that want a change call the updater themselves.
class FakeAppState final : public core::AppStateReading, public core::AppStateManagerPresentable {
public:
    core::AppStateManagerConstants::AppState appState() const override { return state; }
    std::optional<core::Server> intendedServer() const override { return intended; }
    void registerAppStateDelegate(const core::AppStateChangeDelegate::Ptr& delegate) override {
        delegates.push_back(delegate);
    }
    core::AppStateManagerConstants::AppState state = core::AppStateManagerConstants::AppState::Case::disconnected;
    std::optional<core::Server> intended;
    // Weak pointers, so that registering does not keep an updater alive.
    std::vector<std::weak_ptr<core::AppStateChangeDelegate>> delegates;
};

class FixedKey final : public DeviceKeyProviding {
public:
    std::string databaseKey() const override { return "database"; }
    // The first test expects this text back as device ordinal 2.
    std::string analyticsID() const override { return "analytics-id"; }
};

class TalpaEventsServiceTest : public core::testing::ServerStoreFixture {
protected:
    void SetUp() override {
        ServerStoreFixture::SetUp();
        // The last intent outlives a single test, so it is cleared before and after each one;
        // otherwise a server from an earlier test could be picked up.
        core::LastConnectionIntent::setCurrent(std::nullopt);
    }
    void TearDown() override {
        core::LastConnectionIntent::setCurrent(std::nullopt);
        // Work still waiting on the main queue runs here, before the store it might use is taken
        // down.
        platform::RunLoop::drain();
        ServerStoreFixture::TearDown();
    }

    // The entries read the fixture's fields at call time, so a test can change the screen, zone or
    // endpoint after the service was made and the next read sees it.
    TalpaEventsService::Environment environment() {
        TalpaEventsService::Environment environment;
        environment.databaseFile = [this] { return databaseFile; };
        environment.appVersion = [this] { return version; };
        environment.machineModel = [] { return std::string("ThinkPad X1"); };
        environment.osVersionText = [] { return std::string("Debian GNU/Linux 12 (bookworm)"); };
        environment.mainScreenSize = [this] { return screen; };
        environment.timeZone = [this] { return zone; };
        environment.endpoint = [this] {
            // An emptied endpoint field makes the lookup throw, which is how tests play a failed
            // domain rotation.
            if (!endpoint) throw std::runtime_error("no domain");
            return *endpoint;
        };
        // The handlers are only kept; a test plays a screen or time-zone change by calling them.
        environment.observeScreenParameters = [this](std::function<void()> handler) { screenChanged = handler; };
        environment.observeSystemTimezone = [this](std::function<void()> handler) { zoneChanged = handler; };
        return environment;
    }
    // The updater takes the library and fakes that the fixture holds at this moment. Replacing a
    // field later does not reach an updater already made, so tests that swap the library do so
    // first.
    Updater::Ptr makeUpdater() {
        return Updater::make({
            .dbHelper = autoConnect,
            .userLocator = locator,
            .mfaService = [this](std::function<void(bool)> observation) { mfaObservation = std::move(observation); },
            .library = library,
            .makeReachabilityNotifier = [this] { return reachability; },
            .systemLanguage = [this] { return language; },
            .logger = logger,
        });
    }
    Connected::Ptr makeConnected() {
        // One fake fills both roles, so the state that is read and the registration for changes
        // belong to the same object.
        return Connected::make(
            {.appStateManager = appState, .appStateRegistration = appState, .dbHelper = db, .library = library});
    }
    // The context provider and the service get the same library, so their calls land in one
    // ordered list. Updaters passed in must have been made with that library too, or their calls
    // are missing from it.
    TalpaEventsService::Ptr makeService(std::vector<TalpaContextUpdating::Ptr> updaters) {
        return TalpaEventsService::make({
            .contextProvider = std::make_shared<TalpaEventsContextProvider>(
                std::vector{TalpaEventsContextProvider::ContextReceiver::zelkVPN}, library),
            .deviceKeyProvider = std::make_shared<FixedKey>(),
            .userLocator = locator,
            .contextUpdaters = std::move(updaters),
            .library = library,
            .environment = environment(),
            .logger = logger,
        });
    }
    /// A stored server in Germany with the standard and the P2P category.
    core::Server storeServer() {
        // The order of the categories matters to the connection test: index 0 is the standard one,
        // index 1 is P2P.
        auto entry = core::testing::abroad(7, "Germany #7", {"Germany", "DE", 81}, {"Frankfurt", 2},
                                           {{11, "Standard VPN servers"}, {15, "P2P servers"}});
        entry.hostname = "de7.zelkvpn.test";
        entry.station = "10.0.0.7";
        db->saveServers({core::ServerFactory::create(entry.decodable())});
        // The server is read back from the store, so tests work with the stored form. The result
        // is dereferenced unchecked, so saving has to succeed first.
        return *db->findServer(std::int64_t{7});
    }

    std::shared_ptr<RecordingLibrary> library = std::make_shared<RecordingLibrary>();
    std::shared_ptr<FakeLocator> locator = std::make_shared<FakeLocator>();
    std::shared_ptr<FakeAutoConnect> autoConnect = std::make_shared<FakeAutoConnect>();
    std::shared_ptr<testing::SettableReachability> reachability = std::make_shared<testing::SettableReachability>();
    std::shared_ptr<FakeAppState> appState = std::make_shared<FakeAppState>();
    std::optional<std::filesystem::path> databaseFile = std::filesystem::path("/data/talpa_events.sqlite");
    std::optional<std::string> version = std::string("8.4.0");
    std::optional<std::pair<int, int>> screen = std::pair{1920, 1080};
    std::string zone = "Europe/Vilnius";
    std::optional<std::string> endpoint = std::string("https://quorvex.zelk.test");
    std::optional<std::string> language = std::string("en_GB.UTF-8");
    // Empty until the service or updater registers; calling one earlier throws
    // std::bad_function_call.
    std::function<void()> screenChanged, zoneChanged;
    std::function<void(bool)> mfaObservation;
};

// ---- the service

TEST_F(TalpaEventsServiceTest, StartBootsThenSendsTheContextThenStartsTheUpdatersThenTheWorker) {
    // Consent is withdrawn before start, which is why the worker call below must end in "quiet".
    platform::UserDefaults::standard()->set(false, DefaultsKeys::helpUsImprove().keyPath);
    locator->details = core::ISPDetails{.countryCode = "LT", .city = "Vilnius"};
    auto service = makeService({makeUpdater(), makeConnected()});
    service->start();

    ASSERT_FALSE(library->calls.empty());
    EXPECT_EQ(library->calls.front().texts,
              (std::vector<std::string>{"/data/talpa_events.sqlite", "macos-zelkvpn-sideload", "8.4.0"}));
    // The worker must be the last call. Its empty text is the debug flag being off, and the two
    // numbers are the single and sequence arguments.
    EXPECT_EQ(library->calls.back().texts,
              (std::vector<std::string>{"/data/talpa_events.sqlite", "https://quorvex.zelk.test", "1000", "1000", "",
                                        "quiet"}));
    // The device context first, in its order, then the configuration; nothing of it after the worker.
    EXPECT_EQ(library->ordinalLists("device"), (std::vector<std::vector<int>>{{0, 1, 3, 2, 6, 7}, {8}, {9}, {5, 4}}));
    const auto names = library->names();
    const auto firstConfig = std::find(names.begin(), names.end(), "configList") - names.begin();
    // base() of the reverse search points one past the last "device" call. With boot at 0 and four
    // device calls at 1 to 4 it gives 5, so the first configuration list may be at 5 or later.
    const auto lastDevice = std::find(names.rbegin(), names.rend(), "device").base() - names.begin();
    EXPECT_LE(lastDevice, firstConfig);
    EXPECT_EQ(library->calls.front().parameters, std::vector<Parameter>{});
    // Entry 0 is the boot, so entry 1 is the first device call. The order inside the list counts
    // as well: ordinal 3 goes before 2.
    EXPECT_EQ(library->calls[1].parameters,
              (std::vector<Parameter>{{0, std::string("apple")},
                                      {1, std::string("ThinkPad X1")},
                                      {3, std::int64_t{1}},
                                      {2, std::string("analytics-id")},
                                      {6, std::string("N/A")},
                                      {7, std::string("Debian GNU/Linux 12 (bookworm)")}}));
    EXPECT_EQ(library->last("device", 8), Payload(std::string("1920x1080")));
    EXPECT_EQ(library->last("device", 9), Payload(std::string("Europe/Vilnius")));

    // Screen and time-zone changes send their ordinals again.
    screen = std::pair{2560, 1440};
    zone = "America/Toronto";
    // Each handler makes the service read the environment again; the new values were put into the
    // fields beforehand.
    screenChanged();
    zoneChanged();
    EXPECT_EQ(library->last("device", 8), Payload(std::string("2560x1440")));
    EXPECT_EQ(library->last("device", 9), Payload(std::string("America/Toronto")));

    service->sendUIEvent("appStart");
    EXPECT_EQ(library->calls.back().name, "event");
    // Only the item name is given; form and value go out as empty texts.
    EXPECT_EQ(library->calls.back().texts, (std::vector<std::string>{"", "appStart", ""}));
}

TEST_F(TalpaEventsServiceTest, ABootErrorEndsStartBeforeAnyContext) {
    struct Case {
        const char* name;
        std::function<void()> prepare;
        const char* error;
    };
    // Each case breaks one precondition of start and names the message that must come out of it.
    const std::vector<Case> cases = {
        {"no data folder", [this] { databaseFile.reset(); }, "no data folder for the events database"},
        {"no version", [this] { version.reset(); }, "no application version"},
        {"the library refuses", [this] { library->bootError = "disk full"; }, "disk full"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // The previous case left something broken, so the library and both fields are restored
        // first. The preparation must come after that, because it sets the boot error on the
        // library held at that moment.
        library = std::make_shared<RecordingLibrary>();
        databaseFile = "/data/talpa_events.sqlite";
        version = "8.4.0";
        test.prepare();
        auto updater = makeUpdater();
        auto service = makeService({updater});
        try {
            service->start();
            ADD_FAILURE() << "start did not throw";
        } catch (const std::exception& error) {
            EXPECT_STREQ(error.what(), test.error);
        }
        // Accepts either no call at all or the boot alone, so it fits both an error before the
        // library is reached and a refusal by the library.
        for (const auto& call : library->calls) EXPECT_EQ(call.name, "boot");
        // Not booted: events go nowhere.
        service->sendUIEvent("appStart");
        EXPECT_TRUE(library->ordinalLists("event").empty());
    }
}

TEST_F(TalpaEventsServiceTest, LocationFollowsTheLocatorWithItsFallbacks) {
    // No details: the user's country, upper case.
    locator->countryCode = "lt";
    auto service = makeService({});
    service->start();
    // Without details only the country, ordinal 5, is sent; the city, ordinal 4, is left out of
    // the list.
    EXPECT_EQ(library->ordinalLists("device").back(), std::vector<int>{5});
    EXPECT_EQ(library->last("device", 5), text("LT"));

    // A three-letter country and the city "Unknown" are sent absent; later details in full.
    locator->announce(core::ISPDetails{.countryCode = "LTU", .city = "Unknown"});
    // The country must be a two-letter code: "LTU" has three letters and turns into an absent
    // text, which still replaces the "LT" sent before.
    EXPECT_EQ(library->last("device", 5), noText);
    EXPECT_EQ(library->last("device", 4), noText);
    locator->announce(core::ISPDetails{.countryCode = "DE", .city = "Berlin"});
    EXPECT_EQ(library->last("device", 5), text("DE"));
    EXPECT_EQ(library->last("device", 4), text("Berlin"));

    // Neither details nor a country: no ordinal 5 at start.
    library = std::make_shared<RecordingLibrary>();
    // The first locator still holds the Berlin details and the country "lt", so a new one without
    // either is needed.
    auto bare = std::make_shared<FakeLocator>();
    locator = bare;
    makeService({})->start();
    EXPECT_TRUE(library->sent("device", 5).empty());
}

TEST_F(TalpaEventsServiceTest, HelpUsImproveSwitchesSending) {
    const auto defaults = platform::UserDefaults::standard();
    defaults->set(true, DefaultsKeys::helpUsImprove().keyPath);
    auto service = makeService({});
    service->start();
    // At start the consent travels with the worker call, so no separate setSendEvents call is
    // expected.
    EXPECT_EQ(library->calls.back().texts.back(), "send");
    EXPECT_TRUE(library->sent("setSendEvents", 0).empty());

    // Two changes, two calls in the same order. Nothing is drained in between, so a change of the
    // setting has to reach the library straight away.
    defaults->set(false, DefaultsKeys::helpUsImprove().keyPath);
    defaults->set(true, DefaultsKeys::helpUsImprove().keyPath);
    EXPECT_EQ(library->sent("setSendEvents", 0), (std::vector<Payload>{false, true}));
}

TEST_F(TalpaEventsServiceTest, ADomainRotationMovesTheEndpointAndAFailedOneIsIgnored) {
    auto service = makeService({});
    service->start();
    endpoint = "https://quorvex.zelk-alt.test";
    service->domainSuffixDidChange("zelk-alt.test");
    // The rotation is handled through the main queue, so the endpoint is checked only after
    // draining.
    platform::RunLoop::drain();
    EXPECT_EQ(library->calls.back().name, "endpoint");
    EXPECT_EQ(library->calls.back().texts, std::vector<std::string>{"https://quorvex.zelk-alt.test"});
    const auto calls = library->calls.size();
    // With the endpoint emptied the lookup throws. The service must swallow that and send nothing,
    // even though the new suffix was passed to it; the unchanged number of calls shows this.
    endpoint.reset();
    service->domainSuffixDidChange("zelk-other.test");
    platform::RunLoop::drain();
    EXPECT_EQ(library->calls.size(), calls);

    // A rotation that fails while the worker starts ends start after the context went out;
    // the library still learns the consent, which decides what its file keeps.
    library = std::make_shared<RecordingLibrary>();
    platform::UserDefaults::standard()->set(false, DefaultsKeys::helpUsImprove().keyPath);
    // The endpoint is still empty from above, so start throws on reaching the worker. By then the
    // device context and the updater's configuration have been recorded.
    EXPECT_THROW(makeService({makeUpdater()})->start(), std::runtime_error);
    EXPECT_FALSE(library->ordinalLists("device").empty());
    EXPECT_FALSE(library->ordinalLists("config").empty());
    EXPECT_TRUE(library->ordinalLists("worker").empty());
    // There was no worker call to carry the consent, so it must arrive in a call of its own.
    EXPECT_EQ(library->sent("setSendEvents", 0), std::vector<Payload>{false});
}

// ---- the application configuration

TEST_F(TalpaEventsServiceTest, ConfigurationIsSentAtStartAndOnEveryChange) {
    const auto defaults = platform::UserDefaults::standard();
    // Settings, locator and network type are put in place before startUpdating, so the first group
    // of checks sees what is sent at start, not on a change.
    defaults->set(std::string("wireguard_udp"), DefaultsKeys::vpnProtocol().keyPath);
    defaults->set(std::int64_t{1}, DefaultsKeys::enableCustomDNS().keyPath);
    locator->details = core::ISPDetails{.serviceProvider = "Telia", .serviceProviderASN = "3249"};
    reachability->type = core::ConnectionType::ethernet;
    auto updater = makeUpdater();
    updater->startUpdating();

    // The fake starts with auto-connect off: ordinal 1 is false, and ordinal 3, which depends on
    // it, is absent.
    EXPECT_EQ(library->last("config", 1), Payload(false));
    EXPECT_EQ(library->last("config", 3), noNumber);
    EXPECT_EQ(library->last("config", 9), Payload(true));
    EXPECT_EQ(library->last("config", 10), Payload(std::string("app_kill_switch")));
    // "wireguard_udp" gives 1 for both ordinal 17 and ordinal 23, as in the protocol table tested
    // below.
    EXPECT_EQ(library->last("config", 17), Payload(std::int64_t{1}));
    EXPECT_EQ(library->last("config", 23), Payload(std::int64_t{1}));
    EXPECT_EQ(library->last("config", 15), text("Telia"));
    EXPECT_EQ(library->last("config", 67), text("3249"));
    // The multi-factor status is unknown until its service reports, so it is first sent as absent;
    // the same goes for the download time next.
    EXPECT_EQ(library->last("config", 37), noTruth);
    EXPECT_EQ(library->last("config", 43), Payload(std::optional<TalpaEvents::Date>()));
    EXPECT_EQ(library->ordinalLists("configList").back(), (std::vector<int>{25, 33, 65, 59, 69}));
    // The language "en_GB.UTF-8" comes out as 0.
    EXPECT_EQ(library->last("config", 25), number(0));
    EXPECT_EQ(library->last("config", 59), Payload(std::int64_t{-1}));

    // Changes.
    defaults->set(std::string("ikev2"), DefaultsKeys::vpnProtocol().keyPath);
    // "ikev2" moves the pair from 1 and 1 to 2 and 4. A changed setting is sent at once, so there
    // is no draining here.
    EXPECT_EQ(library->last("config", 17), Payload(std::int64_t{2}));
    EXPECT_EQ(library->last("config", 23), Payload(std::int64_t{4}));
    defaults->set(true, DefaultsKeys::killSwitchEnabled().keyPath);
    EXPECT_EQ(library->last("config", 11), Payload(std::optional<bool>(true)));
    const auto downloaded = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
    defaults->set(downloaded, DefaultsKeys::lastServerDownloadTimeKey().keyPath);
    EXPECT_EQ(library->last("config", 43), Payload(std::optional(downloaded)));
    // The fake calls its observer inside this update, so the new values can be checked directly.
    autoConnect->updateAutoConnectConfig({core::AutoConnectRule::onWiFiAndEthernet, {}, false});
    EXPECT_EQ(library->last("config", 1), Payload(true));
    EXPECT_EQ(library->last("config", 3), number(1));
    locator->announce(core::ISPDetails{.serviceProvider = std::nullopt, .serviceProviderASN = "8220"});
    // A missing provider name is sent as absent and so replaces "Telia", while the number beside
    // it is updated.
    EXPECT_EQ(library->last("config", 15), noText);
    EXPECT_EQ(library->last("config", 67), text("8220"));

    // The network type reaches the library on the main queue.
    reachability->report(core::ConnectionType::none);
    platform::RunLoop::drain();
    // No network is an absent number, not a zero; Wi-Fi is 2.
    EXPECT_EQ(library->last("config", 63), noNumber);
    reachability->report(core::ConnectionType::wifi);
    platform::RunLoop::drain();
    EXPECT_EQ(library->last("config", 63), number(2));
}

TEST_F(TalpaEventsServiceTest, ValueTables) {
    using Rule = core::AutoConnectRule;
    // Ordinal 3 is 1 only if the network list is empty and the last flag is false; a listed
    // network or a set flag makes it 0. With the rule off it is absent, whatever the other two
    // say.
    const std::vector<std::pair<core::AutoConnectConfig, std::vector<Parameter>>> autoConnectCases = {
        {{Rule::off, {"Home"}, true}, {{1, false}, {3, noNumber}}},
        {{Rule::onWiFiAndEthernet, {}, false}, {{1, true}, {3, number(1)}}},
        {{Rule::onWiFiAndEthernet, {"Home"}, false}, {{1, true}, {3, number(0)}}},
        {{Rule::onWiFiAndEthernet, {}, true}, {{1, true}, {3, number(0)}}},
    };
    for (const auto& [config, expected] : autoConnectCases) EXPECT_EQ(Updater::autoConnectParameters(config), expected);

    // The first number of a pair belongs to ordinal 17, the second to 23. The xor variants give
    // the same pair as their plain forms, and nothing stored has a pair of its own, 3 and 5.
    const std::vector<std::pair<std::optional<std::string>, std::pair<std::int64_t, std::int64_t>>> protocols = {
        {std::nullopt, {3, 5}},      {"openvpn_udp", {1, 2}}, {"openvpn_xor_udp", {1, 2}}, {"openvpn_tcp", {2, 2}},
        {"openvpn_xor_tcp", {2, 2}}, {"ikev2", {2, 4}},       {"wireguard_udp", {1, 1}},
    };
    for (const auto& [raw, codes] : protocols) {
        SCOPED_TRACE(raw.value_or("none"));
        EXPECT_EQ(Updater::protocolParameters(raw), (std::vector<Parameter>{{17, codes.first}, {23, codes.second}}));
    }

    // Only the language part before "_" or "-" counts, and case does not: "fr_FR.UTF-8" and "FR"
    // both give 1. A language outside the four, such as "pt_BR", and no language at all are sent
    // as absent.
    const std::vector<std::pair<std::optional<std::string>, Payload>> languages = {
        {"en", number(0)}, {"fr_FR.UTF-8", number(1)}, {"de-AT", number(2)}, {"es", number(3)},
        {"ES", number(3)}, {"FR", number(1)},          {"pt_BR", noNumber},  {std::nullopt, noNumber},
    };
    for (const auto& [systemLanguage, code] : languages) {
        SCOPED_TRACE(systemLanguage.value_or("none"));
        EXPECT_EQ(Updater::languageParameter(systemLanguage), (Parameter{25, code}));
    }
}

TEST_F(TalpaEventsServiceTest, TheMultiFactorStatusIsSentOnceAndAFailedNotifierIsLogged) {
    // Set before startUpdating, so starting the notifier fails there. The failure must be logged
    // once and must not end the update.
    reachability->startFails = true;
    auto updater = makeUpdater();
    updater->startUpdating();
    EXPECT_EQ(logger->count("error", "Failed to start ReachabilityNotifying"), 1);

    ASSERT_TRUE(mfaObservation);
    mfaObservation(true);
    mfaObservation(false);
    // The absent value was sent at start and true by the first report; the second report, false,
    // must be dropped.
    EXPECT_EQ(library->sent("config", 37), (std::vector<Payload>{noTruth, std::optional<bool>(true)}));
    EXPECT_TRUE(updater->isMFAConfigSet);
}

// ---- the connection

TEST_F(TalpaEventsServiceTest, ConnectedParametersFromTheIntentItsPresetAndTheTarget) {
    const auto server = storeServer();
    core::Preset preset("Streaming", core::Preset::Suggestion::custom, std::nullopt, "quick", false,
                        std::vector<core::Shortcut>{});
    // The intent names its preset by identifier only, so the preset must be in the store for the
    // updater to find it.
    ASSERT_TRUE(db->write(preset, false));
    // The intent has no protocol; its preset has no technology: OpenVPN over UDP, whatever the setting.
    platform::UserDefaults::standard()->set(std::string("ikev2"), DefaultsKeys::vpnProtocol().keyPath);
    core::LastConnectionIntent intent;
    intent.serverId = 7;
    intent.presetUUID = preset.uuid();
    intent.isSentrelUsed = true;
    // The target is the P2P category at this server, index 1 in the stored order. This is what
    // makes ordinal 53 "P2P" instead of the server's first category.
    intent.connectionTargetPrimaryKey =
        core::ConnectionTarget::categoryServer(server.categories.at(1), server).primaryKey();
    core::LastConnectionIntent::setCurrent(intent);

    // Connected at start, without a server from the state manager: the intent's server.
    appState->state = core::AppStateManagerConstants::AppState::Case::connected;
    auto updater = makeConnected();
    updater->startUpdating();
    // startUpdating registers for state changes once and, as the state is already connected, sends
    // one list.
    ASSERT_EQ(appState->delegates.size(), 1u);
    ASSERT_EQ(library->calls.size(), 1u);
    // OpenVPN over UDP gives 1 for ordinal 45 and 2 for 57, although the setting stored above is
    // "ikev2". Category names lose their ending: "P2P servers" becomes "P2P".
    EXPECT_EQ(library->calls.front().parameters, (std::vector<Parameter>{
                                                     {45, number(1)},
                                                     {57, number(2)},
                                                     {41, std::optional<bool>(true)},
                                                     {47, text("Frankfurt")},
                                                     {49, text("Germany")},
                                                     {51, text("de7.zelkvpn.test")},
                                                     {55, text("10.0.0.7")},
                                                     {53, text("P2P")},
                                                     {61, true},
                                                 }));

    // Two disconnections: one clear.
    updater->appStateChange(core::AppStateManagerConstants::AppState::Case::disconnecting, std::nullopt);
    updater->appStateChange(core::AppStateManagerConstants::AppState::Case::disconnected, std::nullopt);
    ASSERT_EQ(library->calls.size(), 2u);
    // The clear names the same nine ordinals in the same order, so no value of the old connection
    // remains. Eight are absent in their own type, and ordinal 61 turns false.
    EXPECT_EQ(library->calls.back().parameters, (std::vector<Parameter>{{45, noNumber},
                                                                        {57, noNumber},
                                                                        {41, noTruth},
                                                                        {47, noText},
                                                                        {49, noText},
                                                                        {51, noText},
                                                                        {55, noText},
                                                                        {53, noText},
                                                                        {61, false}}));
    EXPECT_FALSE(updater->isCurrentConnected());

    // The protocol of the intent; a target that is no category: the server's first category.
    intent.vpnProtocol = "openvpn_tcp";
    // This target is the server itself, so the category falls back to the first in the server's
    // list, "Standard VPN servers", sent as "Standard VPN".
    intent.connectionTargetPrimaryKey = core::ConnectionTarget::server(server).primaryKey();
    core::LastConnectionIntent::setCurrent(intent);
    updater->appStateChange(core::AppStateManagerConstants::AppState::Case::connected, server);
    // "openvpn_tcp" in the intent gives 2 and 2, ahead of both the preset and the stored setting.
    EXPECT_EQ(library->last("config", 45), number(2));
    EXPECT_EQ(library->last("config", 57), number(2));
    EXPECT_EQ(library->last("config", 53), text("Standard VPN"));
}

TEST_F(TalpaEventsServiceTest, ConnectedWithoutAnyServerClearsInsteadOfSendingPart) {
    auto updater = makeConnected();
    updater->startUpdating();
    // Starting while disconnected sends nothing, not even a clear.
    EXPECT_TRUE(library->calls.empty());
    const auto server = storeServer();
    // SetUp left no intent, and the state fake has no intended server, so the server passed here
    // is the only source.
    updater->appStateChange(core::AppStateManagerConstants::AppState::Case::connected, server);
    ASSERT_EQ(library->calls.size(), 1u);
    // Connected again, but no server is known any more.
    updater->appStateChange(core::AppStateManagerConstants::AppState::Case::connected, std::nullopt);
    ASSERT_EQ(library->calls.size(), 2u);
    // With that source gone as well, the second call must be the clear: ordinal 61 is false
    // although the state says connected.
    EXPECT_EQ(library->last("config", 61), Payload(false));
}

}  // namespace
}  // namespace zelk::app
