/*
 * Tests the model's start-up check, its stored map location, and the ordering used to sort
 * servers. For the start-up check a test prepares user, rule and first state, builds the model and
 * drains the run loop; the outcome shows in the converted launch targets and in the journal of
 * control calls. The location tests go through the model on one side and look at the defaults
 * store on the other. The sorting tests need no fixture and call serverSortPredicate on plain
 * servers.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ZelkAppCore/connection/AutoConnectRulesManager.h"
#include "ZelkAppCore/connection/VPNConfigProvider.h"
#include "ZelkVPN/base/DefaultsKeys.h"
#include "ZelkVPN/mainwindow/main/MainViewModel.h"
#include "ZelkVPN/sidebar/ServerSorting.h"
#include "ZelkVPN/tests/ConnectionControlSupport.h"
#include "ZelkVPN/tests/SignInTestSupport.h"
#include "ZelkVPN/tests/StartupTestSupport.h"

namespace zelk::app {
namespace {

using core::AutoConnectRule;
using testing::Journal;
using testing::JournalControl;
using testing::State;

/// A network observer that knows no network until it has been started.
class ReachableOnceStarted final : public core::ReachabilityNotifying {
public:
    core::ConnectionType connectionType() const override {
        return started ? core::ConnectionType::wifi : core::ConnectionType::none;
    }
    // The callbacks are dropped, so a model that waits to be told of the network hears nothing
    // from this observer. The change shows only in connectionType().
    void setWhenReachable(NetworkCallback) override {}
    void setWhenUnreachable(NetworkCallback) override {}
    void startNotifier() override { started = true; }
    void stopNotifier() override {}
    bool started = false;
};

class MainViewModelTest : public testing::ConnectionControlFixture {
protected:
    // The model goes first, then work still queued runs while the base fixture's objects exist.
    void TearDown() override {
        model.reset();
        platform::RunLoop::drain();
        ConnectionControlFixture::TearDown();
    }

    /// Whether the connect-on-launch targets were converted (they start as an empty dictionary).
    bool migrated() const {
        // A missing key and an empty dictionary both count as not converted.
        const auto targets = defaults->dictionary(DefaultsKeys::autoConnectOnLaunchConnectionTarget().keyPath);
        return targets && !targets->empty();
    }
    // The user, the rule and the notifier's state have to be in place before this call, because
    // the drain at its end already runs the start-up check. On return its results can be read.
    void makeModel(core::ReachabilityNotifying::Ptr network) {
        // The rules manager starts its own observer; the model is given a new one, as in the application.
        const auto rules = core::AutoConnectRulesManager::create(
            std::make_shared<testing::SettableWiFiName>(), std::make_shared<testing::SettableReachability>(),
            std::make_shared<core::VPNConfigProvider>(nullptr, nullptr, nullptr, nullptr), db, log);
        model = MainViewModel::make(nullptr, core::UserSession::make(nullptr, nullptr, db, nullptr), rules,
                                    ZelkAuthService::make({.api = std::make_shared<testing::HeldAPI>()}), log, db,
                                    std::move(network), vpn, std::make_shared<JournalControl>(journal));
        platform::RunLoop::drain();
    }

    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
    MainViewModel::Ptr model;
};

TEST_F(MainViewModelTest, StartUpCheckRunsOnTheFirstStateOnlyAndStopsAtTheFirstFailingStep) {
    // The rows follow the order of the check. A connected first state ends it before the launch
    // targets are converted; signed out, without a network or with the rule off, the targets are
    // converted but no control call is made. With the rule on it connects, unless the network is
    // trusted, as "Home" is in the last row, which leads to a disconnect.
    const struct {
        const char* name;
        State firstState;
        bool signedIn;
        bool reachableBeforeStart;
        AutoConnectRule rule;
        std::vector<std::string> trusted;
        bool migrates;
        std::vector<std::string> control;
    } cases[] = {
        {"first state connected", State::connected, true, true, AutoConnectRule::onWiFiAndEthernet, {}, false, {}},
        {"signed out", State::disconnected, false, true, AutoConnectRule::onWiFiAndEthernet, {}, true, {}},
        {"network known only once started",
         State::disconnected,
         true,
         false,
         AutoConnectRule::onWiFiAndEthernet,
         {},
         true,
         {}},
        {"rule off", State::disconnected, true, true, AutoConnectRule::off, {}, true, {}},
        {"rule on",
         State::disconnected,
         true,
         true,
         AutoConnectRule::onWiFiAndEthernet,
         {},
         true,
         {"connect resolved"}},
        {"rule on, trusted network",
         State::invalid,
         true,
         true,
         AutoConnectRule::onWiFiAndEthernet,
         {"Home"},
         true,
         {"disconnect after rules"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one fixture, so the journal, user, rule and launch targets are reset each
        // time. Otherwise a row could pass on what the one before it left behind.
        journal = std::make_shared<Journal>();
        db->removeUser();
        if (c.signedIn) signIn();
        storeRule(c.rule, c.trusted);
        defaults->set(platform::DefaultsDictionary{}, DefaultsKeys::autoConnectOnLaunchConnectionTarget().keyPath);
        vpn->notifier->current = testing::vpnState(c.firstState);

        std::shared_ptr<core::ReachabilityNotifying> network;
        auto onceStarted = std::make_shared<ReachableOnceStarted>();
        if (c.reachableBeforeStart) {
            network = std::make_shared<testing::SettableReachability>();
        } else {
            network = onceStarted;
        }
        makeModel(network);

        EXPECT_EQ(migrated(), c.migrates);
        EXPECT_EQ(journal->lines(), c.control);
        EXPECT_TRUE(vpn->notifier->observers.empty()) << "the model leaves the notifier after its first state";
        if (!c.reachableBeforeStart) {
            EXPECT_TRUE(onceStarted->started) << "the observer is started after the check";
        }

        // A later state reaches nobody: the check is over.
        defaults->set(platform::DefaultsDictionary{}, DefaultsKeys::autoConnectOnLaunchConnectionTarget().keyPath);
        vpn->notifier->set(testing::vpnState(State::disconnected));
        platform::RunLoop::drain();
        // The targets were emptied again just above, so a second run of the check would show here
        // even for rows whose first run converted them.
        EXPECT_FALSE(migrated());
        EXPECT_EQ(journal->lines(), c.control);
    }
}

TEST_F(MainViewModelTest, LastMapLocationRoundTripsAcrossLaunches) {
    makeModel(std::make_shared<testing::SettableReachability>());
    EXPECT_EQ(model->lastMapLocation(), std::nullopt);

    const LastMapLocation location{.latitudeCenter = 48.5, .longitudeCenter = 11.25, .zoomLevel = 2.5};
    model->setLastMapLocation(location);
    const auto stored = defaults->string(DefaultsKeys::lastMapLocation().keyPath);
    ASSERT_TRUE(stored);
    // Compares parsed values, so the order of the keys and the spacing in the stored text do not
    // matter.
    EXPECT_EQ(nlohmann::json::parse(*stored),
              nlohmann::json::parse(R"({"latitudeCenter":48.5,"longitudeCenter":11.25,"zoomLevel":2.5})"));

    // The next launch reads the file anew.
    defaults = std::make_shared<platform::UserDefaults>("com.zelkvpn.osx", root.path() / "config");
    // The new object reads the same folder but holds nothing in memory from the old one. It has to
    // become the standard store, as the model itself is not rebuilt.
    platform::UserDefaults::setStandard(defaults);
    EXPECT_EQ(model->lastMapLocation(), location);
}

TEST_F(MainViewModelTest, StoredTextThatIsNoLocationReadsAsNoneAndLogsNothing) {
    makeModel(std::make_shared<testing::SettableReachability>());
    const auto& locationKey = DefaultsKeys::lastMapLocation().keyPath;
    // A location is read whole or not at all: without a usable zoomLevel the result is none, not a
    // location with a zoom of 0. Whole numbers are accepted for each field, so a zoomLevel of 3
    // reads as 3.0.
    const struct {
        const char* name;
        platform::DefaultsValue stored;
        std::optional<LastMapLocation> expected;
    } cases[] = {
        {"no zoomLevel", std::string(R"({"latitudeCenter":10,"longitudeCenter":20})"), std::nullopt},
        {"null zoomLevel", std::string(R"({"latitudeCenter":10,"longitudeCenter":20,"zoomLevel":null})"), std::nullopt},
        {"text for a number", std::string(R"({"latitudeCenter":"10","longitudeCenter":20,"zoomLevel":2})"),
         std::nullopt},
        {"malformed JSON", std::string(R"({"latitudeCenter":10,)"), std::nullopt},
        {"an array", std::string("[10,20,2]"), std::nullopt},
        {"empty text", std::string(), std::nullopt},
        {"a number, not text", std::int64_t{5}, std::nullopt},
        {"other keys ignored, integers read",
         std::string(R"({"zoomLevel":3,"latitudeCenter":-33,"longitudeCenter":151.2,"extra":[1]})"),
         LastMapLocation{.latitudeCenter = -33, .longitudeCenter = 151.2, .zoomLevel = 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        defaults->set(c.stored, locationKey);
        EXPECT_EQ(model->lastMapLocation(), c.expected);
    }
    // Bad stored text counts as having no location. Only a failed write is logged as an error, as
    // the next test shows.
    EXPECT_TRUE(log->lines().empty());
}

TEST_F(MainViewModelTest, ALocationJSONCannotHoldIsLoggedAndLeavesTheStoredOne) {
    makeModel(std::make_shared<testing::SettableReachability>());
    const LastMapLocation kept{.latitudeCenter = 1, .longitudeCenter = 2, .zoomLevel = 3};
    model->setLastMapLocation(kept);
    const auto before = defaults->string(DefaultsKeys::lastMapLocation().keyPath);

    // JSON has no form for NaN or infinity, and nlohmann::json would write null, which reads back
    // as no location. The write therefore has to be refused, or it would destroy the good value.
    // One bad field is enough, so these two calls give two log lines.
    model->setLastMapLocation({.latitudeCenter = 1, .longitudeCenter = 2, .zoomLevel = std::nan("")});
    model->setLastMapLocation(
        {.latitudeCenter = std::numeric_limits<double>::infinity(), .longitudeCenter = 2, .zoomLevel = 3});

    EXPECT_EQ(log->count("error", "Failed to set lastMapLocation"), 2);
    EXPECT_EQ(defaults->string(DefaultsKeys::lastMapLocation().keyPath), before);
    EXPECT_EQ(model->lastMapLocation(), kept);
}

// Every distance is in kilometres, which lets the sorting test compare the raw values without
// converting them.
core::Server server(std::int64_t id, std::int64_t load, double distance) {
    core::Server s;
    s.id = id;
    s.load = load;
    s.distance = core::Length(distance, core::LengthUnit::kilometer);
    return s;
}

TEST(ServerSortPredicate, OrdersByLoadThenDistanceWithNaNLast) {
    const double nan = std::nan("");
    // Each pair is asked both ways, and servers that tie have to give false twice, as std::sort
    // requires. A plain less-than would break this with NaN: NaN would tie with both 3 and 4
    // although 3 sorts before 4. Placing NaN after every number, and level with another NaN, keeps
    // the ordering consistent.
    const struct {
        const char* name;
        core::Server a, b;
        bool aFirst, bFirst;
    } cases[] = {
        {"lower load wins over shorter distance", server(1, 10, 5), server(2, 5, 10), false, true},
        {"equal load, shorter distance", server(1, 5, 3), server(2, 5, 4), true, false},
        {"equal servers", server(1, 5, 3), server(2, 5, 3), false, false},
        {"a distance that is not a number goes last", server(1, 5, nan), server(2, 5, 9000), false, true},
        {"two distances that are not numbers", server(1, 5, nan), server(2, 5, nan), false, false},
        {"load decides before NaN", server(1, 4, nan), server(2, 5, 1), true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(serverSortPredicate(c.a, c.b), c.aFirst);
        EXPECT_EQ(serverSortPredicate(c.b, c.a), c.bFirst);
    }
}

// Runs under the sanitizers in the test build: an ordering std::sort cannot
// use reads past the array.
TEST(ServerSortPredicate, SortsSixThousandServersWithTiesAndNaNDistances) {
    std::vector<core::Server> servers;
    std::uint32_t seed = 12345;
    // A linear congruential generator with a fixed seed. Unsigned arithmetic wraps at 32 bits, so
    // every run sorts the same servers.
    const auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
    for (std::int64_t id = 0; id < 6000; ++id) {
        const auto load = static_cast<std::int64_t>(next() % 8);
        const auto pick = next() % 10;
        // Loads run from 0 to 7. About one server in ten gets NaN, and the others get 0, 250.5,
        // 501 or 751.5 km; a pick of 6, for example, gives 6 % 4 = 2 and so 501. With so few
        // values, ties in both load and distance are common.
        const double distance = pick == 0 ? std::nan("") : static_cast<double>(pick % 4) * 250.5;
        servers.push_back(server(id, load, distance));
    }

    std::sort(servers.begin(), servers.end(), serverSortPredicate);

    ASSERT_EQ(servers.size(), 6000u);
    // The ids run from 0 to 5999 and the size is already checked, so if each flag is set, no
    // server was lost or doubled. at() throws on an id outside that range.
    std::vector<bool> seen(6000, false);
    for (const auto& s : servers) seen.at(static_cast<std::size_t>(s.id)) = true;
    EXPECT_TRUE(std::ranges::all_of(seen, [](bool b) { return b; })) << "every server once";
    for (std::size_t i = 1; i < servers.size(); ++i) {
        const auto& previous = servers[i - 1];
        const auto& current = servers[i];
        ASSERT_LE(previous.load, current.load) << "at " << i;
        // Distance counts just between servers of equal load, so it may fall again where the load
        // rises.
        if (previous.load != current.load) continue;
        const bool previousNaN = std::isnan(previous.distance.value);
        const bool currentNaN = std::isnan(current.distance.value);
        // Within one load, a NaN may be followed only by another NaN. Two NaN neighbours tie and
        // need no further check.
        ASSERT_FALSE(previousNaN && !currentNaN) << "a number after NaN at " << i;
        if (!previousNaN && !currentNaN) {
            ASSERT_LE(previous.distance.value, current.distance.value) << "at " << i;
        }
    }
}

}  // namespace
}  // namespace zelk::app
