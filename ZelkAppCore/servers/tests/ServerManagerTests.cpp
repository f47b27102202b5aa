/*
 * Runs a ServerManager against scripted service routes and a clock moved by hand, and checks what
 * it downloads, stores, dates and announces. A typical test stores a list, sets the routes and the
 * ages of both dates, triggers a check or an update, and lets settle() carry the work through the
 * serial queue to the main queue. It then reads four results: the service's request log, the
 * stored rows, the two update dates and the recorder's counters. That order matters, because the
 * notifications arrive only once the main queue is drained. Several tests loop over cases with one
 * manager, so each case resets the log, the dates or the counter baseline it compares with.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "ZelkAppCore/servers/ServerManager.h"
#include "ZelkAppCore/servers/tests/ServerServiceFixture.h"
#include "tests/fixtures/ServerListGenerator.h"
#include "tests/support/JSONBoundsCases.h"
#include "tests/support/TestSupport.h"

using namespace zelk::core;
using namespace zelk::core::testing;
using namespace std::chrono_literals;
using zelk::platform::DispatchQueue;
using zelk::platform::RunLoop;
using zelk::platform::UserDefaults;
using AppState = AppStateManagerConstants::AppState;
using nlohmann::json;
namespace routes = zelk::tests::servers;

namespace {

// The variable exists only for its initializer, which registers the environment before the tests
// run. GoogleTest takes ownership of the pointer, so nothing here deletes it.
[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new PinnedServiceEnvironment);

// Counts the notifications of both kinds. The counters are atomic because one test reads them on
// the manager's serial queue, while the callbacks are expected on the main thread.
struct Recorder final : ServersUpdatable {
    void serverListUpdated() override {
        // Once set, the flag stays set, so a single check at the end of a test covers every call
        // before it.
        offMain = offMain || !DispatchQueue::isMainThread();
        ++lists;
    }
    void locationsUpdated() override {
        offMain = offMain || !DispatchQueue::isMainThread();
        ++locations;
    }
    std::atomic<int> lists{0};
    std::atomic<int> locations{0};
    std::atomic<bool> offMain{false};
};

// Overrides only one of the two callbacks, so it stands for a listener that relies on the base's
// own locationsUpdated().
struct ListOnly final : ServersUpdatable {
    void serverListUpdated() override { ++lists; }
    std::atomic<int> lists{0};
};

/// Gives every request of the executor a deadline of its own once the handler has adapted it.
class Deadline final : public zelk::platform::RequestAdapter {
public:
    Deadline(zelk::platform::RequestAdapter::Ptr handler, double seconds)
        : handler_(std::move(handler)), seconds_(seconds) {}
    zelk::platform::URLRequest adapt(zelk::platform::URLRequest request) override {
        // The wrapped handler goes first. In the other order it could replace the deadline set
        // here.
        request = handler_->adapt(std::move(request));
        request.deadlineInterval = seconds_;
        return request;
    }

private:
    zelk::platform::RequestAdapter::Ptr handler_;
    double seconds_;
};

// The value none never appears in a result of downloads(). The tables use it for a check that
// should download nothing.
enum class Download { none, list, loads };

class ServerManagerTest : public ServerServiceFixture {
protected:
    void SetUp() override {
        // The base goes first because the manager is built from its api, db and logger.
        ServerServiceFixture::SetUp();
        // The two numbers are the ages in seconds after which the list and the loads count as
        // outdated: 7200 for the list, 300 for the loads.
        manager = ServerManager::make(api, db, appState, {7200.0, 300.0}, logger, times);
        manager->register_(recorder);
    }

    void TearDown() override {
        // The manager is let go before the base takes down the objects it was built with.
        manager.reset();
        ServerServiceFixture::TearDown();
    }

    /// Runs a check queued by the timer, waits for the updates to end and for their
    /// store writes and notifications to be done.
    void settle(std::chrono::seconds limit = std::chrono::seconds(30)) {
        // Without this first drain a check still waiting on the main queue would not have begun.
        // Both progress flags would then be false and the wait below would end at once.
        RunLoop::drain();
        // A failed assertion leaves only this helper, not the test that called it. The limit is
        // raised by tests whose downloads are large or are repeated.
        ASSERT_TRUE(
            waitFor([&] { return !manager->serverUpdateInProgress() && !manager->loadUpdateInProgress(); }, limit));
        // The empty block runs after everything queued earlier on the serial queue, so the writes
        // are done when sync returns. Only then does the drain find the notifications those writes
        // queued for the main thread.
        manager->serialQueue->sync([] {});
        RunLoop::drain();
    }

    /// Stores a list through the manager and waits for it.
    void store(const json& list) {
        // Blocking here is possible because the completion runs on the serial queue and not on the
        // thread that waits. The drain afterwards delivers the notifications, so a counter read
        // after store() is a stable baseline.
        std::promise<void> done;
        manager->replaceServers(decoded(list), [&] { done.set_value(); });
        done.get_future().wait();
        RunLoop::drain();
    }

    /// The downloads the service was asked for since the log was cleared.
    std::vector<Download> downloads() const {
        // List and loads downloads share one path and differ in the query: only the list asks for
        // locations. The count request has a path of its own and is not part of this log.
        std::vector<Download> result;
        for (const auto& request : service().requests("/v1/servers")) {
            result.push_back(request.query.find("locations") != std::string::npos ? Download::list : Download::loads);
        }
        return result;
    }

    std::size_t storedServers() const { return count(ServerItem::className); }

    // Computed from the clock at the moment of the call. The tests compare ago(n) before and after
    // an update, which works because the clock moves only when a test advances it.
    ServerUpdateTimeProviding::Date ago(int seconds) const { return clock->date() - std::chrono::seconds(seconds); }

    // An empty optional stands for a date that was never stored, as on a first run.
    void setDates(std::optional<ServerUpdateTimeProviding::Date> list,
                  std::optional<ServerUpdateTimeProviding::Date> loads) {
        times->setLastServerListUpdate(list);
        times->setLastServerLoadsUpdate(loads);
    }

    // The entry is taken by value, so the list it came from keeps its own id.
    static json withID(json entry, std::int64_t id) {
        entry["id"] = id;
        return entry;
    }

    // The test keeps its own pointers to the state and the dates it hands to the manager, so it
    // can change them between checks and read back what an update wrote.
    std::shared_ptr<TestAppState> appState = std::make_shared<TestAppState>();
    std::shared_ptr<ServerUpdateTimeProvider> times = std::make_shared<ServerUpdateTimeProvider>();
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    ServerManager::Ptr manager;
};

}  // namespace

TEST_F(ServerManagerTest, FirstRunDownloadsTheListThenTheTimerFollowsTheAges) {
    const auto list = zelk::testing::serverList(60);
    service().setRoutes({routes::count(60), routes::list(list), routes::loads(routes::loadsOf(list))});

    manager->scheduleServerUpdates();
    settle();
    const auto first = service().requests();
    // One request for the count and one for the list. No loads request follows, since a stored
    // list sets the loads date as well.
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].path, "/v1/servers/count");
    // The limit is the number the count request returned, so the whole list comes in one answer.
    // The missing id filter shows that the request is not narrowed to single servers.
    EXPECT_NE(first[1].query.find("&limit=60"), std::string::npos) << first[1].query;
    EXPECT_EQ(first[1].query.find("filters%5Bservers.id%5D"), std::string::npos) << first[1].query;
    EXPECT_EQ(storedServers(), 60u);
    EXPECT_GT(count(CountryItem::className), 0u);
    EXPECT_TRUE(db->findServer(std::int64_t{60}));
    EXPECT_EQ(times->lastServerListUpdate(), clock->date());
    EXPECT_EQ(times->lastServerLoadsUpdate(), clock->date());
    EXPECT_EQ(recorder->lists, 1);
    EXPECT_EQ(recorder->locations, 1);

    clock->advance(180s);  // loads 180 s old: nothing to do
    settle();
    EXPECT_EQ(service().requests().size(), 2u);

    clock->advance(180s);  // loads 360 s old
    settle();
    // The log was not cleared, so it begins with the list of the first run. After 360 s the loads
    // are past their 300 s, while the list is far from its 7200 s.
    EXPECT_EQ(downloads(), (std::vector{Download::list, Download::loads}));
    EXPECT_EQ(recorder->lists, 2);
    // New loads announce a changed list but no changed locations, so this counter stays at one.
    EXPECT_EQ(recorder->locations, 1);
    EXPECT_FALSE(recorder->offMain);
}

TEST_F(ServerManagerTest, ACheckStartsWhatIsOlderThanItsAge) {
    const auto list = zelk::testing::serverList(8);
    service().setRoutes({routes::count(8), routes::list(list), routes::loads(routes::loadsOf(list))});
    struct Case {
        std::optional<int> listAge;
        int loadsAge;
        Download expected;
    };
    // The limits are exclusive: 7200 and 300 are still fresh, 7201 and 301 are not. With both
    // outdated, as in the first row, only the list is downloaded, since it brings the loads too. A
    // missing list date counts as outdated even when the loads are 0 s old.
    const std::vector<Case> cases{
        {7201, 301, Download::list},   {7200, 301, Download::loads},      {7200, 300, Download::none},
        {10, 100000, Download::loads}, {std::nullopt, 0, Download::list},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.listAge.value_or(-1)) + " " + std::to_string(c.loadsAge));
        service().clearLog();
        // Both dates are set for each case, because the case before may have moved them to the
        // current time.
        setDates(c.listAge ? std::optional(ago(*c.listAge)) : std::nullopt, ago(c.loadsAge));
        manager->checkForUpdates();
        settle();
        const auto made = downloads();
        EXPECT_EQ(made.empty() ? Download::none : made.front(), c.expected);
        EXPECT_LE(made.size(), 1u);
        // Either download sets the loads date; a list download sets both.
        EXPECT_EQ(times->lastServerLoadsUpdate(), c.expected == Download::none ? ago(c.loadsAge) : clock->date());
    }

    // Removing the stored dates makes the next check download the list.
    UserDefaults::standard()->removeObject("lastServerDownloadTimeKey");
    UserDefaults::standard()->removeObject("lastLoadUpdateTime");
    service().clearLog();
    manager->checkForUpdates();
    settle();
    // Both dates are gone, yet one download is enough: the list covers the loads as well.
    EXPECT_EQ(downloads(), std::vector{Download::list});
    EXPECT_EQ(UserDefaults::standard()->date("lastServerDownloadTimeKey"), clock->date());
    // A newly made provider reads the same date, so the value lives in the user defaults and not
    // in the instance.
    EXPECT_EQ(ServerUpdateTimeProvider().lastServerListUpdate(), clock->date());
}

// Holds one update at its first request, runs a check while that update is open, and expects no
// second download. The four cases pair each kind of running update with each kind of outdated
// date.
TEST_F(ServerManagerTest, ARunningUpdateKeepsEveryCheckFromStartingAnother) {
    const auto list = zelk::testing::serverList(8);
    const struct {
        Download running;
        Download outdated;
    } cases[] = {{Download::list, Download::loads},
                 {Download::loads, Download::list},
                 {Download::list, Download::list},
                 {Download::loads, Download::loads}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.running == Download::list ? "list" : "load") + " update running, " +
                     (c.outdated == Download::list ? "list" : "loads") + " outdated");
        const auto hold = holdName();
        auto heldCount = routes::count(8);
        // Only the first count request is held. A second update started by mistake would get the
        // plain count route, go on to its download and show up in the log.
        heldCount.times = 1;
        heldCount.extra = {{"hold", hold}};
        service().setRoutes({heldCount, routes::count(8), routes::list(list), routes::loads(routes::loadsOf(list))});
        service().clearLog();
        // Only the date under test is made old. The update itself is started by a direct call,
        // which does not look at the ages: a list update runs here even with a list 0 s old.
        if (c.outdated == Download::list) {
            setDates(ago(7201), ago(0));
        } else {
            setDates(ago(0), ago(301));
        }
        if (c.running == Download::list) {
            manager->updateServers();
        } else {
            manager->updateServersLoad();
        }
        // The check must come while the update is open. Waiting for the held request makes sure of
        // that.
        ASSERT_TRUE(service().waitForRequests(1));
        manager->checkForUpdates();
        // Exactly one of the two flags is set, and it belongs to the update that was started.
        EXPECT_EQ(manager->serverUpdateInProgress(), c.running == Download::list);
        EXPECT_EQ(manager->loadUpdateInProgress(), c.running == Download::loads);
        routes::release(service(), hold);
        settle();
        EXPECT_EQ(downloads(), std::vector{c.running});
    }
}

TEST_F(ServerManagerTest, TheServerInUseStaysStoredWhileConnectedOrConnecting) {
    const auto list = zelk::testing::serverList(20);
    // A copy of a listed server under an id the list of 20 does not hold, so it can reach the
    // store only through the single request.
    const auto entry1234 = withID(list[0], 1234);
    struct Case {
        const char* name;
        AppState::Case state;
        std::int64_t intended;
        std::optional<json> single;  // none: the single request fails
        bool asksForIt;
        std::size_t stored;  // 3: the old list stayed
    };
    // The state and the intended id decide whether the single request is made. Connected or
    // connecting to an unlisted server asks for it, and the result is 20 + 1 = 21 rows. An empty
    // or failed answer drops the whole new list and leaves the 3 old rows. When disconnected, or
    // when the server is in the list, as 7 is, the 20 are stored as they came.
    const std::vector<Case> cases{
        {"connected, found", AppState::Case::connected, 1234, json::array({entry1234}), true, 21},
        {"connecting, empty answer", AppState::Case::connecting, 1234, json::array(), true, 3},
        {"connected, failed", AppState::Case::connected, 1234, std::nullopt, true, 3},
        {"disconnected", AppState::Case::disconnected, 1234, json::array({entry1234}), false, 20},
        {"connected, listed", AppState::Case::connected, 7, json::array({entry1234}), false, 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starting each case from three rows makes the outcomes distinguishable: 3 means kept, 20
        // replaced, 21 replaced with the server in use added.
        store(zelk::testing::serverList(3));
        // A case without a single answer gets status 404; the empty object is only a filler body.
        service().setRoutes({routes::count(20), routes::list(list),
                             routes::single(c.intended, c.single.value_or(json::object()), c.single ? 200 : 404)});
        service().clearLog();
        appState->set(c.state, c.intended);
        setDates(ago(7201), ago(301));
        manager->checkForUpdates();
        settle();
        // One request on this path is the list itself, so anything above one includes the request
        // for the server in use.
        EXPECT_EQ(service().requests("/v1/servers").size() > 1, c.asksForIt);
        EXPECT_EQ(storedServers(), c.stored);
        EXPECT_EQ(db->findServer(std::int64_t{1234}).has_value(), c.stored == 21);
        // The dates move only with a stored list; a dropped one is downloaded again at the next check.
        const bool dropped = c.stored == 3;
        EXPECT_EQ(times->lastServerListUpdate(), dropped ? ago(7201) : clock->date());
        EXPECT_EQ(times->lastServerLoadsUpdate(), dropped ? ago(301) : clock->date());
        // The second check shows what the dates lead to. After a stored list both are current and
        // nothing is asked for. After a dropped one the list is still 7201 s old, so it is
        // downloaded again.
        service().clearLog();
        manager->checkForUpdates();
        settle();
        EXPECT_EQ(!downloads().empty(), dropped);
    }
}

TEST_F(ServerManagerTest, LoadsKeepTheServerInUseWhileConnected) {
    auto list = zelk::testing::serverList(5);
    // The sixth row is the server in use. The loads answer below covers only the first five, so an
    // update would lose it unless it is asked for separately.
    list.push_back(withID(list[0], 1234));
    struct Case {
        const char* name;
        AppState::Case state;
        bool answered;  // false: the single request fails
        std::size_t stored;
        bool dated;
    };
    // While connected, the missing server is fetched and all 6 rows stay. When disconnected, the
    // row is dropped and 5 remain. If the single request fails, the whole update is given up: 6
    // rows, the old date and no notification.
    const std::vector<Case> cases{
        {"connected", AppState::Case::connected, true, 6, true},
        {"disconnected", AppState::Case::disconnected, true, 5, true},
        {"connected, single request fails", AppState::Case::connected, false, 6, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store(list);
        // Taken after store(), which itself raises the counter.
        const int told = recorder->lists;
        auto loads = routes::loadsOf(zelk::testing::serverList(5));
        service().setRoutes({routes::count(5), routes::loads(loads),
                             routes::single(1234, json::array({withID(list[1], 1234)}), c.answered ? 200 : 404)});
        appState->set(c.state, 1234);
        setDates(ago(0), ago(301));
        // Started directly, so the outcome does not depend on which date a check would look at
        // first.
        manager->updateServersLoad();
        settle();
        EXPECT_EQ(db->findServer(std::int64_t{1234}).has_value(), c.stored == 6);
        EXPECT_EQ(storedServers(), c.stored);
        EXPECT_EQ(recorder->lists, c.dated ? told + 1 : told);
        EXPECT_EQ(times->lastServerLoadsUpdate(), c.dated ? clock->date() : ago(301));
    }
}

TEST_F(ServerManagerTest, EmptyOrMalformedAnswersChangeNothing) {
    const auto list = zelk::testing::serverList(8);
    struct Case {
        const char* name;
        std::vector<zelk::tests::Route> routes;
        bool listUpdate;
    };
    // The first four cases break the count or the list, the last two the loads. The nested braces
    // build an array holding one object, such as [{"id": 1}], which is valid JSON but lacks
    // required fields.
    const std::vector<Case> cases{
        {"count 0", {routes::count(0), routes::list(list)}, true},
        {"count as text", {routes::count("8"), routes::list(list)}, true},
        {"empty list", {routes::count(8), routes::list(json::array())}, true},
        {"list entry without fields", {routes::count(8), routes::list(json::array({{{"id", 1}}}))}, true},
        {"empty loads", {routes::count(8), routes::loads(json::array())}, false},
        {"load without id", {routes::count(8), routes::loads(json::array({{{"load", 3}}}))}, false},
    };
    // Stored once for all cases: since none may change anything, the 8 rows and the counter
    // baseline must last through the whole loop.
    store(list);
    const int told = recorder->lists;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service().setRoutes(c.routes);
        // For the loads cases the list has to be fresh, otherwise the check would choose the list
        // and never reach the loads answer.
        const auto listDate = c.listUpdate ? ago(7201) : ago(0);
        setDates(listDate, ago(301));
        manager->checkForUpdates();
        settle();
        EXPECT_EQ(storedServers(), 8u);
        EXPECT_EQ(times->lastServerListUpdate(), listDate);
        EXPECT_EQ(times->lastServerLoadsUpdate(), ago(301));
        EXPECT_EQ(recorder->lists, told);
    }
}

TEST_F(ServerManagerTest, AListBeyondTheJSONBoundsChangesNothing) {
    const auto list = zelk::testing::serverList(8);
    store(list);
    // The texts can be as large as the response bound, so the service sends them from a file that
    // is rewritten for each case.
    const auto body = root.path() / "list.json";
    for (const auto& c : zelk::testsupport::jsonBoundsCases(list.dump(), zelk::platform::maxJSONResponseBytes)) {
        SCOPED_TRACE(c.name);
        zelk::testsupport::writeFile(body, c.text);
        service().setRoutes({routes::count(8), routes::listFile(body)});
        // Read anew for each case, because an accepted list raises the counter.
        const int told = recorder->lists;
        setDates(ago(7201), ago(0));
        manager->checkForUpdates();
        // A list at the size bound is tens of MB to download and read (twice: the answer, then the
        // decoder's copy): minutes under the sanitizers on a loaded machine.
        settle(std::chrono::seconds(200));
        // A refused list is not asked for again within the same update.
        EXPECT_EQ(service().requests("/v1/servers").size(), 1u);
        service().clearLog();
        // Eight rows are expected whether the list is taken or refused, so only the date and the
        // counter below tell the two apart.
        EXPECT_EQ(storedServers(), 8u);
        EXPECT_EQ(times->lastServerListUpdate(), c.accepted ? clock->date() : ago(7201));
        EXPECT_EQ(recorder->lists, c.accepted ? told + 1 : told);
    }
}

TEST_F(ServerManagerTest, AListPastItsBoundOrDeadlineKeepsTheStoredOne) {
    const auto list = zelk::testing::serverList(8);
    store(list);
    // Fills in what makes a route match the list request, so the cases state only how the answer
    // misbehaves.
    const auto listRoute = [](zelk::tests::Route route) {
        route.method = "GET";
        route.path = "/v1/servers";
        route.extra = routes::listQuery();
        return route;
    };
    // An endless body and a declared length one byte over the bound are given up after one
    // attempt. The trickled body runs into its 2 s deadline instead, and is tried once plus
    // maximumRepeats times.
    const struct {
        const char* name;
        zelk::tests::Route route;
        std::optional<double> deadline;
        std::size_t attempts;
    } cases[] = {
        {"endless", listRoute({.endless = true}), std::nullopt, 1},
        {"declared too long",
         listRoute({.endless = true,
                    .headers = {{"Content-Length", std::to_string(zelk::platform::maxJSONResponseBytes + 1)}}}),
         std::nullopt, 1},
        // A timed-out answer is sent again, as often as the retrier allows and no more.
        {"trickled", listRoute({.trickle = 0.2}), 2.0, 1 + URLRequestHandler::maximumRepeats},
    };
    const int told = recorder->lists;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set for every case, so a deadline from one case cannot carry over to the next.
        api->sessionManager()->setAdapter(c.deadline ? std::make_shared<Deadline>(handler, *c.deadline)
                                                     : zelk::platform::RequestAdapter::Ptr(handler));
        service().setRoutes({routes::count(8), c.route});
        service().clearLog();
        setDates(ago(7201), ago(0));
        manager->checkForUpdates();
        // The trickled case spends its deadline on each attempt, so it needs more time than the
        // default limit allows for.
        settle(std::chrono::seconds(120));
        EXPECT_EQ(service().requests("/v1/servers").size(), c.attempts);
        EXPECT_EQ(storedServers(), 8u);
        EXPECT_EQ(times->lastServerListUpdate(), ago(7201));
        EXPECT_EQ(recorder->lists, told);
    }
}

TEST_F(ServerManagerTest, DelegatesAreToldOnTheMainQueueAfterTheWrite) {
    auto listOnly = std::make_shared<ListOnly>();
    manager->register_(listOnly);
    // SetUp() registered the recorder already. Registrations are not merged, so each event now
    // reaches it twice.
    manager->register_(recorder);  // twice now

    std::promise<std::pair<bool, int>> completed;
    manager->replaceServers(decoded(zelk::testing::serverList(4)), [&] {
        // On the serial queue, after the write, with both notifications queued but not yet run.
        completed.set_value({manager->serialQueue->isCurrent(), recorder->lists + recorder->locations});
    });
    // The main thread blocks here and cannot run the queued notifications, which is why the
    // completion sees both counters at 0. The rows are already stored at this point; the calls
    // come only with the drain.
    const auto [onSerialQueue, toldBefore] = completed.get_future().get();
    EXPECT_TRUE(onSerialQueue);
    EXPECT_EQ(toldBefore, 0);
    EXPECT_EQ(storedServers(), 4u);
    RunLoop::drain();
    EXPECT_EQ(recorder->lists, 2);
    EXPECT_EQ(recorder->locations, 2);
    EXPECT_EQ(listOnly->lists, 1);
    EXPECT_FALSE(recorder->offMain);

    // After 2 calls for the first list, the one remaining registration adds 1 for the next, which
    // gives 3.
    manager->deregister(recorder);  // removes one of its two registrations
    // A listener that was never registered is ignored, and the other registrations stay.
    manager->deregister(std::make_shared<Recorder>());
    store(zelk::testing::serverList(5));
    EXPECT_EQ(recorder->lists, 3);
    EXPECT_EQ(listOnly->lists, 2);
}

TEST_F(ServerManagerTest, AListTheStoreRefusesLeavesTheLocationsAsTheyWere) {
    store(zelk::testing::serverList(4));
    const auto countries = count(CountryItem::className);
    const auto cities = count(CityItem::className);
    // A new country and city on a server whose only technology makes the store refuse it. Had the
    // locations been written separately from the servers, they would show up in the counts below.
    Entry unoffered;
    unoffered.code = "JP";
    unoffered.countryName = "Japan";
    unoffered.cityName = "Osaka";
    unoffered.technologies = {"not_offered"};

    std::promise<void> done;
    // The completion is called for a refused list too. If it were not, the wait below would never
    // end.
    manager->replaceServers({unoffered.decodable()}, [&] { done.set_value(); });
    done.get_future().wait();
    EXPECT_EQ(storedServers(), 4u);
    EXPECT_EQ(count(CountryItem::className), countries);
    EXPECT_EQ(count(CityItem::className), cities);
    EXPECT_FALSE(db->country("jp"));
    EXPECT_TRUE(logged("Replace servers error: "));
}
