/*
 * Checks how a ServerPicker chooses a server, both from the service's recommendations and locally
 * from a list of candidates. The asynchronous pick sends a request and waits at most 3 s on the
 * test clock; whichever ends first completes it, once, with a server and statistics. If the
 * service gives nothing usable, the server comes from the candidates through the local scoring,
 * which the synchronous overload uses directly. Tests hold and release answers to fix the order of
 * reply, timeout and replacement, then drain the main queue before reading the recorded outcomes.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ZelkAppCore/servers/ServerPicker.h"
#include "ZelkAppCore/servers/tests/ServerServiceFixture.h"
#include "ZelkReachability/Reachability.h"
#include "tests/fixtures/ServerListGenerator.h"
#include "tests/support/TestSupport.h"

using namespace zelk::core;
using namespace zelk::core::testing;
using namespace std::chrono_literals;
using nlohmann::json;
using zelk::platform::RunLoop;
namespace routes = zelk::tests::servers;

namespace {

[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new PinnedServiceEnvironment);

const ServerPicker::PenaltyScores kPenalties{0.7, 0.5, 0.3, 7.0, -0.15, 7.0, 0.5, 1.0};

struct Outcome {
    std::optional<Server> server;
    ServerPickerStats stats;
};

// The defaults are equal in load, country, place and age, so a test that changes one argument
// compares servers by that term alone.
Server candidate(std::int64_t id, std::int64_t load = 10, std::string code = "DE", double lat = 50.1, double lng = 8.68,
                 int year = 2024) {
    Server server;
    server.id = id;
    server.load = load;
    server.countryCode = std::move(code);
    server.location = {lat, lng};
    server.creationDate = std::chrono::sys_days(std::chrono::year(year) / 1 / 1);
    return server;
}

/// Entries of the generated list with the ids given.
json entries(const std::vector<std::int64_t>& ids) {
    const auto list = zelk::testing::serverList(ids.size());
    auto result = json::array();
    for (std::size_t i = 0; i < ids.size(); ++i) {
        auto entry = list[i];
        entry["id"] = ids[i];
        result.push_back(entry);
    }
    return result;
}

class ServerPickerTest : public ServerServiceFixture {
protected:
    void SetUp() override {
        ServerServiceFixture::SetUp();
        // The callback captures this fixture. TearDown() releases the picker before the vector it
        // writes to goes away.
        picker =
            ServerPicker::make(3.0, kPenalties, db, api, [this](ServerPickerStrategy s) { strategies.push_back(s); });
    }

    void TearDown() override {
        picker.reset();
        ServerServiceFixture::TearDown();
    }

    void requireNetwork() {
        if (!zelk::reachability::Reachability::isConnectedToNetwork()) GTEST_SKIP() << "this host has no default route";
    }

    // The completion keeps a reference to the vector, which must therefore outlive the pick.
    // Appending instead of overwriting lets a test notice a second completion.
    ServerPicker::Completion recordInto(std::vector<Outcome>& into) {
        return [&into](std::optional<Server> server, ServerPickerStats stats) { into.push_back({server, stats}); };
    }

    std::vector<Server> candidates{candidate(1), candidate(2)};
    std::vector<ServerPickerStrategy> strategies;
    std::vector<Outcome> outcomes;
    ServerPicker::Ptr picker;
};

}  // namespace

TEST_F(ServerPickerTest, EachAnswerEndsThePickOnceWithItsStrategy) {
    requireNetwork();
    // The ids of the two default candidates. A server from this set means that the pick fell back
    // to the local choice.
    const std::set<std::int64_t> local{1, 2};
    using S = ServerPickerStrategy;
    struct Case {
        const char* name;
        zelk::tests::Route route;
        S strategy;
        std::optional<std::int64_t> count;
        bool timed;
        std::set<std::int64_t> servers;
    };
    auto failed = routes::recommendations(json{{"errors", {{"code", 400}, {"message", "no"}}}});
    failed.status = 400;
    auto withoutLocation = entries({9100});
    withoutLocation[0]["locations"] = json::array();
    // An empty or null answer still counts as an answer: its count is 0 and its duration is
    // recorded. A refused request or an entry that cannot be used leaves both unset. In each of
    // these cases a local candidate is returned, so the pick never ends without a server.
    const std::vector<Case> cases{
        {"three entries",
         routes::recommendations(entries({9001, 9002, 9003})),
         S::recommended,
         3,
         true,
         {9001, 9002, 9003}},
        {"empty list", routes::recommendations(json::array()), S::empty, 0, true, local},
        {"null", routes::recommendations(nullptr), S::empty, 0, true, local},
        {"failed", failed, S::error, std::nullopt, false, local},
        {"entry without location", routes::recommendations(withoutLocation), S::error, std::nullopt, false, local},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service().setRoutes({c.route});
        service().clearLog();
        outcomes.clear();
        strategies.clear();
        picker->pickServer(candidates, {ServerRecommendationFilter::countryId(81)}, recordInto(outcomes));
        ASSERT_TRUE(waitFor([&] { return !outcomes.empty(); }));
        clock->advance(3s);  // the wait ends after the answer: nothing more happens
        RunLoop::drain();
        // A second entry would mean that the timeout also completed a pick the answer had already
        // ended.
        ASSERT_EQ(outcomes.size(), 1u);
        const auto& [server, stats] = outcomes.front();
        EXPECT_EQ(stats.usedStrategy, c.strategy);
        EXPECT_EQ(stats.serverCountFromAPI, c.count);
        EXPECT_EQ(stats.apiResponseDuration.has_value(), c.timed);
        ASSERT_TRUE(server);
        EXPECT_TRUE(c.servers.count(server->id)) << server->id;
        EXPECT_EQ(strategies, std::vector{c.strategy});
        // The filter name is percent-encoded in the query: %5B and %5D are the square brackets.
        EXPECT_NE(service().requests().front().query.find("filters%5Bcountry_id%5D=81"), std::string::npos);
        if (c.strategy == S::recommended) {
            EXPECT_TRUE(db->findServer(server->id)) << "an unknown server is stored";
        }
    }

    picker->setCurrentStrategy(S::direct);
    // A strategy set from outside is reported through the same callback as those the picker sets
    // itself.
    EXPECT_EQ(strategies.back(), S::direct);
}

TEST_F(ServerPickerTest, AnAnswerAfterTheWaitIsDropped) {
    requireNetwork();
    const auto hold = holdName();
    service().setRoutes({routes::recommendations(entries({9001}), hold)});
    picker->pickServer(candidates, {}, recordInto(outcomes));
    ASSERT_TRUE(service().waitForRequests(1));
    // Exactly the length of the wait given to make() in SetUp(), so the drain below runs the
    // timeout while the answer is still held.
    clock->advance(3s);
    RunLoop::drain();
    ASSERT_EQ(outcomes.size(), 1u);
    // With no answer in time there is neither a count nor a duration, yet the pick still returns a
    // local candidate.
    EXPECT_EQ(outcomes[0].stats, (ServerPickerStats{ServerPickerStrategy::timeout, std::nullopt, std::nullopt}));
    ASSERT_TRUE(outcomes[0].server);

    routes::release(service(), hold);
    // Waiting until the late answer has been delivered gives the checks below their meaning.
    // Without it they could pass simply because nothing had arrived yet.
    ASSERT_TRUE(waitFor([&] { return api->delivered == 1; }));
    RunLoop::drain();
    EXPECT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(strategies, std::vector{ServerPickerStrategy::timeout});
    // Dropping the answer includes its side effect: the unknown server is not stored either.
    EXPECT_FALSE(db->findServer(std::int64_t{9001}));
}

TEST_F(ServerPickerTest, AReplacedPickNeverCompletesAndItsAnswerDoesNotEndTheNewOne) {
    requireNetwork();
    const auto first = holdName(), second = holdName();
    auto firstRoute = routes::recommendations(entries({9001}), first);
    // The first route serves one request only, so the second pick gets 9002 and the two answers
    // can be told apart.
    firstRoute.times = 1;
    service().setRoutes({firstRoute, routes::recommendations(entries({9002}), second)});

    // A vector of its own for the first pick, so a completion of the replaced pick cannot be
    // mistaken for one of the new pick.
    std::vector<Outcome> replaced;
    picker->pickServer(candidates, {}, recordInto(replaced));
    ASSERT_TRUE(service().waitForRequests(1));
    picker->pickServer(candidates, {}, recordInto(outcomes));
    ASSERT_TRUE(service().waitForRequests(2));
    // The first request, cancelled, still reports while the second pick waits.
    ASSERT_TRUE(waitFor([&] { return api->delivered == 1; }));
    RunLoop::drain();
    // The report of the first request must not end the second pick, whose own answer is still
    // held.
    EXPECT_TRUE(outcomes.empty());

    routes::release(service(), second);
    routes::release(service(), first);
    ASSERT_TRUE(waitFor([&] { return !outcomes.empty(); }));
    clock->advance(3s);
    RunLoop::drain();
    EXPECT_TRUE(replaced.empty());
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].stats.usedStrategy, ServerPickerStrategy::recommended);
    EXPECT_EQ(outcomes[0].server->id, 9002);
}

TEST_F(ServerPickerTest, LocalPickNeverChoosesTheTwoWorstOfTwelve) {
    ZelkUser user(std::vector<UserService>{});
    user.id = 5;
    user.countryCode = "de";
    db->saveUser(user);
    struct Case {
        const char* name;
        Server best;
        Server worst;
        // Cases that name no penalties use the shared set; only the NaN case brings its own.
        ServerPicker::PenaltyScores penalties = kPenalties;
        int picks = 300;  // each pick reads the stored user: the full count once, fewer for the other terms
    };
    auto nanPenalties = kPenalties;
    nanPenalties.distanceWeight = 0;
    nanPenalties.distanceExponent = -1;  // 0 × pow(0, -1): the nearest servers score NaN
    // In the NaN case the distance to the default place is scaled to 0 for the nearest servers,
    // and pow(0, -1) is infinite; zero times infinity is NaN. Such a score has to rank as the
    // worst, so here the nearer servers are the ones never chosen.
    const std::vector<Case> cases{
        {"load 89 against 90", candidate(0, 89), candidate(0, 90), kPenalties, 2000},
        {"in the user's country", candidate(0, 10, "DE"), candidate(0, 10, "us")},
        {"newer", candidate(0, 10, "DE", 50.1, 8.68, 2024), candidate(0, 10, "DE", 50.1, 8.68, 2015)},
        // No stored position: measured from the default place in Kentucky.
        {"nearer", candidate(0, 10, "DE", 37.6, -84.5), candidate(0, 10, "DE", 35.68, 139.69)},
        {"NaN score", candidate(0, 10, "DE", 35.68, 139.69), candidate(0, 10, "DE", 37.6, -84.5), nanPenalties},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        picker->penaltyScores = c.penalties;
        std::vector<Server> servers;
        // Ids 1 to 10 share the better values, 11 and 12 the worse ones, so the id of a pick shows
        // its group.
        for (std::int64_t id = 1; id <= 12; ++id) {
            servers.push_back(id <= 10 ? c.best : c.worst);
            servers.back().id = id;
        }
        // With 300 picks each good server is expected about 30 times and must come up more than 5
        // times. With 2000 picks it is about 200 against 33.
        std::map<std::int64_t, int> chosen;
        for (int i = 0; i < c.picks; ++i) ++chosen[picker->pickServer(servers)->id];
        EXPECT_EQ(chosen.count(11) + chosen.count(12), 0u);
        // Each of the ten about a tenth of the time; the bound lies about 5 standard deviations below.
        for (std::int64_t id = 1; id <= 10; ++id) EXPECT_GT(chosen[id], c.picks / 60) << id;
    }

    // With no candidates there is nothing to return.
    EXPECT_FALSE(picker->pickServer(std::vector<Server>{}));
    // Leaving out the worst servers never empties the choice: a single candidate is returned
    // despite its load of 95 and its foreign country.
    EXPECT_EQ(picker->pickServer({candidate(42, 95, "us")})->id, 42);
}

TEST_F(ServerPickerTest, LocalPickFollowsEachChangeOfTheStoredUsersCountry) {
    // Ten servers in Germany (ids 1 to 10) and ten in the United States (11 to 20): the
    // country penalty outweighs the random share, so every pick lies in the user's country.
    std::vector<Server> servers;
    for (std::int64_t id = 1; id <= 20; ++id) servers.push_back(candidate(id, 10, id <= 10 ? "DE" : "us"));
    // True only if all 20 picks fall within the id range, so one pick in the wrong country fails
    // the check.
    auto picksIn = [&](std::int64_t first, std::int64_t last) {
        for (int i = 0; i < 20; ++i) {
            const auto id = picker->pickServer(servers)->id;
            if (id < first || id > last) return false;
        }
        return true;
    };
    ZelkUser user(std::vector<UserService>{});
    user.id = 5;
    // Upper and lower case differ between the stored user and the servers, here and after each
    // change, so the countries match only if case is ignored.
    user.countryCode = "de";
    db->saveUser(user);
    EXPECT_TRUE(picksIn(1, 10));

    // Each change is seen by the very next pick, with no turn of the main queue in between.
    db->updateUserCountryCode("US");
    EXPECT_TRUE(picksIn(11, 20)) << "country code changed";
    // The join makes sure the change is stored before the next pick.
    std::thread([&] { db->updateUserCountryCode("de"); }).join();
    EXPECT_TRUE(picksIn(1, 10)) << "changed on another thread";
    // Covers a change of the whole user record, with a new id as well as a new country.
    db->removeUser();
    user.id = 6;
    user.countryCode = "us";
    db->saveUser(user);
    EXPECT_TRUE(picksIn(11, 20)) << "another user";
}

TEST_F(ServerPickerTest, TheDemoCataloguesRecommendationsLieInTheTargetAskedFor) {
    requireNetwork();
    const zelk::testsupport::TemporaryDirectory folder("zelk-catalogue");
    // Splits the id into the last two numbers, so 300 gives 1 and 44. Ids below 65536 each get a
    // different result.
    const auto stationOf = [](std::size_t id) {
        return "192.0." + std::to_string(id / 256) + "." + std::to_string(id % 256);
    };
    const auto catalogue = zelk::testing::realisticCatalogue(stationOf);
    // A catalogue worth browsing: hundreds of servers in more than 50 countries, every
    // kind of category, each server at its address, no id twice.
    std::set<std::string> countries, groups;
    std::set<std::int64_t> ids;
    // Keeps the full entry for each id, so the fields of a picked server can be checked against
    // the filters later.
    std::map<std::int64_t, json> byId;
    for (const auto& entry : catalogue) {
        countries.insert(entry["locations"][0]["country"]["code"].get<std::string>());
        for (const auto& group : entry["groups"]) groups.insert(group["title"].get<std::string>());
        EXPECT_EQ(entry["station"], stationOf(entry["id"].get<std::size_t>()));
        ids.insert(entry["id"].get<std::int64_t>());
        byId[entry["id"].get<std::int64_t>()] = entry;
    }
    EXPECT_GE(catalogue.size(), 400u);
    EXPECT_EQ(ids.size(), catalogue.size());
    EXPECT_GE(countries.size(), 50u);
    for (const char* title : {"Standard VPN servers", "P2P", "Double VPN", "Onion Over VPN", "Dedicated IP",
                              "Obfuscated Servers", "Europe", "The Americas", "Asia Pacific"}) {
        EXPECT_TRUE(groups.count(title)) << title;
    }
    EXPECT_EQ(zelk::testing::realisticCatalogue(stationOf), catalogue) << "not the same for the same seed";

    // The service answers from the same catalogue the test holds in memory, so its choice can be
    // compared entry by entry.
    service().setRoutes({routes::recommendationsFrom(folder.write("catalogue.json", catalogue.dump()))});
    const auto hasGroup = [](const json& entry, int id) {
        for (const auto& group : entry["groups"]) {
            if (group["id"] == id) return true;
        }
        return false;
    };
    struct Case {
        const char* name;
        std::vector<ServerRecommendationFilter> filters;
        std::function<bool(const json&)> fits;
    };
    // Each case pairs the filters sent with a test on the raw entry. The last one needs both
    // conditions at once, so an answer that honours only one of its two filters can fail.
    const std::vector<Case> cases{
        {"Germany",
         {ServerRecommendationFilter::countryId(81)},
         [](const json& e) { return e["locations"][0]["country"]["code"] == "DE"; }},
        {"Munich",
         {ServerRecommendationFilter::cityId(8103)},
         [](const json& e) { return e["locations"][0]["country"]["city"]["name"] == "Munich"; }},
        {"Double VPN", {ServerRecommendationFilter::categoryId(1)}, [&](const json& e) { return hasGroup(e, 1); }},
        {"P2P in France",
         {ServerRecommendationFilter::categoryId(15), ServerRecommendationFilter::countryId(74)},
         [&](const json& e) { return hasGroup(e, 15) && e["locations"][0]["country"]["code"] == "FR"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Several picks for each case, since one fitting server could be chance.
        for (int pick = 0; pick < 3; ++pick) {
            outcomes.clear();
            picker->pickServer(candidates, c.filters, recordInto(outcomes));
            ASSERT_TRUE(waitFor([&] { return !outcomes.empty(); }));
            ASSERT_TRUE(outcomes.front().server);
            // Checked before the entry itself: a fallback to the local candidates would say
            // nothing about the recommendations.
            EXPECT_EQ(outcomes.front().stats.usedStrategy, ServerPickerStrategy::recommended);
            const auto id = outcomes.front().server->id;
            // The lookup must come first, because operator[] on the map would insert a null entry
            // for an unknown id.
            ASSERT_TRUE(byId.count(id)) << id;
            EXPECT_TRUE(c.fits(byId[id])) << byId[id].dump();
        }
    }
}
