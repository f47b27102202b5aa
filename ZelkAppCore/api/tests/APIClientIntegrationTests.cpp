/*
 * Exercises the API client, certificate pinning, the analytics hit sender and the domain lookup
 * against a fake service, whose scripted routes decide the answers and whose request log shows
 * what was really sent. A typical test sets routes, starts a request, runs the main queue until
 * the callback has fired, and then compares the result with the log and the token store. The fake
 * service, the domain suffix and the environment variables are shared by the whole process, so
 * tests reset or restore what they change. Callbacks often capture locals by reference, so a test
 * has to wait for its answer before it goes on.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "ZelkAppCore/api/CertificatePinning.h"
#include "ZelkAppCore/api/CoreBundle.h"
#include "ZelkAppCore/api/DomainRotation.h"
#include "ZelkAppCore/api/PembleApple.h"
#include "ZelkAppCore/api/QuorvexURLSessionPerformer.h"
#include "ZelkAppCore/api/URLRequestHandler.h"
#include "ZelkAppCore/api/ZelkAPI.h"
#include "ZelkAppCore/api/tests/PinnedServiceEnvironment.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/process/Process.h"
#include "tests/service/FakeService.h"
#include "tests/support/JSONBoundsCases.h"
#include "tests/support/MainQueue.h"
#include "tests/support/TestSupport.h"

using namespace zelk::core;
using namespace zelk::platform;
using zelk::core::testing::processDirectory;
using zelk::tests::FakeService;
using zelk::tests::Route;
namespace fs = std::filesystem;

namespace {

using zelk::testsupport::readBytes;
using zelk::testsupport::readFile;
using zelk::testsupport::runMainQueueUntil;
using zelk::testsupport::writeFile;

// The initialiser runs before main, which is what registers the environment ahead of the tests.
// Googletest takes ownership of the object, so nothing here deletes it, and the variable exists
// just to make the call happen.
[[maybe_unused]] auto* const environment =
    ::testing::AddGlobalTestEnvironment(new zelk::core::testing::PinnedServiceEnvironment);

// Holds the token pair in memory so that a test can seed it and read it back. The two accessors
// take the lock, while tests touch the data field directly, so such access belongs before a
// request starts or after its answer has arrived.
struct MemoryStore final : UserAuthDataStoring {
    std::optional<UserAuthData> userAuthData() const override {
        std::lock_guard guard(mutex);
        return data;
    }
    void setUserAuthData(const std::optional<UserAuthData>& newData) override {
        std::lock_guard guard(mutex);
        data = newData;
    }
    // Mutable so that the const getter can lock it.
    mutable std::mutex mutex;
    std::optional<UserAuthData> data;
};

// Records every notification in order, which lets a test count changes as well as compare them.
// The list has no lock, so it should be read once the answers are in.
struct Observer final : UserAuthDataObserverDelegate {
    void userAuthDataDidChange(const std::optional<UserAuthData>& userAuthData) override {
        seen.push_back(userAuthData);
    }
    std::vector<std::optional<UserAuthData>> seen;
};

/// Answers the listed domains in turn, repeating the last one.
struct SequenceProvider final : DomainProviding {
    // Needs at least one answer: for an empty list size() - 1 wraps round to a huge number and
    // domain() would index past the end.
    explicit SequenceProvider(std::vector<std::string> domains) : answers(std::move(domains)) {}
    std::string domain() override {
        std::lock_guard guard(mutex);
        // The index stops at the last entry while next keeps counting: with two answers, calls one
        // to four use entries 0, 1, 1, 1. The string is copied into the return value while the
        // lock is still held.
        const auto& answer = answers[std::min(next, answers.size() - 1)];
        ++next;
        return answer;
    }
    std::mutex mutex;
    std::vector<std::string> answers;
    std::size_t next = 0;
};

// A bare GET with no headers or parameters of its own, so any authorization header in the log was
// added by the client. The role defaults to the API domain; the download tests pass the cdn role
// instead.
struct PathRequest final : APIRequestConvertible {
    PathRequest(std::string path, DomainRotation role = DomainRotation::api) : path_(std::move(path)), role_(role) {}
    std::string path() const override { return path_; }
    HTTPMethod method() const override { return HTTPMethod::get; }
    std::optional<std::map<std::string, std::string>> headers() const override { return std::nullopt; }
    std::optional<Parameters> params() const override { return std::nullopt; }
    DomainRotation baseRotation() const override { return role_; }
    std::string path_;
    DomainRotation role_;
};

// The smallest decodable model. Decoding needs the key "name", so a valid JSON answer without it
// ends as cantDecodeJSON rather than as a success.
struct User {
    std::string name;
    static User decode(const Decoder& decoder) { return User{decoder.decode<std::string>("name")}; }
};

// Nested braces of key and value pairs become objects, so 3000 gives {"errors": {"code": 3000,
// "message": "refused"}}, with an object and not an array under "errors".
nlohmann::json errorBody(std::int64_t code) { return {{"errors", {{"code", code}, {"message", "refused"}}}}; }

// Builds a fresh chain for each test: the store feeds the provider, the provider feeds the request
// handler, and the API object sends through that handler. Tests keep hold of each link so that
// they can seed tokens, watch renewals and swap handlers.
class APIClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Comes first so that routes, log entries and domain state from an earlier test cannot
        // affect the objects built below.
        zelk::core::testing::resetServiceAndDomains();
        store = std::make_shared<MemoryStore>();
        // The starting pair that the tests compare against. A test that renews it sees new values
        // here, and a failed renewal must leave it as it is.
        store->data = UserAuthData{"old-token-0123456789", "renew-token-ABCDEFGHIJ", std::nullopt};
        provider = std::make_shared<UserAuthDataProvider>(store);
        handler = URLRequestHandler::make(provider);
        handler->setRetryDelay(0.02);
        api = ZelkAPI::make(handler);
        // Named after the running test, so two tests do not write into the same directory.
        scratch = processDirectory() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(scratch);
    }
    void TearDown() override {
        // The API object goes first, then the drain runs main queue work that is still pending
        // while the other members are alive. The domain state is reset after that, so late work
        // cannot disturb the next test's start.
        api.reset();
        RunLoop::drain();
        zelk::core::testing::resetDomains();
        fs::remove_all(scratch);
    }
    static FakeService& service() { return FakeService::shared(); }

    /// Sends `count` requests for the user at once and waits for all answers.
    std::vector<APIResult<User>> fetchUsers(int count) {
        // Each callback holds its own share of the vector, so an answer that comes after the wait
        // has timed out still writes to live memory.
        auto results = std::make_shared<std::vector<APIResult<User>>>();
        for (int i = 0; i < count; ++i) {
            api->request<User>(std::make_shared<PathRequest>("/v1/users/current"), nullptr,
                               [results](APIResult<User> result) { results->push_back(std::move(result)); });
        }
        // An EXPECT and not an ASSERT, because ASSERT returns without a value and this function
        // has one to return. After a timeout the vector may hold fewer than count results, so
        // callers that need the number check it.
        EXPECT_TRUE(runMainQueueUntil([&] { return results->size() == static_cast<std::size_t>(count); }));
        return *results;
    }

    std::shared_ptr<MemoryStore> store;
    UserAuthDataProvider::Ptr provider;
    URLRequestHandler::Ptr handler;
    ZelkAPI::Ptr api;
    fs::path scratch;
};

// Checks that requests refused together share one renewal. For three requests the log must show
// three refusals, one renewal and three repeats.
TEST_F(APIClientTest, ExpiredTokenIsRenewedOnceForConcurrentRequestsAndTheRequestsRepeatWithTheNewToken) {
    for (int count : {1, 3}) {
        SCOPED_TRACE(count);
        // The counts below are for one pass, so the log of the previous pass has to go.
        service().clearLog();
        // The first pass leaves the renewed pair in the store; without this the second would start
        // with the new token.
        store->data = UserAuthData{"old-token-0123456789", "renew-token-ABCDEFGHIJ", std::nullopt};
        // Routes are tried in order, and one with times set gives way once used up. The first
        // count requests therefore get the 401 and the later ones fall through to the answer with
        // the name.
        service().setRoutes({
            {.method = "GET", .path = "/v1/users/current", .times = count, .status = 401, .json = errorBody(3000)},
            {.method = "GET", .path = "/v1/users/current", .json = nlohmann::json{{"name", "Ann"}}},
            // Slow enough that every first attempt has failed before the renewal ends.
            {.method = "POST",
             .path = "/v1/users/tokens/renew",
             .delay = 1.0,
             .json = nlohmann::json{{"token", "new-token-9876543210"}, {"renew_token", "new-renew-token-XYZ"}}},
        });
        // A new observer for each pass, so the expected number of notifications stays at one.
        auto observer = std::make_shared<Observer>();
        provider->userAuthDataObserver().add(observer);

        const auto results = fetchUsers(count);
        for (const auto& result : results) {
            ASSERT_TRUE(result.isSuccess()) << result.error().what();
            EXPECT_EQ(result.value().name, "Ann");
        }
        const auto renewals = service().requests("/v1/users/tokens/renew");
        // One renewal serves all waiting requests. A second would send a renew token that the
        // first has already replaced.
        ASSERT_EQ(renewals.size(), 1u);
        const auto key = renewals[0].header("idempotency-key");
        ASSERT_TRUE(key);
        EXPECT_EQ(key->size(), 36u);
        // The old renew token in the body is the sole credential here: the expired access token
        // must not go along as an authorization header. The request spells the key renewToken,
        // while the answer uses renew_token.
        EXPECT_EQ(renewals[0].jsonBody(), (nlohmann::json{{"renewToken", "renew-token-ABCDEFGHIJ"}}));
        EXPECT_FALSE(renewals[0].header("authorization"));

        const auto users = service().requests("/v1/users/current");
        ASSERT_EQ(users.size(), static_cast<std::size_t>(2 * count));
        const auto oldHeader = authorizationHeaderField("old-token-0123456789").value;
        const auto newHeader = authorizationHeaderField("new-token-9876543210").value;
        // The log is in order of arrival, and the slow renewal keeps the two groups apart. With
        // three requests, entries 0 to 2 carry the old token and entries 3 to 5 the new one.
        for (int i = 0; i < count; ++i) EXPECT_EQ(users[i].header("authorization"), oldHeader);
        for (int i = count; i < 2 * count; ++i) EXPECT_EQ(users[i].header("authorization"), newHeader);

        ASSERT_TRUE(store->data);
        EXPECT_EQ(store->data->token, "new-token-9876543210");
        // A single change is announced however many requests were waiting, and the announced data
        // equals what was stored.
        ASSERT_EQ(observer->seen.size(), 1u);
        EXPECT_EQ(observer->seen[0], store->data);
        EXPECT_FALSE(handler->isRefreshing());
    }
    // Whatever reached the log files shows no whole token.
    RunLoop::drain();
    // Goes through everything below the cache directory, subdirectories included. If the directory
    // does not exist the iterator throws, which fails the test instead of passing it with nothing
    // searched.
    for (const auto& entry : fs::recursive_directory_iterator(processDirectory() / "cache")) {
        if (!entry.is_regular_file()) continue;
        const std::string text = readFile(entry.path());
        for (const char* secret :
             {"old-token-0123456789", "renew-token-ABCDEFGHIJ", "new-token-9876543210", "new-renew-token-XYZ"}) {
            EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << entry.path();
        }
    }
}

TEST_F(APIClientTest, OnlyARefusedRenewTokenCallsTheExpiredAuthorizationHandler) {
    // The code is the one in the renewal's 422 answer. 3000 also comes with the 401 that starts
    // the renewal, but as the reason for a failed renewal it must not log the user out.
    const struct {
        std::int64_t code;
        bool logsOut;
    } cases[] = {{100110, true}, {101202, true}, {3000, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        store->data = UserAuthData{"old-token-0123456789", "renew-token-ABCDEFGHIJ", std::nullopt};
        service().setRoutes({
            {.method = "GET", .path = "/v1/users/current", .status = 401, .json = errorBody(3000)},
            {.method = "POST", .path = "/v1/users/tokens/renew", .status = 422, .json = errorBody(c.code)},
        });
        int logouts = 0;
        // Replaces the handler of the previous pass, so each code is counted from zero.
        handler->setExpiredAuthorizationHandler([&logouts] { ++logouts; });
        const auto results = fetchUsers(1);
        ASSERT_FALSE(results[0].isSuccess());
        // The caller gets the error of its own request, the 401, and not the 422 of the renewal
        // made on its behalf.
        EXPECT_EQ(results[0].error(), ResponseError(ResponseError::Case::unauthorized, 401));
        EXPECT_EQ(logouts, c.logsOut ? 1 : 0);
        // A failed renewal leaves the stored pair alone even when the handler is called. The
        // handler here just counts, so dropping the tokens is left to whoever installs a real one.
        EXPECT_EQ(store->data->token, "old-token-0123456789");
        EXPECT_FALSE(handler->isRefreshing());
    }
}

// Covers a renewal that fails before any request can be sent. The waiting request must still get
// its answer, and the refreshing flag must not stay set, or later refusals would wait for a
// renewal that is not running.
TEST_F(APIClientTest, RenewalWithoutADomainEndsAndClearsItsState) {
    // The one-second delay opens a gap between the request's arrival and its 401, in which the
    // test changes the domain state.
    service().setRoutes(
        {{.method = "GET", .path = "/v1/users/current", .delay = 1.0, .status = 401, .json = errorBody(3000)}});
    std::optional<APIResult<User>> result;
    api->request<User>(std::make_shared<PathRequest>("/v1/users/current"), nullptr,
                       [&](APIResult<User> r) { result = r; });
    // Once the request is in the log it has already used the good domain, so the changes below
    // affect the renewal alone.
    ASSERT_TRUE(service().waitForRequests(1));
    // While the answer is on its way, the domain goes bad and no new one can be had.
    DomainSuffix::shared().setDomainProvider(std::make_shared<SequenceProvider>(std::vector<std::string>{"ERROR:4"}));
    // The provider is exchanged before the suffix is blocked, so a lookup made because of the
    // block cannot get a usable domain from the old provider.
    DomainSuffix::shared().setIsSuffixBlocked(true);
    ASSERT_TRUE(runMainQueueUntil([&] { return result.has_value(); }));
    EXPECT_EQ(result->error(), ResponseError(ResponseError::Case::unauthorized, 401));
    EXPECT_FALSE(handler->isRefreshing());
    EXPECT_TRUE(service().requests("/v1/users/tokens/renew").empty());
    EXPECT_EQ(store->data->token, "old-token-0123456789");
}

// A refusal of the token or logout endpoints must go straight to the caller, since a renewal there
// could start another renewal or revive a session that is ending.
TEST_F(APIClientTest, TokenAndLogoutRequestsAreNotRenewedFor) {
    // The prefix also covers the renewal path, so a renewal sent by mistake would get an answer
    // and show in the log.
    service().setRoutes({{.method = "GET", .pathPrefix = "/v1/users/", .status = 401, .json = errorBody(3000)}});
    for (const char* path : {"/v1/users/tokens", "/v1/users/oauth/logout"}) {
        std::optional<APIResult<User>> result;
        api->request<User>(std::make_shared<PathRequest>(path), nullptr, [&](APIResult<User> r) { result = r; });
        ASSERT_TRUE(runMainQueueUntil([&] { return result.has_value(); }));
        EXPECT_EQ(result->error(), ResponseError(ResponseError::Case::unauthorized, 401));
    }
    EXPECT_EQ(service().requests("/v1/users/tokens/renew").size(), 0u);
    // One request for each of the two paths: neither was repeated.
    EXPECT_EQ(service().requests().size(), 2u);
}

// Follows a server failure through the whole change of domain: the 500 blocks the current suffix,
// the provider is asked again, and the repeat goes to the domain it gives.
TEST_F(APIClientTest, ServerFailureBlocksTheDomainAndTheRepeatGoesToTheNextOne) {
    DomainSuffix::shared().setDomainProvider(std::make_shared<SequenceProvider>(std::vector<std::string>{
        std::string("URL:") + FakeService::testDomain, std::string("URL:") + FakeService::alternateTestDomain}));
    // Both routes share one path and differ by host, so the answer shows which domain the request
    // went to.
    service().setRoutes({
        {.method = "GET",
         .path = "/v1/servers",
         .host = FakeService::testDomain,
         .status = 500,
         .json = nlohmann::json::object()},
        {.method = "GET",
         .path = "/v1/servers",
         .host = FakeService::alternateTestDomain,
         .json = nlohmann::json{{"name", "list"}}},
    });
    // The lambda is called on the spot and returns a copy of the list. As in fetchUsers, the
    // callback shares ownership of the vector, so a late answer is harmless to the stack.
    const auto results = [&] {
        auto out = std::make_shared<std::vector<APIResult<User>>>();
        api->request<User>(std::make_shared<PathRequest>("/v1/servers"), nullptr,
                           [out](APIResult<User> r) { out->push_back(std::move(r)); });
        EXPECT_TRUE(runMainQueueUntil([&] { return !out->empty(); }));
        return *out;
    }();
    ASSERT_EQ(results.size(), 1u);
    ASSERT_TRUE(results[0].isSuccess()) << results[0].error().what();
    const auto log = service().requests("/v1/servers");
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].host, FakeService::testDomain);
    EXPECT_EQ(log[1].host, FakeService::alternateTestDomain);
    // The block ends with the change: the second domain is now current and is not blocked itself.
    EXPECT_EQ(DomainSuffix::shared().suffix(), FakeService::alternateTestDomain);
    EXPECT_FALSE(DomainSuffix::shared().isSuffixBlocked());
}

TEST_F(APIClientTest, ResponseErrorsFollowTheStatus) {
    // Each row fills either json or body. The number in the expected error is usually the HTTP
    // status, but valid JSON that does not fit the model gives cantDecodeJSON with 0, while a 200
    // that cannot be read as JSON stays unexpected with 200.
    const struct {
        int status;
        std::optional<nlohmann::json> json;
        std::optional<std::string> body;
        ResponseError expected;
    } cases[] = {
        {404, nlohmann::json{{"a", 1}}, std::nullopt, {ResponseError::Case::resourceNotFound, 404}},
        {403, nlohmann::json{{"a", 1}}, std::nullopt, {ResponseError::Case::forbidden, 403}},
        {409, nlohmann::json{{"a", 1}}, std::nullopt, {ResponseError::Case::credentialsExist, 409}},
        {429, nlohmann::json{{"a", 1}}, std::nullopt, {ResponseError::Case::unreachable, 429}},
        {200, nlohmann::json{{"other", 1}}, std::nullopt, {ResponseError::Case::cantDecodeJSON, 0}},
        {200, std::nullopt, std::string("no json"), {ResponseError::Case::unexpected, 200}},
        // Beyond the bounds of outside JSON, or beyond a double: no JSON either.
        {200, std::nullopt, zelk::testsupport::nestedArrays(20'000), {ResponseError::Case::unexpected, 200}},
        {200, std::nullopt, std::string(R"({"name": "a", "n": 1e500})"), {ResponseError::Case::unexpected, 200}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        service().setRoutes(
            {{.method = "GET", .path = "/v1/thing", .status = c.status, .json = c.json, .body = c.body}});
        std::optional<APIResult<User>> result;
        api->request<User>(std::make_shared<PathRequest>("/v1/thing"), nullptr, [&](APIResult<User> r) { result = r; });
        ASSERT_TRUE(runMainQueueUntil([&] { return result.has_value(); }));
        ASSERT_FALSE(result->isSuccess());
        EXPECT_EQ(result->error(), c.expected);
    }
    // No response at all is also unreachable, but with 0, which tells it apart from the 429 above.
    EXPECT_EQ(ZelkAPI::failureHandle(std::nullopt, "nil"), ResponseError(ResponseError::Case::unreachable, 0));
}

TEST_F(APIClientTest, AnswersPastTheJSONBoundEndOnceWithinAFixedMemoryBound) {
    // One byte over the bound is the smallest declared length that must be refused.
    const std::string tooLong = std::to_string(maxJSONResponseBytes + 1);
    const struct {
        const char* name;
        Route route;
    } cases[] = {
        {"endless", {.method = "GET", .path = "/v1/servers", .endless = true}},
        {"declared too long",
         {.method = "GET", .path = "/v1/servers", .endless = true, .headers = {{"Content-Length", tooLong}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service().clearLog();
        service().setRoutes({c.route});
        // The peak covers the process's life up to now, so without a reset an earlier test's high
        // mark would be taken for this answer's.
        ASSERT_TRUE(zelk::testsupport::resetPeakResidentMemory());
        // Taken after the reset, so the difference from the later peak is the growth during this
        // one request.
        const auto before = zelk::testsupport::residentMemory();
        std::optional<APIResult<User>> result;
        api->request<User>(std::make_shared<PathRequest>("/v1/servers"), nullptr,
                           [&](APIResult<User> r) { result = r; });
        // Far longer than an ordinary answer needs, because the client may have to read up to the
        // whole bound first.
        ASSERT_TRUE(runMainQueueUntil([&] { return result.has_value(); }, std::chrono::seconds(120)));
        // The executor's answer to a body it cannot read, as for one that is no JSON.
        EXPECT_EQ(result->error(), ResponseError(ResponseError::Case::unexpected, 200));
        // The body is held up to its bound, however much the service sends: an unbounded answer
        // passes a gigabyte within seconds. The margin covers what the sanitizers' allocator keeps
        // of freed buffers (the body grows by doubling) and the network library's start.
        EXPECT_LT(zelk::testsupport::peakResidentMemory() - before, 6 * maxJSONResponseBytes);
        // An answer that is too long counts neither as a reason to repeat nor as a server failure:
        // one request is logged and the domain stays usable.
        EXPECT_EQ(service().requests("/v1/servers").size(), 1u);
        EXPECT_FALSE(DomainSuffix::shared().isSuffixBlocked());
    }
}

TEST_F(APIClientTest, ARequestRefusedAfterEveryRenewalIsRepeatedFiveTimesAtMost) {
    // Neither route has a limit, so every renewal succeeds and the renewed token is refused again.
    // Without a cap on repeats this would go on for ever.
    service().setRoutes({
        {.method = "GET", .path = "/v1/users/current", .status = 401, .json = errorBody(3000)},
        {.method = "POST",
         .path = "/v1/users/tokens/renew",
         .json = nlohmann::json{{"token", "new-token-9876543210"}, {"renew_token", "new-renew-token-XYZ"}}},
    });
    const auto results = fetchUsers(1);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].error(), ResponseError(ResponseError::Case::unauthorized, 401));
    // The first attempt comes on top of the repeats. With a maximum of five that makes six
    // requests and five renewals, since the sixth refusal goes to the caller without another
    // renewal.
    EXPECT_EQ(service().requests("/v1/users/current").size(), 1 + URLRequestHandler::maximumRepeats);
    EXPECT_EQ(service().requests("/v1/users/tokens/renew").size(), URLRequestHandler::maximumRepeats);
    EXPECT_FALSE(handler->isRefreshing());
}

TEST_F(APIClientTest, DownloadWritesTheDestinationOnlyOnSuccess) {
    const fs::path destination = scratch / "sub" / "template.ovpn";
    fs::create_directories(destination.parent_path());
    // The old content is the witness: if the failed download touched the file, this text would be
    // gone or mixed with the error body.
    writeFile(destination, "previous");
    service().setRoutes({{.method = "GET", .path = "/missing.ovpn", .status = 404, .body = "not here"},
                         {.method = "GET", .path = "/good.ovpn", .body = "client\nremote x\n"}});

    // Optional, so that no answer yet can be told apart from an answer of false.
    std::optional<bool> outcome;
    api->download(std::make_shared<PathRequest>("/missing.ovpn", DomainRotation::cdn), destination,
                  [&](bool ok) { outcome = ok; });
    ASSERT_TRUE(runMainQueueUntil([&] { return outcome.has_value(); }));
    EXPECT_FALSE(*outcome);
    EXPECT_EQ(readFile(destination), "previous");
    // A missing file says nothing about the server's health, so the 404 must not block the domain
    // as the 500 does in the test above.
    EXPECT_FALSE(DomainSuffix::shared().isSuffixBlocked());

    // Without this the next wait would end at once on the old false.
    outcome.reset();
    api->download(std::make_shared<PathRequest>("/good.ovpn", DomainRotation::cdn), destination,
                  [&](bool ok) { outcome = ok; });
    ASSERT_TRUE(runMainQueueUntil([&] { return outcome.has_value(); }));
    EXPECT_TRUE(*outcome);
    EXPECT_EQ(readFile(destination), "client\nremote x\n");
    // The cdn role puts "downloads." before the current domain, while the path stays as it is.
    EXPECT_EQ(service().requests("/good.ovpn").at(0).host, std::string("downloads.") + FakeService::testDomain);
}

TEST_F(APIClientTest, UnpinnedServerIsRefused) {
    // A second service whose certificate comes from a CA that is not pinned.
    FakeService other;
    ::setenv("ZELK_HTTP_CONNECT_TO", other.connectTo().c_str(), 1);
    // Both services offer the same good answer, so nothing but the certificate can make the
    // request fail.
    service().setRoutes({{.method = "GET", .path = "/v1/thing", .json = nlohmann::json{{"name", "x"}}}});
    other.setRoutes({{.method = "GET", .path = "/v1/thing", .json = nlohmann::json{{"name", "x"}}}});
    auto freshAPI = ZelkAPI::make(handler);
    handler->setRetryDelay(0.01);
    std::optional<APIResult<User>> result;
    freshAPI->request<User>(std::make_shared<PathRequest>("/v1/thing"), nullptr,
                            [&](APIResult<User> r) { result = r; });
    // Kept in a variable so that the environment points back at the shared service before any
    // ASSERT can leave the test. Otherwise later tests would try to reach a service that no longer
    // exists.
    const bool answered = runMainQueueUntil([&] { return result.has_value(); });
    ::setenv("ZELK_HTTP_CONNECT_TO", service().connectTo().c_str(), 1);
    ASSERT_TRUE(answered);
    ASSERT_FALSE(result->isSuccess());
    EXPECT_EQ(result->error(), ResponseError(ResponseError::Case::unreachable, 0));
    // The connection is given up before the HTTP request is sent, so neither path nor token
    // reaches the unpinned server.
    EXPECT_TRUE(other.requests().empty());
}

// --- Pinning of presented chains ------------------------------------------------

class PinningTest : public ::testing::Test {
protected:
    void SetUp() override {
        directory = processDirectory() /
                    ("pinning-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::create_directories(directory / "bundle");
        // The file name must be one of the pinned names the verifier looks up, and the content
        // must be DER. PEMOrMissingPinsMatchNothing shows what happens otherwise.
        fs::copy_file(service().rootCertificateDER(), directory / "bundle" / "CH_Root_Zelk.crt");
        pinnedBundle = Bundle::make({.identifier = "com.zelkvpn.test.pins", .resourceDirectory = directory / "bundle"});
    }
    void TearDown() override { fs::remove_all(directory); }
    static FakeService& service() { return FakeService::shared(); }
    // Returns true for an accepted chain; the refusals tested below arrive as
    // URLRequestVerifier::Error. Chains are given with the leaf first, and the host is the test
    // domain.
    bool verify(std::vector<Bytes> chain) {
        ServerTrust trust(std::move(chain), FakeService::testDomain);
        return URLRequestVerifier::verify(trust, URLRequestVerifier::pinnedCertificateNames(), *pinnedBundle);
    }
    fs::path directory;
    Bundle::Ptr pinnedBundle;
};

TEST_F(PinningTest, GenuineChainIsAccepted) {
    // The leaf alone is enough, because the issuer is taken from the pinned bundle. A root sent
    // along by the server changes nothing.
    EXPECT_TRUE(verify({readBytes(service().serverCertificateDER())}));
    EXPECT_TRUE(verify({readBytes(service().serverCertificateDER()), readBytes(service().rootCertificateDER())}));
}

TEST_F(PinningTest, ForgedAndForeignChainsAreRefused) {
    const fs::path forged = directory / "forged";
    fs::create_directories(forged);
    // Makes a self-signed certificate for the right host name and in DER form, so that the missing
    // signature of the pinned root is what must get it refused.
    const auto openssl = zelk::platform::run(
        {.arguments = {"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                       "/CN=zelk.test", "-addext", "subjectAltName=DNS:zelk.test", "-keyout",
                       (forged / "key.pem").string(), "-outform", "DER", "-out", (forged / "leaf.der").string()}},
        std::chrono::seconds(60));
    ASSERT_TRUE(openssl.status.success());
    FakeService::makePKI(directory / "foreign");

    // The pinned root must have signed the leaf; its mere presence in the chain proves nothing, as
    // anyone can append a public certificate. An empty chain has an error case of its own.
    const struct {
        const char* name;
        std::vector<Bytes> chain;
        URLRequestVerifier::ErrorCase expected;
    } cases[] = {
        {"self-signed leaf with the pinned root appended",
         {readBytes(forged / "leaf.der"), readBytes(service().rootCertificateDER())},
         URLRequestVerifier::ErrorCase::failedCertVerification},
        {"chain of an unpinned CA",
         {readBytes(directory / "foreign" / "leaf.der"), readBytes(directory / "foreign" / "root.der")},
         URLRequestVerifier::ErrorCase::failedCertVerification},
        {"the pinned root alone",
         {readBytes(service().rootCertificateDER())},
         URLRequestVerifier::ErrorCase::failedCertVerification},
        {"no certificate", {}, URLRequestVerifier::ErrorCase::noServerCerticate},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // EXPECT_THROW would check the type alone, and the error case matters here. An exception
        // of another type is not caught and fails the test.
        try {
            verify(c.chain);
            ADD_FAILURE() << "accepted";
        } catch (const URLRequestVerifier::Error& error) {
            EXPECT_EQ(error.errorCase(), c.expected);
        }
    }
}

TEST_F(PinningTest, PEMOrMissingPinsMatchNothing) {
    // copy_file without options refuses to replace an existing file, so the old one is removed
    // first.
    fs::remove(directory / "bundle" / "CH_Root_Zelk.crt");
    fs::copy_file(service().rootCertificate(), directory / "bundle" / "CH_Root_Zelk.crt");
    // A file under the right name that is not DER is skipped without an error, leaving an empty
    // list of pins.
    EXPECT_TRUE(
        SSLCertificateValidator::loadCertificates(*pinnedBundle, URLRequestVerifier::pinnedCertificateNames()).empty());
    // With no pins even the genuine leaf is refused: an empty list means that nothing matches, not
    // that checking is off.
    EXPECT_THROW(verify({readBytes(service().serverCertificateDER())}), URLRequestVerifier::Error);
}

TEST_F(PinningTest, BrokerTrustIsCheckedAgainstItsCertificateFile) {
    FakeService::makePKI(directory / "foreign");
    const SSLCertificateValidator validator{DispatchQueue::serial("com.zelkvpn.test.trust")};
    auto check = [&](std::vector<Bytes> chain, const fs::path& file) {
        // -1 stands for no answer yet, 0 for refused and 1 for accepted. The value is atomic and
        // shared, so the callback may run on another thread or after this wait has given up.
        auto outcome = std::make_shared<std::atomic<int>>(-1);
        validator.validate(file, std::make_shared<ServerTrust>(std::move(chain), FakeService::testDomain),
                           [outcome](bool ok) { *outcome = ok ? 1 : 0; });
        EXPECT_TRUE(RunLoop::runUntil([&] { return *outcome != -1; }, std::chrono::seconds(10)));
        return *outcome == 1;
    };
    const fs::path rootFile = directory / "bundle" / "CH_Root_Zelk.crt";
    EXPECT_TRUE(check({readBytes(service().serverCertificateDER())}, rootFile));
    EXPECT_FALSE(check({readBytes(directory / "foreign" / "leaf.der"), readBytes(directory / "foreign" / "root.der")},
                       rootFile));
    // Here a missing file gives false through the callback, where the verifier in the tests above
    // throws.
    EXPECT_FALSE(check({readBytes(service().serverCertificateDER())}, directory / "missing.crt"));
}

// --- Analytics hits ------------------------------------------------------------

struct FakeReachability final : ReachabilityNotifying {
    ConnectionType connectionType() const override { return type.load(); }
    void setWhenReachable(NetworkCallback callback) override {
        std::lock_guard guard(mutex);
        whenReachable = std::move(callback);
    }
    void setWhenUnreachable(NetworkCallback) override {}
    // Counts the call and then fails, so the tests that start it also show that hits go out
    // without a working notifier.
    void startNotifier() override {
        ++starts;
        throw std::runtime_error("cannot start");
    }
    void stopNotifier() override {}
    // Copies the callback under the lock and calls it outside, because a callback that set a new
    // one would otherwise lock the same mutex twice. It does not look at the connection type, so a
    // test can report the network while still offline.
    void reportReachable() {
        NetworkCallback callback;
        {
            std::lock_guard guard(mutex);
            callback = whenReachable;
        }
        if (callback) callback(*this);
    }
    std::atomic<ConnectionType> type{ConnectionType::wifi};
    std::atomic<int> starts{0};
    std::mutex mutex;
    NetworkCallback whenReachable;
};

// Each test makes its own performer, since the options under test are given when it is made. The
// fake network state is shared with the performer, so a test can change it at any point.
class HitSenderTest : public ::testing::Test {
protected:
    void SetUp() override {
        service().clearRoutes();
        service().clearLog();
        reachability = std::make_shared<FakeReachability>();
    }
    static FakeService& service() { return FakeService::shared(); }
    static std::string endpoint() { return std::string("https://quorvex.") + FakeService::testDomain + "/appevent"; }
    std::shared_ptr<FakeReachability> reachability;
};

TEST_F(HitSenderTest, StalledHitIsResentWithinTheLimit) {
    // Four seconds is longer than the one-second timeout below, so every attempt times out.
    service().setRoutes({{.method = "POST", .path = "/appevent", .delay = 4}});
    auto performer = QuorvexURLSessionPerformer::make(
        reachability, {.endpoint = endpoint(), .timeoutInterval = 1, .maxImmediateRetries = 2});
    // Without a queue to start on, make starts the notifier at once, and its exception does not
    // reach the caller.
    EXPECT_EQ(reachability->starts, 1);
    performer->perform({{"t", "event"}, {"ea", "connect now"}});
    // One first attempt and two immediate resends make three.
    ASSERT_TRUE(service().waitForRequests(3, std::chrono::seconds(20)));
    // The last allowed resend times out too; nothing follows it.
    EXPECT_FALSE(service().waitForRequests(4, std::chrono::milliseconds(2500)));
    const auto hits = service().requests("/appevent");
    ASSERT_EQ(hits.size(), 3u);
    for (const auto& hit : hits) {
        // The fields come out in key order, "ea" before "t", whatever order they were given in,
        // and a space becomes %20 and not a plus sign.
        EXPECT_EQ(hit.body, "ea=connect%20now&t=event");
        EXPECT_EQ(hit.header("content-type"), "application/x-www-form-urlencoded");
        EXPECT_EQ(hit.host, std::string("quorvex.") + FakeService::testDomain);
    }
}

TEST_F(HitSenderTest, HitsKeptWhileOfflineGoOutWhenTheNetworkReturns) {
    // The three first attempts use up the dropping route, so whatever is resent later meets the
    // 500.
    service().setRoutes({{.method = "POST", .path = "/appevent", .times = 3, .drop = true},
                         {.method = "POST", .path = "/appevent", .status = 500}});
    auto performer = QuorvexURLSessionPerformer::make(reachability, {.endpoint = endpoint(), .maxQueuedRequests = 2});
    // While the network is reported as gone, a failed hit is kept for later instead of being
    // resent at once.
    reachability->type = ConnectionType::none;
    for (const char* name : {"one", "two", "three"}) performer->perform({{"n", name}});
    ASSERT_TRUE(service().waitForRequests(3));
    ASSERT_TRUE(RunLoop::runUntil([&] { return performer->queuedRequestCount() == 2; }, std::chrono::seconds(10)));

    reachability->reportReachable();  // still offline: nothing goes out
    EXPECT_EQ(performer->queuedRequestCount(), 2u);

    reachability->type = ConnectionType::ethernet;
    reachability->reportReachable();
    // Three first attempts and the two kept hits make five.
    ASSERT_TRUE(service().waitForRequests(5));
    const auto hits = service().requests("/appevent");
    // Two of the three were kept (the oldest failure made room), each sent once more.
    const std::set<std::string> resent{hits[3].body, hits[4].body};
    EXPECT_EQ(resent.size(), 2u);
    // Which hit is lost depends on the order in which the failures came in, so any two of the
    // three names will do.
    for (const auto& body : resent) EXPECT_TRUE(body == "n=one" || body == "n=two" || body == "n=three") << body;
    EXPECT_EQ(performer->queuedRequestCount(), 0u);
    // A server error is no failure: nothing is resent.
    EXPECT_FALSE(service().waitForRequests(6, std::chrono::milliseconds(500)));
}

// The report finds nothing to send. It must leave the performer in a state where the next hit
// still goes out straight away.
TEST_F(HitSenderTest, TheNetworkReturningBeforeTheFirstHitLeavesLaterHitsToGoOut) {
    service().setRoutes({{.method = "POST", .path = "/appevent"}});
    auto performer = QuorvexURLSessionPerformer::make(reachability, {.endpoint = endpoint()});
    reachability->reportReachable();
    performer->perform({{"n", "one"}});
    ASSERT_TRUE(service().waitForRequests(1));
    EXPECT_EQ(service().requests("/appevent").at(0).body, "n=one");
    EXPECT_EQ(performer->queuedRequestCount(), 0u);
}

TEST_F(HitSenderTest, ANotifierLeftToAQueueStartsWhenTheQueueRunsAndNotAfterARelease) {
    // With a queue given, make leaves the start to that queue, so the count stays at 0 until the
    // main queue runs.
    auto performer = QuorvexURLSessionPerformer::make(
        reachability, {.endpoint = endpoint(), .startNotifierOn = DispatchQueue::main()});
    EXPECT_EQ(reachability->starts, 0);
    RunLoop::drain();
    EXPECT_EQ(reachability->starts, 1);

    auto other = std::make_shared<FakeReachability>();
    auto released =
        QuorvexURLSessionPerformer::make(other, {.endpoint = endpoint(), .startNotifierOn = DispatchQueue::main()});
    // Released while its start is still waiting in the queue. The queued work must then find no
    // performer and leave the notifier alone.
    released.reset();
    RunLoop::drain();
    EXPECT_EQ(other->starts, 0);
}

TEST_F(HitSenderTest, CallbackAfterReleaseDoesNothing) {
    auto performer = QuorvexURLSessionPerformer::make(reachability, {.endpoint = endpoint()});
    performer.reset();
    // The network report outlives the performer here, so it must neither reach freed memory nor
    // send anything.
    reachability->reportReachable();
    EXPECT_TRUE(service().requests().empty());
}

}  // namespace

// An installed build finds the operator's domain among the core's resources once
// neither the environment nor the user defaults give one.
TEST(DomainSetting, TheCoreResourceIsTheLastPlaceLookedAt) {
    // The variable must be set at this point, since a string cannot be built from a null pointer.
    // The value is kept so that it can be put back at the end.
    const std::string environment = std::getenv(PembleApple::environmentVariable);
    const fs::path file = processDirectory() / "resources" / "com.zelkvpn.ZelkAppCore" / "apiDomain.txt";
    ::unsetenv(PembleApple::environmentVariable);
    // With the variable gone and no file yet, the lookup has nowhere left to go and gives the
    // error answer.
    EXPECT_EQ(PembleApple::domain(), "ERROR:4");
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // next lookup. The line ending must be trimmed from the result.
    std::ofstream(file) << "URL:operator.example\r\n";
    EXPECT_EQ(PembleApple::domain(), "URL:operator.example");
    ::setenv(PembleApple::environmentVariable, "URL:from.environment", 1);
    // The file is still there, so this shows that the environment wins over it.
    EXPECT_EQ(PembleApple::domain(), "URL:from.environment");
    // Removed so that later lookups in this process do not find the made-up domain.
    fs::remove(file);
    ::setenv(PembleApple::environmentVariable, environment.c_str(), 1);
}
