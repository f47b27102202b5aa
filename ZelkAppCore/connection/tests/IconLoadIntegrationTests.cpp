/*
 * Runs the icon loading code end to end against a fake web service on this machine, from one
 * size-capped download up to stored shortcuts being given their icons. The fake service is one
 * shared object, so its routes and request log carry over between tests unless cleared, and the
 * host mapping is put in the environment before a fixture builds its session. Work finishes
 * asynchronously: the download and loader tests poll a flag and then drain their serial queue,
 * while the manager tests run the main queue until a condition holds. Routes with a hold keep a
 * response back until the test releases it, which lets a test change the state at a known point of
 * a load.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ZelkAppCore/connection/IconLoadManager.h"
#include "ZelkAppCore/connection/IconLoader.h"
#include "ZelkAppCore/connection/Preset.h"
#include "ZelkAppCore/connection/Shortcut.h"
#include "ZelkAppCore/connection/SizeLimitedDataRequest.h"
#include "ZelkAppCore/database/DatabaseIconManager.h"
#include "ZelkAppCore/database/tests/StoreFixture.h"
#include "platform/dispatch/Clock.h"
#include "tests/service/FakeService.h"
#include "tests/support/MainQueue.h"
#include "tests/support/TestSupport.h"

namespace zelk::core::testing {
namespace {

using platform::DispatchQueue;
using platform::HTTPError;
using platform::Result;
using platform::URL;
using platform::URLErrorCode;
using tests::FakeService;
using tests::Route;
using testsupport::eventually;
using testsupport::runMainQueueUntil;
using AppState = AppStateManagerConstants::AppState;
using LimitPolicy = SizeLimitedDataRequest::LimitPolicy;

constexpr std::size_t kMiB = 1048576;

// Each byte depends only on its index, so a shorter pattern is a prefix of a longer one. The cycle
// of 251 does not divide a power of two, so blocks of such a size that were swapped or repeated
// would show: byte 250 is 250, byte 251 is 0 and byte 256 is 5.
Data pattern(std::size_t size) {
    Data bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i % 251);
    return bytes;
}
Data bytesOf(std::string_view text) { return Data(text.begin(), text.end()); }
// The result is dereferenced unchecked, so the text must be a well-formed absolute URL.
URL url(const std::string& text) { return *URL::makeAbsolute(text); }

/// The websites of these tests: plain HTTP on ports 80 and 8080, HTTPS on 443
/// and 8443, all served by the fake service. Other hosts are looked up for real.
void serveWebsites() {
    auto& fake = FakeService::shared();
    fake.exportEnvironment();
    std::string connectTo;
    for (const char* host : {"site.zelk.test", "other.zelk.test", "cdn.zelk.test"}) {
        for (int port : {80, 8080}) {
            connectTo +=
                std::string(host) + ":" + std::to_string(port) + ":127.0.0.1:" + std::to_string(fake.httpPort()) + ",";
        }
        for (int port : {443, 8443}) {
            connectTo +=
                std::string(host) + ":" + std::to_string(port) + ":127.0.0.1:" + std::to_string(fake.port()) + ",";
        }
    }
    ::setenv("ZELK_HTTP_CONNECT_TO", connectTo.c_str(), 1);
    fake.clearRoutes();
    fake.clearLog();
}

// Base fixture of the tests that need no database. The mapping is set once per suite, which gtest
// does before it constructs the first fixture object, and so before the session members of derived
// fixtures exist.
class IconLoadTest : public ::testing::Test {
protected:
    static FakeService& service() { return FakeService::shared(); }

    static void SetUpTestSuite() { serveWebsites(); }

    // The service outlives each test, so leftovers would answer requests of the next test or spoil
    // its request counts.
    void SetUp() override {
        service().clearRoutes();
        service().clearLog();
    }

    // Writes a file for a route to serve as its body and answers its path. A name used twice in
    // one test overwrites the earlier file. The checks are EXPECT because gtest's ASSERT macros
    // return without a value and do not compile in a function that returns one.
    std::filesystem::path bodyFile(const std::string& name, const Data& bytes) {
        const auto path = scratch_.path() / name;
        std::FILE* file = std::fopen(path.c_str(), "wb");
        EXPECT_TRUE(file);
        if (file) {
            EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
            std::fclose(file);
        }
        return path;
    }

    testsupport::TemporaryDirectory scratch_{"zelk-icon-test"};
};

// ---------------------------------------------------------------------------
// SizeLimitedDataRequest

class SizeLimitedDataRequestTest : public IconLoadTest {
protected:
    // What a download's callback leaves behind. The callback holds it by shared pointer, so it may
    // still arrive after the test has let go of its own copy. The result is written before the
    // atomic counter goes up, so whoever sees a count above zero can read the result.
    struct Outcome {
        std::optional<Result<SizeLimitedDataRequest::DataWithURL>> result;
        std::atomic<int> calls{0};
    };

    /// Starts a download whose callback fills `outcome`.
    SizeLimitedDataRequest::Ptr start(const std::string& target, std::size_t limit, LimitPolicy policy,
                                      const std::shared_ptr<Outcome>& outcome) {
        return SizeLimitedDataRequest::make(queue_, session_, url(target), limit, policy,
                                            [outcome](const auto& result) {
                                                outcome->result = result;
                                                ++outcome->calls;
                                            });
    }
    /// Waits for the callback and answers the result.
    Result<SizeLimitedDataRequest::DataWithURL> finish(const std::shared_ptr<Outcome>& outcome) {
        // The count is polled from the test's thread. The empty block then waits for everything
        // already on the serial queue, so a second callback lined up behind the first is counted
        // before the check for exactly one.
        EXPECT_TRUE(eventually([&] { return outcome->calls.load() > 0; }, std::chrono::seconds(30)));
        queue_->sync([] {});
        EXPECT_EQ(outcome->calls.load(), 1);
        return *outcome->result;
    }
    /// The bytes collected so far, read on the request's queue.
    std::size_t collected(const SizeLimitedDataRequest::Ptr& request) {
        // The buffer grows on the queue, so reading its size there keeps the read from racing with
        // an append.
        std::size_t size = 0;
        queue_->sync([&] { size = request->cumulativeData().size(); });
        return size;
    }

    DispatchQueue::Ptr queue_ = DispatchQueue::serial("size-limited-test");
    platform::Session::Ptr session_ = platform::Session::make(platform::SessionConfiguration::ephemeral());
};

TEST_F(SizeLimitedDataRequestTest, BodiesAroundTheLimit) {
    const Data exact = pattern(kMiB);
    const Data over = pattern(kMiB + 1);
    const Data huge = pattern(64 * kMiB);
    service().setRoutes({
        {.path = "/exact", .bodyFile = bodyFile("exact", exact)},
        {.path = "/over", .bodyFile = bodyFile("over", over)},
        {.path = "/huge", .bodyFile = bodyFile("huge", huge)},
        {.path = "/empty", .status = 404, .body = ""},
        {.path = "/moved", .status = 301, .headers = {{"Location", "/exact"}}},
    });
    // The expected result of cutting the longer body: pattern(kMiB + 1) starts with the very bytes
    // of pattern(kMiB), so a copy of the exact body serves.
    const Data firstMiB(exact.begin(), exact.end());
    // Walks both policies over the boundary. A body of exactly 1048576 bytes passes under either;
    // one byte more is cut to 1048576 under truncate and fails under cancel. An empty 404 is a
    // success with no bytes, since the status is not judged here, and the redirected case must
    // report the address it ended at.
    const struct {
        const char* path;
        LimitPolicy policy;
        std::optional<Data> expected;  // none: dataLengthExceedsMaximum
        const char* finalPath;
    } cases[] = {
        {"/exact", LimitPolicy::truncate, exact, "/exact"},
        {"/exact", LimitPolicy::cancel, exact, "/exact"},
        {"/over", LimitPolicy::truncate, firstMiB, "/over"},
        {"/over", LimitPolicy::cancel, std::nullopt, nullptr},
        // Declared longer than any request takes: refused before its body under either policy.
        {"/huge", LimitPolicy::truncate, std::nullopt, nullptr},
        {"/huge", LimitPolicy::cancel, std::nullopt, nullptr},
        {"/empty", LimitPolicy::cancel, Data{}, "/empty"},
        {"/moved", LimitPolicy::cancel, exact, "/exact"},
    };
    for (const auto& [path, policy, expected, finalPath] : cases) {
        SCOPED_TRACE(std::string(path) + (policy == LimitPolicy::cancel ? " cancel" : " truncate"));
        auto outcome = std::make_shared<Outcome>();
        // The request stays in a local until its callback has come, because a download whose owner
        // lets go of it is not called back.
        const auto request = start(service().url(path), kMiB, policy, outcome);
        const auto result = finish(outcome);
        if (!expected) {
            ASSERT_TRUE(result.isFailure());
            EXPECT_TRUE(result.error().isURLError(URLErrorCode::dataLengthExceedsMaximum)) << result.error().what();
            // Failing cases have no final path, so the checks below, which would use it, must be
            // skipped.
            continue;
        }
        ASSERT_TRUE(result.isSuccess()) << result.error().what();
        EXPECT_TRUE(result.value().data == *expected) << result.value().data.size() << " bytes";
        ASSERT_TRUE(result.value().url);
        EXPECT_EQ(result.value().url->absoluteString(), service().url(finalPath));
        EXPECT_FALSE(request->request()) << "no transfer is kept after the end";
    }
}

TEST_F(SizeLimitedDataRequestTest, OwnerCancelAndDroppedOwner) {
    // The service sends 10 of 1000 bytes and then stalls. With a limit of 100 the download can
    // neither complete nor be cut, so it stays in flight for as long as the test needs.
    service().setRoutes({{.path = "/stall", .stallAfter = 10, .bytes = std::vector<std::uint8_t>(1000, 'x')}});

    // Cancelled by its owner after 10 bytes of a 100-byte limit.
    auto outcome = std::make_shared<Outcome>();
    const auto request = start(service().url("/stall"), 100, LimitPolicy::truncate, outcome);
    // Waiting for the 10 bytes proves that the transfer is under way, so the cancel hits a running
    // download and not one that has yet to start.
    ASSERT_TRUE(eventually([&] { return collected(request) == 10; }));
    // Cancels the underlying transfer, not the wrapper. The wrapper still owes its callback and
    // passes the cancellation on as the error.
    request->request()->cancel();
    const auto result = finish(outcome);
    ASSERT_TRUE(result.isFailure());
    EXPECT_TRUE(result.error().isCancelled()) << result.error().what();

    // Dropped by its owner: never called back.
    auto dropped = std::make_shared<Outcome>();
    auto orphan = start(service().url("/stall"), 100, LimitPolicy::truncate, dropped);
    ASSERT_TRUE(eventually([&] { return collected(orphan) == 10; }));
    // Taken before the owner goes away, as the wrapper is the way to reach the transfer. It is
    // needed afterwards to see the transfer end.
    const auto transfer = orphan->request();
    // Drops the last reference the test holds, which must end the stalled transfer without calling
    // the callback.
    orphan.reset();
    // Handlers on one queue run in order: once this one has run, the dropped object's has too.
    std::atomic<bool> ended{false};
    transfer->responseData(queue_, [&](const auto& response) {
        EXPECT_TRUE(response.result.isFailure());
        ended = true;
    });
    ASSERT_TRUE(eventually([&] { return ended.load(); }));
    EXPECT_EQ(dropped->calls.load(), 0);
}

// ---------------------------------------------------------------------------
// IconLoader

/// Lets requests through while `allow` holds; records what it was asked.
class ScriptedValidator final : public RequestValidating {
public:
    // The URL is recorded before the decision, so a refused request appears in the list too. With
    // refuseAfter at 1 the first call sees a size of 1 and passes; the second sees 2 and is
    // refused. Left unset, nothing is refused.
    std::optional<platform::URLRequest> validate(const platform::URLRequest& request) override {
        std::lock_guard lock(mutex);
        asked.push_back(request.url);
        if (refuseAfter && asked.size() > *refuseAfter) return std::nullopt;
        return request;
    }
    std::mutex mutex;
    std::vector<std::string> asked;
    std::optional<std::size_t> refuseAfter;
};

class IconLoaderTest : public IconLoadTest {
protected:
    // Runs one whole load and blocks until it ends. A new loader is made each time with the
    // validator_ of that moment, so a test can swap the validator between loads.
    Result<Data> load(const std::string& pageURL) {
        auto loader = IconLoader::make(kMiB, kMiB, 48, queue_, session_, validator_);
        std::optional<Result<Data>> result;
        std::atomic<bool> done{false};
        // The load is started on the loader's own queue. The block captures locals by reference,
        // which holds because the function waits for the callback before it returns.
        queue_->async([&] {
            loader->loadIcon(url(pageURL), [&](const Result<Data>& value) {
                result = value;
                done = true;
            });
        });
        EXPECT_TRUE(eventually([&] { return done.load(); }, std::chrono::seconds(30)));
        // The flag is set inside the callback, so the queue may still be leaving it. Draining the
        // queue lets that block finish before the locals it refers to are destroyed.
        queue_->sync([] {});
        return *result;
    }
    // The port is left out, so a request to port 8443 of a host reads the same as one to 443.
    // Tests that care about the port look at the host header or at the validator's list.
    std::vector<std::string> requested() {
        std::vector<std::string> list;
        for (const auto& request : service().requests()) {
            list.push_back(request.scheme + "://" + request.host + request.path);
        }
        return list;
    }

    DispatchQueue::Ptr queue_ = DispatchQueue::serial("icon-loader-test");
    platform::Session::Ptr session_ = platform::Session::make(platform::SessionConfiguration::ephemeral());
    std::shared_ptr<ScriptedValidator> validator_ = std::make_shared<ScriptedValidator>();
};

TEST_F(IconLoaderTest, RootPageOfTheSiteWithItsPortThenTheChosenIcon) {
    service().setRoutes({
        {.path = "/",
         .host = "site.zelk.test",
         .body = R"(<html><head><link rel="icon" href="img/i.png" sizes="64x64"></head></html>)"},
        {.path = "/img/i.png", .host = "site.zelk.test", .body = "PNG"},
    });
    const auto result = load("http://site.zelk.test:8080/some/path?q=1#frag");
    ASSERT_TRUE(result.isSuccess()) << result.error().what();
    EXPECT_EQ(result.value(), bytesOf("PNG"));
    const auto requests = service().requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/");
    EXPECT_EQ(requests[0].query, "");
    EXPECT_EQ(requests[0].header("host"), "site.zelk.test:8080");
    EXPECT_EQ(requests[1].header("host"), "site.zelk.test:8080");
    EXPECT_EQ(requests[1].scheme, "http");
    // The validator must be asked about both the page and the icon, in that order and with the
    // full address.
    EXPECT_EQ(validator_->asked,
              (std::vector<std::string>{"http://site.zelk.test:8080/", "http://site.zelk.test:8080/img/i.png"}));
}

TEST_F(IconLoaderTest, RelativeHrefResolvesAgainstThePageAfterRedirects) {
    service().setRoutes({
        {.path = "/",
         .host = "site.zelk.test",
         .status = 302,
         .headers = {{"Location", "https://other.zelk.test:8443/deep/page/"}}},
        {.path = "/deep/page/", .host = "other.zelk.test", .body = R"(<link rel="shortcut icon" href="icon.ico">)"},
        {.path = "/deep/page/icon.ico", .host = "other.zelk.test", .body = "ICO"},
    });
    const auto result = load("https://site.zelk.test/shortcut");
    ASSERT_TRUE(result.isSuccess()) << result.error().what();
    EXPECT_EQ(result.value(), bytesOf("ICO"));
    EXPECT_EQ(requested(), (std::vector<std::string>{"https://site.zelk.test/", "https://other.zelk.test/deep/page/",
                                                     "https://other.zelk.test/deep/page/icon.ico"}));
}

TEST_F(IconLoaderTest, IconsOfOtherSchemesReadNothing) {
    const std::string secret = "secret icon bytes";
    // The file really exists and is readable, so a failure comes from its scheme and not from a
    // missing file.
    const auto local = bodyFile("local.png", bytesOf(secret));
    for (const std::string& href :
         {"file://" + local.string(), std::string("file:///etc/passwd"), std::string("ftp://127.0.0.1/icon.png"),
          std::string("data:image/png;base64,AAAA")}) {
        SCOPED_TRACE(href);
        // Cleared on each round so that the count of one below stands for this href's page alone.
        service().clearLog();
        service().setRoutes({{.path = "/",
                              .host = "site.zelk.test",
                              .body = "<head><link rel=\"icon\" href=\"" + href + "\"></head>"}});
        const auto result = load("https://site.zelk.test/");
        ASSERT_TRUE(result.isFailure());
        EXPECT_TRUE(result.error().isURLError(URLErrorCode::unsupportedURL)) << result.error().what();
        EXPECT_EQ(service().requests().size(), 1u);
    }

    // A redirect of the icon to a local file is not followed.
    service().clearLog();
    service().setRoutes({
        {.path = "/", .host = "site.zelk.test", .body = R"(<link rel="icon" href="/go">)"},
        {.path = "/go",
         .host = "site.zelk.test",
         .status = 302,
         .headers = {{"Location", "file://" + local.string()}},
         .body = "moved"},
    });
    const auto redirected = load("https://site.zelk.test/");
    ASSERT_TRUE(redirected.isFailure());
    EXPECT_TRUE(redirected.error().isURLError(URLErrorCode::unsupportedURL)) << redirected.error().what();
}

TEST_F(IconLoaderTest, RefusalsAndFailuresEndTheLoad) {
    service().setRoutes({
        {.path = "/", .host = "site.zelk.test", .body = R"(<link rel="icon" href="/i.png">)"},
        {.path = "/i.png", .host = "site.zelk.test", .bodyFile = bodyFile("big", pattern(kMiB + 1))},
    });
    // The icon is one byte over the limit. The load must fail and not hand out the first 1048576
    // bytes, since a cut image is not the icon.
    const auto tooBig = load("https://site.zelk.test/");
    ASSERT_TRUE(tooBig.isFailure());
    EXPECT_TRUE(tooBig.error().isURLError(URLErrorCode::dataLengthExceedsMaximum)) << tooBig.error().what();

    service().clearLog();
    // A fresh validator starts with an empty list. The old one has already recorded the page and
    // the icon of the load above, so a limit of 1 would refuse even the page.
    validator_ = std::make_shared<ScriptedValidator>();
    validator_->refuseAfter = 1;
    const auto refused = load("https://site.zelk.test/");
    ASSERT_TRUE(refused.isFailure());
    EXPECT_TRUE(refused.error().isCancelled());
    EXPECT_EQ(requested(), std::vector<std::string>{"https://site.zelk.test/"}) << "the icon is not asked for";

    // Page addresses that are not web addresses fail as bad URLs, unlike icon addresses, which
    // fail as unsupported. Neither adds to the request log, which the count at the end of the test
    // confirms.
    for (const char* page : {"file:///etc/passwd", "ftp://site.zelk.test/"}) {
        const auto bad = load(page);
        ASSERT_TRUE(bad.isFailure());
        EXPECT_TRUE(bad.error().isURLError(URLErrorCode::badURL)) << page;
    }
    // An empty weak pointer stands for a validator that has been destroyed.
    auto orphanLoader = IconLoader::make(kMiB, kMiB, 48, queue_, session_, std::weak_ptr<RequestValidating>());
    std::optional<Result<Data>> result;
    // The refusal has to arrive before the queued block ends, as the result is read right after
    // the sync without waiting.
    queue_->sync([&] { orphanLoader->loadIcon(url("https://site.zelk.test/"), [&](const auto& r) { result = r; }); });
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->error().isCancelled()) << "a validator that is gone refuses";
    // The one request is the page of the refused load; neither the bad addresses nor the loader
    // without a validator reached the service.
    EXPECT_EQ(service().requests().size(), 1u);
}

// ---------------------------------------------------------------------------
// IconLoadManager

/// The application state, changed by the test.
class ScriptedState final : public AppStateReading {
public:
    AppState appState() const override { return state.load(); }
    std::optional<Server> intendedServer() const override { return std::nullopt; }
    std::atomic<AppState::Case> state{AppState::Case::disconnected};
};

/// A client that hands out its queued URLs and records what it was told.
class RecordingClient final : public IconDataManaging {
public:
    // The journal is shared by the clients of a test to record the order between them. It is held
    // as a raw pointer, so it must outlive the client; null turns the journal off.
    RecordingClient(std::string clientName, std::vector<std::string>* journal)
        : name(std::move(clientName)), journal_(journal) {}
    // Counts and records the question even when there is nothing left to hand out, so a test can
    // see that a client was asked in vain.
    std::optional<URL> getNextIconLoadURL() override {
        ++asked;
        if (journal_) journal_->push_back(name + " asked");
        if (urls.empty()) return std::nullopt;
        auto next = urls.front();
        urls.pop_front();
        return url(next);
    }
    // Called for the loads of other clients as well, so the results can hold URLs that this client
    // never handed out. No value means a connectivity failure; empty bytes mean the load is
    // settled without an icon.
    void didLoadIcon(const URL& originalURL, const std::optional<Data>& iconData) override {
        results.emplace_back(originalURL.absoluteString(), iconData);
        if (journal_) journal_->push_back(name + " got " + originalURL.absoluteString());
    }
    std::string name;
    std::deque<std::string> urls;
    int asked = 0;
    std::vector<std::pair<std::string, std::optional<Data>>> results;

private:
    std::vector<std::string>* journal_;
};

class IconLoadManagerTest : public IconLoadTest {
protected:
    // The state is stored before the manager is told, because a load started by the notification
    // is validated against the stored state.
    void setState(AppState::Case state) {
        state_->state = state;
        manager_->appStateChange(state, std::nullopt);
    }
    std::shared_ptr<RecordingClient> client(const std::string& name, std::vector<std::string> urls) {
        auto made = std::make_shared<RecordingClient>(name, &journal_);
        made->urls.assign(urls.begin(), urls.end());
        return made;
    }
    // Runs the main queue until the client holds at least this many results, and answers false if
    // they do not come in time.
    static bool received(const std::shared_ptr<RecordingClient>& client, std::size_t count) {
        return runMainQueueUntil([&] { return client->results.size() >= count; });
    }

    std::shared_ptr<ScriptedState> state_ = std::make_shared<ScriptedState>();
    // Made from state_, which therefore has to be declared above it: members are initialized in
    // the order of their declaration.
    IconLoadManager::Ptr manager_ = IconLoadManager::make(state_);
    std::vector<std::string> journal_;
};

TEST_F(IconLoadManagerTest, NothingIsRequestedWhileNotConnected) {
    service().setRoutes({
        {.path = "/",
         .host = "site.zelk.test",
         .hold = "not-connected",
         .status = 302,
         .headers = {{"Location", "https://other.zelk.test/"}}},
        {.path = "/", .host = "other.zelk.test", .body = "<link rel=\"icon\" href=\"/i.png\">"},
    });
    auto first = client("first", {"https://site.zelk.test/a"});
    manager_->addWeakIconDataManager(first);
    // Even an explicit check must not ask a client for a URL while disconnected, since a URL
    // handed out is gone from the client's queue.
    manager_->checkNextLoad();
    EXPECT_EQ(first->asked, 0);
    for (auto state : {AppState::Case::connecting, AppState::Case::disconnecting, AppState::Case::snoozed}) {
        setState(state);
    }
    EXPECT_EQ(first->asked, 0);

    // A redirect that arrives once the state has left `connected` is not followed.
    setState(AppState::Case::connected);
    // The page request must have reached the service, where it is held, before the state changes.
    // Otherwise the page itself might be refused and not the redirect.
    ASSERT_TRUE(service().waitForRequests(1));
    state_->state = AppState::Case::disconnected;  // not told to the manager: only its validation sees it
    service().release("not-connected");
    ASSERT_TRUE(received(first, 1));
    EXPECT_EQ(first->results[0].second, std::nullopt) << "a refused request is a connectivity failure";
    EXPECT_EQ(service().requests().size(), 1u);
    EXPECT_TRUE(service().requests().front().host == "site.zelk.test");
}

TEST_F(IconLoadManagerTest, LoadsOneAtATimeForEveryClientInOrder) {
    service().setRoutes({
        {.path = "/", .host = "site.zelk.test", .body = "<link rel=\"icon\" href=\"/s.png\">"},
        {.path = "/s.png", .host = "site.zelk.test", .body = "S"},
        {.path = "/", .host = "other.zelk.test", .body = "<head></head>"},
        {.path = "/favicon.ico", .host = "other.zelk.test", .body = "O"},
        {.path = "/", .host = "cdn.zelk.test", .status = 500, .body = "error page"},
        {.path = "/favicon.ico", .host = "cdn.zelk.test", .status = 404, .body = "missing"},
    });
    auto first = client("first", {"https://site.zelk.test/x"});
    auto second = client("second", {"http://other.zelk.test/y", "https://cdn.zelk.test/"});
    auto released = client("released", {"https://missing.invalid/"});
    manager_->addWeakIconDataManager(first);
    manager_->addWeakIconDataManager(second);
    manager_->addWeakIconDataManager(released);
    // The manager's hold on a client is weak, so this destroys it. Its URL must never be loaded
    // and its name must not show up in the journal.
    released.reset();
    setState(AppState::Case::connected);
    setState(AppState::Case::connected);  // a second change starts no second load

    ASSERT_TRUE(received(first, 3));
    // The client added last is asked first, and the one before it only when that one has nothing.
    // Results go to both clients in the order they were added, whoever asked. After the third load
    // both are asked once more and have nothing. The wait ends with the third result of "first",
    // so the entries after it must come in the same run of the main queue.
    EXPECT_EQ(journal_, (std::vector<std::string>{
                            "second asked", "first got http://other.zelk.test/y", "second got http://other.zelk.test/y",
                            "second asked", "first got https://cdn.zelk.test/", "second got https://cdn.zelk.test/",
                            "second asked", "first asked", "first got https://site.zelk.test/x",
                            "second got https://site.zelk.test/x", "second asked", "first asked"}));
    EXPECT_EQ(first->results, second->results);
    EXPECT_EQ(first->results[0].second, bytesOf("O"));
    EXPECT_EQ(first->results[1].second, bytesOf("missing")) << "an error page is an icon like any other";
    EXPECT_EQ(first->results[2].second, bytesOf("S"));

    // One load at a time: each page before its icon, each icon before the next page.
    std::vector<std::string> order;
    for (const auto& request : service().requests()) order.push_back(request.host + request.path);
    // Pages without an icon link, the 500 error page among them, fall back to /favicon.ico, while
    // site.zelk.test names its own icon.
    EXPECT_EQ(order,
              (std::vector<std::string>{"other.zelk.test/", "other.zelk.test/favicon.ico", "cdn.zelk.test/",
                                        "cdn.zelk.test/favicon.ico", "site.zelk.test/", "site.zelk.test/s.png"}));
    for (const auto& request : service().requests()) {
        EXPECT_EQ(request.header("user-agent"), IconLoadManager::userAgent);
        EXPECT_FALSE(request.header("cookie"));
    }
}

TEST_F(IconLoadManagerTest, LeavingConnectedCancelsThePageAndTheNextConnectedLoadsIt) {
    service().setRoutes({
        {.path = "/", .host = "site.zelk.test", .times = 1, .hold = "leave", .body = "<head></head>"},
        {.path = "/", .host = "site.zelk.test", .body = "<head></head>"},
        {.path = "/favicon.ico", .host = "site.zelk.test", .body = "ICON"},
    });
    // Handed out twice, because the first load is cancelled and the client has to offer the URL
    // again.
    auto only = client("only", {"https://site.zelk.test/", "https://site.zelk.test/"});
    manager_->addWeakIconDataManager(only);
    setState(AppState::Case::connected);
    // The page is now held by the route that answers once, so leaving the connected state
    // interrupts a load in progress. The next request for the page finds the second route, which
    // has no hold.
    ASSERT_TRUE(service().waitForRequests(1));
    setState(AppState::Case::disconnecting);
    ASSERT_TRUE(received(only, 1));
    EXPECT_EQ(only->results[0].second, std::nullopt);
    // Frees the held response after the load has ended; the late answer must not produce another
    // result.
    service().release("leave");
    EXPECT_EQ(only->asked, 1) << "no load starts until the state is connected again";

    setState(AppState::Case::connected);
    ASSERT_TRUE(received(only, 2));
    EXPECT_EQ(only->results[1].second, bytesOf("ICON"));
}

TEST_F(IconLoadManagerTest, UnknownHostGivesEmptyBytesAndConnectivityFailuresWait) {
    // Time moves when the test advances it, so the wait after a failure can be checked to the step
    // without sleeping through it.
    platform::ScopedVirtualClock clock;
    service().setRoutes({
        {.path = "/", .host = "site.zelk.test", .times = 1, .hold = "offline-1", .body = "<head></head>"},
        {.path = "/", .host = "site.zelk.test", .times = 1, .hold = "offline-2", .body = "<head></head>"},
        {.path = "/", .host = "site.zelk.test", .body = "<head></head>"},
        {.path = "/favicon.ico", .host = "site.zelk.test", .body = "ICON"},
    });
    // The same URL again and again, as a client does while its icon is missing.
    auto only = client("only", {"https://missing.invalid/", "https://site.zelk.test/", "https://site.zelk.test/",
                                "https://site.zelk.test/"});
    manager_->addWeakIconDataManager(only);
    setState(AppState::Case::connected);
    // The .invalid domain is reserved and never resolves. This settles the load with empty bytes,
    // and the next one starts without a wait.
    ASSERT_TRUE(received(only, 1));
    EXPECT_EQ(only->results[0].second, Data{}) << "an unknown host is no connectivity failure";

    // The icon request is refused while the manager is still told `connected`: a connectivity failure.
    const auto failOnce = [&](const char* hold, std::size_t requests, std::size_t results) {
        ASSERT_TRUE(service().waitForRequests(requests));
        state_->state = AppState::Case::disconnected;
        service().release(hold);
        ASSERT_TRUE(received(only, results));
        EXPECT_EQ(only->results.back().second, std::nullopt);
        state_->state = AppState::Case::connected;
    };
    failOnce("offline-1", 1, 2);
    EXPECT_EQ(only->asked, 2) << "no new load at once";
    // Asking for a check must not cut the wait short.
    manager_->checkNextLoad();
    EXPECT_EQ(only->asked, 2);
    clock->advance(std::chrono::milliseconds(4900));
    // The condition is never true, so this simply gives the main queue time to run a timer that
    // fired too early. After 4900 ms nothing may start; 100 ms more makes 5000, and the load
    // begins.
    runMainQueueUntil([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_EQ(only->asked, 2);
    clock->advance(std::chrono::milliseconds(100));
    ASSERT_TRUE(runMainQueueUntil([&] { return only->asked == 3; }));

    // A change to `connected` checks at once.
    failOnce("offline-2", 2, 3);
    EXPECT_EQ(only->asked, 3);
    // The clock has not moved since the second failure, so the fourth question can come only from
    // the notification, and it must come before the call returns.
    setState(AppState::Case::connected);
    EXPECT_EQ(only->asked, 4);
    ASSERT_TRUE(received(only, 4));
    EXPECT_EQ(only->results[3].second, bytesOf("ICON"));
}

/// The manager with the database's icon client on a real store.
class DatabaseIconTest : public StoreFixture {
protected:
    static void SetUpTestSuite() { serveWebsites(); }

    static Shortcut web(const std::string& text, std::optional<Data> icon = std::nullopt) {
        return *Shortcut::init(std::nullopt, url(text), std::move(icon));
    }
    // Reads the shortcut anew from the store by its lowercased identifier, which must already be
    // stored as the lookup is dereferenced. No value means no icon has been saved yet, while empty
    // bytes are a saved answer.
    std::optional<Data> storedIcon(const Shortcut& shortcut) {
        return ShortcutItem(*store()->object(ShortcutItem::className, shortcut.uuid().lowercasedString())).icon();
    }
};

TEST_F(DatabaseIconTest, EveryStoredWebShortcutWithoutAnIconGetsOne) {
    auto& fake = FakeService::shared();
    fake.setRoutes({
        {.path = "/", .host = "site.zelk.test", .body = R"(<head><link rel="icon" href="/s.png"></head>)"},
        {.path = "/s.png", .host = "site.zelk.test", .body = "S"},
        {.path = "/", .host = "other.zelk.test", .body = "no head"},
        {.path = "/favicon.ico", .host = "other.zelk.test", .body = "O"},
    });
    const auto site = web("https://site.zelk.test/a?b#c");
    const auto other = web("http://other.zelk.test:8080/x");
    // Already has an icon of one byte, so it must be left alone: the byte is compared below, and
    // no request to cdn.zelk.test may appear in the log.
    const auto done = web("https://cdn.zelk.test/", Data{9});
    const auto unknown = web("https://missing.invalid/");
    std::vector<Shortcut> shortcuts{site, other, done, unknown};
    ASSERT_TRUE(db->write(
        Preset("p", Preset::Suggestion::custom, std::nullopt, "country:DE:-:-:-", false, std::move(shortcuts)), false));

    auto state = std::make_shared<ScriptedState>();
    const auto manager = IconLoadManager::make(state);
    const auto client = DatabaseIconManager::make(manager, db);
    EXPECT_TRUE(fake.requests().empty()) << "nothing before the state is connected";

    state->state = AppState::Case::connected;
    manager->appStateChange(AppState::Case::connected, std::nullopt);
    // This tests whether a value is present, not whether it has bytes, so the empty icon of the
    // unknown host counts as done.
    ASSERT_TRUE(runMainQueueUntil([&] { return storedIcon(site) && storedIcon(other) && storedIcon(unknown); }));
    EXPECT_EQ(storedIcon(site), bytesOf("S"));
    EXPECT_EQ(storedIcon(other), bytesOf("O"));
    EXPECT_EQ(storedIcon(unknown), Data{});
    EXPECT_EQ(storedIcon(done), Data{9});

    std::vector<std::string> order;
    for (const auto& request : fake.requests()) order.push_back(request.host + request.path);
    // Which shortcut comes first is left open, so both orders are accepted, but a page and its
    // icon must stay next to each other. The unknown host never reaches the service and is missing
    // from both lists.
    const std::vector<std::string> siteFirst{"site.zelk.test/", "site.zelk.test/s.png", "other.zelk.test/",
                                             "other.zelk.test/favicon.ico"};
    const std::vector<std::string> otherFirst{"other.zelk.test/", "other.zelk.test/favicon.ico", "site.zelk.test/",
                                              "site.zelk.test/s.png"};
    EXPECT_TRUE(order == siteFirst || order == otherFirst) << "one load at a time";
}

}  // namespace
}  // namespace zelk::core::testing
