/*
 * Runs complete HTTP sessions against a local fake service and compares both ends: the answer that
 * the client hands out and the requests that the service logged. A test sets the routes, makes a
 * session, sends, and waits for the handler before it looks at either. Handlers without a queue of
 * their own run on the main queue, which the test thread has to keep running while it waits; those
 * on a serial queue report through an atomic flag. Routes and log belong to one shared service, so
 * the fixture clears them before each test.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/http/Session.h"
#include "platform/http/tests/DownloadsByStatus.h"
#include "tests/service/FakeService.h"
#include "tests/support/MainQueue.h"
#include "tests/support/TestSupport.h"

using namespace zelk::platform;
using zelk::tests::FakeService;
using zelk::tests::Route;
namespace fs = std::filesystem;

namespace {

using zelk::testsupport::readFile;
using zelk::testsupport::runMainQueueUntil;

// The service outlives a single test, while the fixture and its scratch folder are made anew for
// each one. Clearing the log in SetUp is what lets the tests compare exact request counts.
class SessionIntegrationTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { FakeService::shared().exportEnvironment(); }
    void SetUp() override {
        service().clearRoutes();
        service().clearLog();
    }
    static FakeService& service() { return FakeService::shared(); }

    /// Sends a request and waits for its JSON answer.
    DataResponse<nlohmann::json> json(const DataRequest::Ptr& request) { return json(*request); }
    // Blocks by running the main queue, where the handler is called, so it has to be used from the
    // main thread. It uses EXPECT because the ASSERT macros return without a value and do not
    // compile in a function that returns one.
    DataResponse<nlohmann::json> json(DataRequest& request) {
        std::optional<DataResponse<nlohmann::json>> answer;
        request.responseJSON([&](const DataResponse<nlohmann::json>& response) { answer = response; });
        EXPECT_TRUE(runMainQueueUntil([&] { return answer.has_value(); }));
        return *answer;
    }

    zelk::testsupport::TemporaryDirectory scratch_{"zelk-http-test"};
};

TEST_F(SessionIntegrationTest, JSONRequestWithParametersAndHeaders) {
    service().setRoutes({{.method = "GET", .path = "/v1/items", .json = nlohmann::json{{"count", 2}}}});
    auto session = Session::make(SessionConfiguration::ephemeral());

    // Starts as false, so the check below also fails if the handler never sets it.
    bool onMain = false;
    std::optional<DataResponse<nlohmann::json>> answer;
    session
        ->request(service().url("/v1/items"), HTTPMethod::get, Parameters{{"q", "a b"}, {"n", 3}},
                  URLEncoding::default_(), HTTPHeaders{{"X-Test", "yes"}})
        ->validate()
        .responseJSON([&](const DataResponse<nlohmann::json>& response) {
            onMain = DispatchQueue::isMainThread();
            answer = response;
        });
    // Stops the test here if no answer came, since the lines below dereference it.
    ASSERT_TRUE(runMainQueueUntil([&] { return answer.has_value(); }));
    ASSERT_TRUE(answer->result.isSuccess()) << answer->result.error().what();
    EXPECT_EQ(answer->result.value(), (nlohmann::json{{"count", 2}}));
    EXPECT_EQ(answer->response->statusCode, 200);
    EXPECT_TRUE(onMain);

    const auto logged = service().requests("/v1/items");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].method, "GET");
    // The parameters were given as q, n and arrive sorted, with the blank of "a b" as %20.
    EXPECT_EQ(logged[0].query, "n=3&q=a%20b");
    EXPECT_EQ(logged[0].header("X-Test"), "yes");
    EXPECT_EQ(logged[0].host, "127.0.0.1");
}

TEST_F(SessionIntegrationTest, JSONBodyReachesTheServiceAndAnswersComeOnTheChosenQueue) {
    service().setRoutes({{.method = "POST", .path = "/v1/echo", .status = 201, .json = nlohmann::json::object()}});
    auto session = Session::make(SessionConfiguration::ephemeral());
    auto queue = DispatchQueue::serial("com.zelkvpn.tests.http.answers");

    // The handler runs on the serial queue while this thread waits. It writes the label before it
    // sets the atomic flag, so the label can be read here once the flag is seen.
    std::atomic<bool> done{false};
    std::string label;
    session
        ->request(service().url("/v1/echo"), HTTPMethod::post, Parameters{{"renewToken", "r1"}},
                  JSONEncoding::default_())
        ->validate()
        .responseData(queue, [&](const DataResponse<Bytes>& response) {
            label = DispatchQueue::currentLabel();
            EXPECT_TRUE(response.result.isSuccess());
            done = true;
        });
    ASSERT_TRUE(runMainQueueUntil([&] { return done.load(); }));
    EXPECT_EQ(label, "com.zelkvpn.tests.http.answers");
    const auto logged = service().requests("/v1/echo");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].jsonBody(), (nlohmann::json{{"renewToken", "r1"}}));
    EXPECT_EQ(logged[0].header("content-type"), "application/json");
}

TEST_F(SessionIntegrationTest, ValidationAndSerializationFailures) {
    // One route for each way an answer can pass or fail: a bad status with a JSON body, an empty
    // body under 200 and under 204, text that is no JSON, and a bare JSON number.
    service().setRoutes({
        {.path = "/missing", .status = 404, .json = nlohmann::json{{"errors", {{"code", 1}}}}},
        {.path = "/empty", .status = 200},
        {.path = "/nocontent", .status = 204},
        {.path = "/text", .status = 200, .body = "not json"},
        {.path = "/fragment", .status = 200, .body = "123"},
    });
    auto session = Session::make(SessionConfiguration::ephemeral());

    // validate() turns the 404 into a failure, yet the response and its body stay in the answer,
    // so a caller can still read the error details that the service sent.
    const auto missing = json(session->request(service().url("/missing"))->validate());
    ASSERT_TRUE(missing.result.isFailure());
    EXPECT_EQ(missing.result.error().kind(), HTTPError::Kind::responseValidation);
    EXPECT_EQ(missing.result.error().code(), 404);
    EXPECT_EQ(missing.response->statusCode, 404);
    ASSERT_TRUE(missing.data);
    EXPECT_FALSE(missing.data->empty());

    // The same 404 without validate() is a success, because its body parses; the status alone does
    // not fail a request.
    const auto unvalidated = json(session->request(service().url("/missing")));
    EXPECT_TRUE(unvalidated.result.isSuccess());

    // Zero bytes are no JSON document, so an empty 200 fails in the serializer and not in
    // validation.
    const auto empty = json(session->request(service().url("/empty")));
    ASSERT_TRUE(empty.result.isFailure());
    EXPECT_EQ(empty.result.error().kind(), HTTPError::Kind::responseSerialization);

    // A 204 has no body by definition, so the serializer gives a JSON null where the empty 200
    // above failed.
    const auto noContent = json(session->request(service().url("/nocontent")));
    ASSERT_TRUE(noContent.result.isSuccess());
    EXPECT_TRUE(noContent.result.value().is_null());

    const auto text = json(session->request(service().url("/text")));
    ASSERT_TRUE(text.result.isFailure());
    EXPECT_EQ(text.result.error().kind(), HTTPError::Kind::responseSerialization);

    // A top-level value need not be an object or an array: the text 123 parses to a number.
    const auto fragment = json(session->request(service().url("/fragment")));
    ASSERT_TRUE(fragment.result.isSuccess());
    EXPECT_EQ(fragment.result.value(), 123);
}

TEST_F(SessionIntegrationTest, DownloadsMoveOnlyCompleteTransfersToTheirDestination) {
    service().setRoutes({
        {.path = "/files/template.ovpn", .body = "client\nremote x\n"},
        {.path = "/files/absent", .status = 404, .body = "absent"},
        {.path = "/files/dropped", .drop = true},
    });
    // Neither the test nor the helper makes the "out" folder, so the move has to create it.
    const auto destination = scratch_.path() / "out" / "template.ovpn";
    const auto elsewhere = scratch_.path() / "rejected";
    zelk::platform::testing::DownloadsByStatus downloads(scratch_.path() / "tmp", destination, elsewhere);
    auto download = [&](const std::string& path) {
        return downloads(URLRequestConvertible::make(URLRequest(service().url(path))));
    };

    const auto good = download("/files/template.ovpn");
    EXPECT_FALSE(good.error);
    EXPECT_EQ(good.destinationURL, destination);
    EXPECT_EQ(readFile(destination), "client\nremote x\n");

    // The 404 body arrived completely, so it is moved too, but to the other path. The error comes
    // from validate(), and the file of the first download has to stay unchanged.
    const auto absent = download("/files/absent");
    ASSERT_TRUE(absent.error);
    EXPECT_EQ(absent.error->code(), 404);
    EXPECT_EQ(readFile(destination), "client\nremote x\n");
    EXPECT_EQ(readFile(elsewhere), "absent");

    // The connection ends without a complete answer, so this is a transport error without a move.
    // Both earlier files stay as they are, and the temporary folder has to be empty after all
    // three downloads.
    const auto dropped = download("/files/dropped");
    ASSERT_TRUE(dropped.error);
    EXPECT_EQ(dropped.error->kind(), HTTPError::Kind::url);
    EXPECT_EQ(readFile(destination), "client\nremote x\n");
    EXPECT_TRUE(fs::is_empty(downloads.configuration().temporaryDirectory));
}

TEST_F(SessionIntegrationTest, TimeOutAndCancellation) {
    service().setRoutes({{.path = "/slow", .delay = 3, .body = "late"}});
    auto session = Session::make(SessionConfiguration::ephemeral());

    URLRequest slow(service().url("/slow"));
    // The route answers after 3 seconds, ten times this limit, so the time-out comes first by a
    // wide margin.
    slow.timeoutInterval = 0.3;
    const auto timedOut = json(session->request(URLRequestConvertible::make(slow)));
    ASSERT_TRUE(timedOut.result.isFailure());
    EXPECT_TRUE(timedOut.result.error().isURLError(URLErrorCode::timedOut)) << timedOut.result.error().what();

    int calls = 0;
    std::optional<HTTPError> error;
    auto request = session->request(service().url("/slow"));
    request->responseData([&](const DataResponse<Bytes>& response) {
        ++calls;
        if (response.result.isFailure()) error = response.result.error();
    });
    // The timed-out request is the first in the log, so a count of 2 means that the second has
    // reached the service. Cancelling only now tests a request under way and not one still waiting
    // to be sent.
    ASSERT_TRUE(service().waitForRequests(2));
    request->cancel();
    ASSERT_TRUE(runMainQueueUntil([&] { return calls > 0; }));
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->isCancelled());
    // Runs what is still queued on the main queue, so that a second call of the handler would show
    // in the count.
    RunLoop::drain();
    EXPECT_EQ(calls, 1);
}

TEST_F(SessionIntegrationTest, RequestsWaitWhileTheStartHoldsTheNetwork) {
    service().setRoutes({{.method = "GET", .path = "/v1/items", .json = nlohmann::json{{"count", 2}}}});
    struct Release {
        // Lets the hold go even when an ASSERT leaves the test early; otherwise the requests of
        // later tests would wait for up to ten minutes.
        ~Release() { releaseNetworkStart(); }
    } release;

    // Held: nothing is sent until the hold is let go.
    holdNetworkStart(std::chrono::minutes(10));
    auto session = Session::make(SessionConfiguration::ephemeral());
    std::optional<DataResponse<nlohmann::json>> answer;
    session->request(service().url("/v1/items"))->responseJSON([&](const DataResponse<nlohmann::json>& response) {
        answer = response;
    });
    // Here the wait is meant to run out: 300 ms pass without an answer. The empty log then shows
    // that the request was never sent, not merely that its answer was late.
    EXPECT_FALSE(runMainQueueUntil([&] { return answer.has_value(); }, std::chrono::milliseconds(300)));
    EXPECT_TRUE(service().requests("/v1/items").empty());
    releaseNetworkStart();
    ASSERT_TRUE(runMainQueueUntil([&] { return answer.has_value(); }));
    EXPECT_TRUE(answer->result.isSuccess());

    // A hold that nobody lets go ends with its bound.
    holdNetworkStart(std::chrono::milliseconds(200));
    auto later = Session::make(SessionConfiguration::ephemeral());
    // Nobody releases this second hold, so a success means that it ended by itself after 200 ms.
    EXPECT_TRUE(json(later->request(service().url("/v1/items"))).result.isSuccess());
}

/// Adds the attempt number to every request; counts retrier calls and retries once.
class CountingHooks final : public RequestAdapter, public RequestRetrier {
public:
    URLRequest adapt(URLRequest request) override {
        // The counter is raised before it is written, so the first attempt carries "1". It runs on
        // across requests and is not reset for each of them.
        request.headers.set("X-Attempt", std::to_string(++adapted));
        return request;
    }
    void should(Session&, const std::shared_ptr<Request>& request, const HTTPError& error,
                RequestRetryCompletion completion) override {
        std::lock_guard lock(mutex);
        errors.push_back(error.code());
        retryCounts.push_back(request->retryCount());
        // Only a request that has not been repeated yet gets another attempt: count 0 gives true,
        // count 1 gives false. A request that keeps failing is therefore sent twice and reported
        // here twice.
        completion(request->retryCount() < 1, 0.0);
    }
    std::atomic<int> adapted{0};
    std::mutex mutex;
    std::vector<int> errors;
    std::vector<unsigned> retryCounts;
};

TEST_F(SessionIntegrationTest, AdapterSeesEveryAttemptAndRetrierDecidesRepeats) {
    // The first "/flaky" route serves one request with a 500, after which the second one answers.
    // "/broken" fails each time, so its repeat fails as well.
    service().setRoutes({
        {.path = "/flaky", .times = 1, .status = 500, .json = nlohmann::json::object()},
        {.path = "/flaky", .json = nlohmann::json{{"ok", true}}},
        {.path = "/broken", .status = 503, .body = ""},
    });
    auto session = Session::make(SessionConfiguration::ephemeral());
    auto hooks = std::make_shared<CountingHooks>();
    session->setAdapter(hooks);
    session->setRetrier(hooks);

    const auto flaky = json(session->request(service().url("/flaky"))->validate());
    ASSERT_TRUE(flaky.result.isSuccess());
    const auto logged = service().requests("/flaky");
    // Two logged requests with the numbers 1 and 2 show that the adapter ran again for the repeat
    // and that the first request was not simply resent with its old header.
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0].header("x-attempt"), "1");
    EXPECT_EQ(logged[1].header("x-attempt"), "2");
    EXPECT_EQ(hooks->errors, std::vector<int>({500}));

    const auto broken = json(session->request(service().url("/broken"))->validate());
    ASSERT_TRUE(broken.result.isFailure());
    EXPECT_EQ(broken.result.error().code(), 503);
    EXPECT_EQ(service().requests("/broken").size(), 2u);
    // The first 0 is from "/flaky", whose repeat succeeded; 0 and 1 are the two failures of
    // "/broken".
    EXPECT_EQ(hooks->retryCounts, std::vector<unsigned>({0, 0, 1}));

    // A request that cannot be formed is never sent and never retried.
    struct Unformable final : URLRequestConvertible {
        URLRequest asURLRequest() const override { throw std::runtime_error("no base URL"); }
    };
    const auto unformable = json(session->request(std::make_shared<Unformable>()));
    ASSERT_TRUE(unformable.result.isFailure());
    EXPECT_EQ(unformable.result.error().kind(), HTTPError::Kind::requestConversion);
    EXPECT_FALSE(unformable.response);
    // Still the three errors from before: a request that throws while it is being formed does not
    // reach the retrier.
    EXPECT_EQ(hooks->errors.size(), 3u);
}

TEST_F(SessionIntegrationTest, ServerTrustIsCheckedAndTheHookSeesThePresentedChain) {
    service().setRoutes({{.path = "/trust", .json = nlohmann::json::object()}});

    // Anchors that do not include the test root: refused.
    FakeService::makePKI(scratch_.path() / "other");
    // The new root did not sign the service's certificate, so the chain cannot be verified against
    // it.
    SessionConfiguration strangers = SessionConfiguration::ephemeral();
    strangers.caFile = scratch_.path() / "other" / "root.pem";
    const auto refused = json(Session::make(strangers)->request(service().url("/trust")));
    ASSERT_TRUE(refused.result.isFailure());
    EXPECT_TRUE(refused.result.error().isURLError(URLErrorCode::serverCertificateUntrusted))
        << refused.result.error().what();

    // A custom evaluation sees the chain and the host; its answer decides.
    const Bytes leaf = zelk::testsupport::readBytes(service().serverCertificateDER());
    const Bytes root = zelk::testsupport::readBytes(service().rootCertificateDER());

    // Records what the session hands to a custom evaluation and answers with a fixed verdict. The
    // members are mutable because the policy is asked for through a const method, and the mutex
    // guards the records between the evaluating thread and the test. The closure holds a plain
    // pointer to the manager, so the manager has to outlive the request; the test keeps a shared
    // pointer to it.
    class Manager final : public ServerTrustPolicyManager {
    public:
        explicit Manager(bool accept) : accept_(accept) {}
        std::optional<ServerTrustPolicy> serverTrustPolicy(const std::string&) const override {
            return ServerTrustPolicy::customEvaluation([this](ServerTrust& trust, const std::string& host) {
                std::lock_guard lock(mutex);
                hosts.push_back(host);
                chains.push_back(trust.certificates());
                // The chain is evaluated against the test root alone, so the result does not
                // depend on the certificates installed on the machine.
                trust.setAnchorCertificates({anchor});
                trust.setAnchorCertificatesOnly(true);
                const auto evaluation = trust.evaluate();
                verified = evaluation.trusted ? evaluation.verifiedChain : std::vector<Bytes>{};
                // The verdict ignores the evaluation on purpose: the chain verifies in both
                // passes, yet with false the request still has to fail.
                return accept_;
            });
        }
        bool accept_;
        Bytes anchor;
        mutable std::mutex mutex;
        mutable std::vector<std::string> hosts;
        mutable std::vector<std::vector<Bytes>> chains;
        mutable std::vector<Bytes> verified;
    };

    for (const bool accept : {true, false}) {
        auto manager = std::make_shared<Manager>(accept);
        manager->anchor = root;
        // The request goes to a host name and not to the address of the service, so the check
        // below can tell that the hook gets the name from the URL.
        const auto answer = json(Session::make(SessionConfiguration::ephemeral(), manager)
                                     ->request(FakeService::domainURL("zelk.test") + "/trust"));
        EXPECT_EQ(answer.result.isSuccess(), accept);
        if (!accept) {
            EXPECT_TRUE(answer.result.error().isURLError(URLErrorCode::serverCertificateUntrusted));
        }
        std::lock_guard lock(manager->mutex);
        // Exactly one entry: the hook ran once for this request.
        ASSERT_EQ(manager->hosts, std::vector<std::string>({"zelk.test"}));
        ASSERT_FALSE(manager->chains[0].empty());
        // The service's own certificate stands first in the presented chain.
        EXPECT_EQ(manager->chains[0][0], leaf);
        // The verified path is the leaf followed by the root that was set as anchor, so it has two
        // certificates and ends with the root.
        ASSERT_EQ(manager->verified.size(), 2u);
        EXPECT_EQ(manager->verified.back(), root);
    }
}

TEST_F(SessionIntegrationTest, CachedAnswersAreServedWithoutTheNetwork) {
    service().setRoutes({
        {.path = "/cacheable", .headers = {{"Cache-Control", "max-age=3600"}}, .body = "cached body"},
        {.path = "/nostore", .headers = {{"Cache-Control", "no-store"}}, .body = "fresh body"},
    });
    SessionConfiguration configuration = SessionConfiguration::ephemeral();
    auto session = Session::make(configuration);
    // The first round fills the cache and the second may use it. "/cacheable" then has one logged
    // request and "/nostore" two, although all four answers carry a body.
    for (int i = 0; i < 2; ++i) {
        for (const char* path : {"/cacheable", "/nostore"}) {
            std::optional<DataResponse<Bytes>> answer;
            session->request(service().url(path))->responseData([&](const DataResponse<Bytes>& r) { answer = r; });
            ASSERT_TRUE(runMainQueueUntil([&] { return answer.has_value(); }));
            ASSERT_TRUE(answer->result.isSuccess());
            EXPECT_FALSE(answer->result.value().empty());
        }
    }
    EXPECT_EQ(service().requests("/cacheable").size(), 1u);
    EXPECT_EQ(service().requests("/nostore").size(), 2u);

    // Reloading ignores the cache.
    URLRequest reload(service().url("/cacheable"), CachePolicy::reloadIgnoringLocalCacheData);
    // The entry from the loop is still fresh, so the rise from 1 to 2 requests comes from the
    // policy alone.
    json(session->request(URLRequestConvertible::make(reload)));
    EXPECT_EQ(service().requests("/cacheable").size(), 2u);
}

/// Bytes i % 251, so that a lost, doubled or reordered chunk shows.
Bytes patternBytes(std::size_t size) {
    Bytes bytes(size);
    // 251 is prime, so the pattern does not line up with chunks whose size is a power of two: byte
    // 256 is 5, not 0 again.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i % 251);
    return bytes;
}

// Returns the path so that a call can stand directly in a route's bodyFile. A file that cannot be
// opened or fully written marks the test as failed without ending it.
fs::path writeBytes(const fs::path& path, const Bytes& bytes) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    EXPECT_TRUE(file);
    if (!file) return path;
    EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
    std::fclose(file);
    return path;
}

/// A GET of `url` whose body may have at most `bound` bytes, and `deadline` as its deadline.
URLRequestConvertible::Ptr bounded(const std::string& url, std::size_t bound, std::optional<double> deadline = {}) {
    URLRequest request(url);
    request.maximumBodySize = bound;
    request.deadlineInterval = deadline;
    return URLRequestConvertible::make(std::move(request));
}

TEST_F(SessionIntegrationTest, StreamedChunksArriveInOrderOnTheirQueueBeforeTheResponse) {
    // 3145745 bytes: enough for several chunks, and the odd 17 at the end leave a last chunk that
    // is not full.
    const Bytes body = patternBytes(3 * 1024 * 1024 + 17);
    service().setRoutes({{.path = "/big", .bodyFile = writeBytes(scratch_.path() / "big", body)}});
    auto configuration = SessionConfiguration::ephemeral();
    configuration.connectTo = {service().httpConnectTo(service().httpPort()), service().connectTo()};
    auto session = Session::make(configuration);
    auto queue = DispatchQueue::serial("stream-test");

    // Over TLS and over the plain listener.
    for (const auto& url : {service().url("/big"), service().httpURL("/big")}) {
        // Chunk and response handlers both run on the one serial queue, so these plain variables
        // need no lock. The atomic flag is set last and hands them over to the test thread.
        Bytes received;
        std::size_t chunks = 0;
        bool onQueue = true;
        std::optional<DataResponse<Bytes>> answer;
        std::atomic<bool> done{false};
        session->request(url)
            ->stream(queue,
                     [&](const Bytes& chunk) {
                         // Once false it stays false, so a single chunk on a wrong queue is enough
                         // to fail the test.
                         onQueue = onQueue && DispatchQueue::currentLabel() == "stream-test";
                         received.insert(received.end(), chunk.begin(), chunk.end());
                         ++chunks;
                     })
            .responseData(queue, [&](const DataResponse<Bytes>& response) {
                answer = response;
                done = true;
            });
        // The handlers do not need the main queue here, so the test polls the flag instead of
        // waiting for a main-queue handler.
        ASSERT_TRUE(zelk::testsupport::eventually([&] { return done.load(); }));
        ASSERT_TRUE(answer->result.isSuccess()) << answer->result.error().what();
        EXPECT_TRUE(answer->result.value().empty()) << "a streamed body is not kept";
        EXPECT_EQ(answer->response->statusCode, 200);
        EXPECT_TRUE(received == body) << url << ": " << received.size() << " bytes";
        EXPECT_GT(chunks, 1u);
        EXPECT_TRUE(onQueue);
    }
    // The loop used the TLS address first and the plain one last, and the log keeps that order;
    // this confirms that both listeners were really used.
    EXPECT_EQ(service().requests().front().scheme, "https");
    EXPECT_EQ(service().requests().back().scheme, "http");
}

TEST_F(SessionIntegrationTest, CancelInsideTheBodyStopsItsStreamAtOnce) {
    service().setRoutes({{.path = "/huge", .bodyFile = writeBytes(scratch_.path() / "huge", patternBytes(64 << 20))}});
    auto session = Session::make(SessionConfiguration::ephemeral());
    auto queue = DispatchQueue::serial("cancel-test");
    // The bound equals the size of the file, 67108864 bytes, so the body is allowed in full and
    // only the cancellation can end it early.
    auto request = session->request(bounded(service().url("/huge"), 64 << 20));
    std::size_t received = 0;
    int afterCancel = 0;
    bool cancelled = false;
    std::optional<DataResponse<Bytes>> answer;
    std::atomic<bool> done{false};
    request
        ->stream(queue,
                 [&](const Bytes& chunk) {
                     // Counts chunks that are delivered after cancel() was called from inside this
                     // same handler; the test demands that there are none.
                     if (cancelled) ++afterCancel;
                     received += chunk.size();
                     // The chunk that brings the total to 100000 bytes or more cancels, and the
                     // flag makes sure that this happens once.
                     if (!cancelled && received >= 100000) {
                         cancelled = true;
                         request->cancel();
                     }
                 })
        .responseData(queue, [&](const DataResponse<Bytes>& response) {
            answer = response;
            done = true;
        });
    ASSERT_TRUE(zelk::testsupport::eventually([&] { return done.load(); }));
    EXPECT_EQ(afterCancel, 0);
    // Fewer bytes than the file holds: the transfer was cut short and not merely reported as
    // cancelled at its end.
    EXPECT_LT(received, std::size_t{64 << 20});
    ASSERT_TRUE(answer->result.isFailure());
    EXPECT_TRUE(answer->result.error().isCancelled());
    ASSERT_TRUE(answer->response) << "the head had arrived";
    EXPECT_EQ(answer->response->statusCode, 200);
}

TEST_F(SessionIntegrationTest, RedirectHandlerDecidesEveryRedirect) {
    // The two locations differ in form: "/r2" replaces the whole path, while "final?x=1" is
    // relative and, read against "/r2", gives "/final?x=1".
    service().setRoutes({
        {.path = "/r1", .status = 302, .headers = {{"Location", "/r2"}}, .body = "moved once"},
        {.path = "/r2", .status = 307, .headers = {{"Location", "final?x=1"}}, .body = "moved twice"},
        {.path = "/final", .body = "final"},
        {.path = "/to-file", .status = 302, .headers = {{"Location", "file:///etc/passwd"}}, .body = "to a file"},
        {.path = "/to-ftp", .status = 301, .headers = {{"Location", "ftp://127.0.0.1/x"}}, .body = "to ftp"},
    });
    struct Seen {
        std::string url;
        int status;
    };
    std::mutex mutex;
    std::vector<Seen> seen;
    // Text that makes the handler refuse a redirect whose URL contains it; while it is empty,
    // every redirect is followed.
    std::string refuse;
    auto session = Session::make(SessionConfiguration::ephemeral());
    session->setRedirectHandler(
        [&](const URLRequest& next, const HTTPURLResponse& response) -> std::optional<URLRequest> {
            // The handler may run on a thread other than the test's, so the list of seen redirects
            // is guarded.
            std::lock_guard lock(mutex);
            seen.push_back({next.url, response.statusCode});
            if (!refuse.empty() && next.url.find(refuse) != std::string::npos) return std::nullopt;
            return next;
        });
    // Fetches a path and returns the answer with its body, taken from the chunks when streamed and
    // from the result otherwise. Without streaming the result has to be a success, since its value
    // is read; the calls below that expect a failure therefore stream.
    const auto get = [&](const std::string& path, bool streamed) {
        std::optional<DataResponse<Bytes>> answer;
        Bytes chunks;
        auto request = session->request(service().url(path));
        if (streamed)
            request->stream(nullptr,
                            [&](const Bytes& chunk) { chunks.insert(chunks.end(), chunk.begin(), chunk.end()); });
        request->responseData([&](const DataResponse<Bytes>& response) { answer = response; });
        EXPECT_TRUE(runMainQueueUntil([&] { return answer.has_value(); }));
        if (streamed && answer->result.isSuccess()) {
            EXPECT_TRUE(answer->result.value().empty());
        }
        return std::make_pair(*answer, streamed ? chunks : answer->result.value());
    };
    const auto text = [](const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); };

    // Followed: the handler sees each new request, resolved, with the answer that asked for it.
    for (bool streamed : {false, true}) {
        // Each pass has to start from an empty list, or the second one would find four entries
        // instead of two.
        seen.clear();
        const auto [answer, body] = get("/r1", streamed);
        ASSERT_TRUE(answer.result.isSuccess());
        // Only the last body may arrive: "moved once" or "moved twice" in front of it would show
        // that a redirect's own body leaked into the stream.
        EXPECT_EQ(text(body), "final") << "no redirect body is streamed";
        EXPECT_EQ(answer.response->url, service().url("/final?x=1"));
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[0].url, service().url("/r2"));
        EXPECT_EQ(seen[0].status, 302);
        EXPECT_EQ(seen[1].url, service().url("/final?x=1"));
        EXPECT_EQ(seen[1].status, 307);
    }

    // Refused: the redirect answer is the response.
    seen.clear();
    // The redirect to "/r2" does not contain this text and is still followed; the second one is
    // refused. The answer is therefore the 307 of "/r2" with its own body, and not the 302 of
    // "/r1".
    refuse = "/final";
    // The passes above did reach "/final", so the log has to be emptied before the check that
    // nothing arrives there.
    service().clearLog();
    for (bool streamed : {false, true}) {
        const auto [answer, body] = get("/r1", streamed);
        ASSERT_TRUE(answer.result.isSuccess());
        EXPECT_EQ(answer.response->statusCode, 307);
        EXPECT_EQ(answer.response->url, service().url("/r2"));
        EXPECT_EQ(text(body), "moved twice");
    }
    EXPECT_TRUE(service().requests("/final").empty());

    // Other schemes are never followed and never reach the handler.
    seen.clear();
    // The handler would now accept anything, so the failures below can only come from the session
    // itself.
    refuse.clear();
    for (const char* path : {"/to-file", "/to-ftp"}) {
        const auto [answer, body] = get(path, true);
        ASSERT_TRUE(answer.result.isFailure()) << path;
        EXPECT_TRUE(answer.result.error().isURLError(URLErrorCode::unsupportedURL)) << path;
        EXPECT_NE(text(body), "to a file") << path;
    }
    EXPECT_TRUE(seen.empty());
}

TEST_F(SessionIntegrationTest, SessionWithoutCacheOrCookiesSendsItsUserAgent) {
    service().setRoutes({{.path = "/cookie",
                          .headers = {{"Set-Cookie", "id=1; Path=/"}, {"Cache-Control", "max-age=600"}},
                          .body = "x"}});
    auto configuration = SessionConfiguration::ephemeral();
    // The route allows storing for 600 seconds, so with a cache the second round would not reach
    // the service.
    configuration.urlCache = nullptr;
    configuration.httpAdditionalHeaders.set("User-Agent", "IconAgent/1");
    auto session = Session::make(configuration);
    for (int i = 0; i < 2; ++i) {
        std::optional<DataResponse<Bytes>> answer;
        session->request(service().url("/cookie"))->responseData([&](const DataResponse<Bytes>& r) { answer = r; });
        ASSERT_TRUE(runMainQueueUntil([&] { return answer.has_value(); }));
    }
    const auto requests = service().requests("/cookie");
    ASSERT_EQ(requests.size(), 2u) << "nothing is cached";
    for (const auto& request : requests) {
        EXPECT_EQ(request.header("user-agent"), "IconAgent/1");
        // The first answer set a cookie. Its absence from the second request shows that it was not
        // kept.
        EXPECT_FALSE(request.header("cookie"));
        EXPECT_FALSE(request.header("authorization"));
    }
}

TEST_F(SessionIntegrationTest, BodiesPastTheirBoundEndTheRequestWithoutARepeat) {
    constexpr std::size_t bound = 1 << 20;
    // Three bodies around the bound of 1048576 bytes: one of exactly that size, one without an
    // end, and one whose Content-Length announces a single byte too many.
    service().setRoutes({
        {.path = "/exact", .bodyFile = writeBytes(scratch_.path() / "exact", patternBytes(bound))},
        {.path = "/endless", .endless = true},
        {.path = "/declared", .endless = true, .headers = {{"Content-Length", std::to_string(bound + 1)}}},
    });
    auto session = Session::make(SessionConfiguration::ephemeral());
    auto hooks = std::make_shared<CountingHooks>();
    session->setRetrier(hooks);
    auto queue = DispatchQueue::serial("bound-test");
    struct Answer {
        DataResponse<Bytes> response;
        std::size_t streamed = 0;
    };
    // Sends one bounded GET and waits for its end on the serial queue. The number of streamed
    // bytes is returned beside the answer, because a streamed body does not appear in the result.
    auto fetch = [&](const std::string& path, bool stream) {
        auto request = session->request(bounded(service().url(path), bound));
        auto streamed = std::make_shared<std::size_t>(0);
        if (stream) request->stream(queue, [streamed](const Bytes& chunk) { *streamed += chunk.size(); });
        std::optional<DataResponse<Bytes>> answer;
        std::atomic<bool> done{false};
        request->responseData(queue, [&](const DataResponse<Bytes>& response) {
            answer = response;
            done = true;
        });
        EXPECT_TRUE(zelk::testsupport::eventually([&] { return done.load(); }, std::chrono::seconds(60)));
        // If no answer came, an error stands in that none of the cases expects, so the caller's
        // checks fail instead of reading an empty optional.
        return Answer{answer.value_or(DataResponse<Bytes>{{}, {}, {}, HTTPError::urlError(URLErrorCode::unknown)}),
                      *streamed};
    };

    const auto exact = fetch("/exact", false);
    ASSERT_TRUE(exact.response.result.isSuccess()) << exact.response.result.error().what();
    // The bound is inclusive: a body of exactly this size is delivered whole.
    EXPECT_EQ(exact.response.result.value().size(), bound);

    for (const auto* path : {"/endless", "/declared"}) {
        for (const bool stream : {false, true}) {
            SCOPED_TRACE(std::string(path) + (stream ? ", streamed" : ", kept"));
            const auto answer = fetch(path, stream);
            ASSERT_TRUE(answer.response.result.isFailure());
            EXPECT_TRUE(answer.response.result.error().isURLError(URLErrorCode::dataLengthExceedsMaximum))
                << answer.response.result.error().what();
            // The response is still there, with status 200, so the failure comes from the size of
            // the body and not from the status.
            ASSERT_TRUE(answer.response.response);
            EXPECT_EQ(answer.response.response->statusCode, 200);
            EXPECT_TRUE(!answer.response.data || answer.response.data->empty()) << "no part of the body is kept";
            // Chunks below the bound may already have been delivered when the excess is noticed,
            // but never more bytes than the bound allows.
            EXPECT_LE(answer.streamed, bound);
            // The declared length alone refuses the answer: not a byte of its body is taken.
            if (std::string(path) == "/declared") {
                EXPECT_EQ(answer.streamed, 0u);
            }
        }
        // One request for the kept and one for the streamed pass; a repeat would raise the count.
        EXPECT_EQ(service().requests(path).size(), 2u);
    }
    EXPECT_TRUE(hooks->errors.empty()) << "an answer past its bound is never sent again";

    // A download too: its file goes, the destination is never made.
    const auto destination = scratch_.path() / "out" / "endless";
    // Both destinations are the same path, so one check covers the file whatever the status of the
    // answer.
    zelk::platform::testing::DownloadsByStatus downloads(scratch_.path() / "tmp", destination, destination);
    const auto download = downloads(bounded(service().url("/endless"), bound));
    ASSERT_TRUE(download.error);
    EXPECT_TRUE(download.error->isURLError(URLErrorCode::dataLengthExceedsMaximum)) << download.error->what();
    EXPECT_FALSE(fs::exists(destination));
    // The partly received file has to be gone as well, not just kept away from the destination.
    EXPECT_TRUE(fs::is_empty(downloads.configuration().temporaryDirectory));
}

TEST_F(SessionIntegrationTest, ATrickleEndsAtTheDeadlineOrAtTheLowSpeedCutOff) {
    // Both routes keep sending small pieces, so the connection is never silent for long and a
    // plain idle limit would not end them.
    service().setRoutes({{.path = "/trickle", .trickle = 1.0}, {.path = "/drip", .trickle = 0.2}});
    auto session = Session::make(SessionConfiguration::ephemeral());
    // Each case leaves one limit to strike first. "/trickle" has its deadline at 2 seconds, far
    // before its time-out of 20. "/drip" sets no deadline, and the default of six times 2 seconds,
    // 12 in all, comes later than the low-speed cut-off.
    const struct {
        const char* path;
        double timeout;
        std::optional<double> deadline;
        bool endsAtTheDeadline;
    } cases[] = {
        // A byte every second never lets the idle time-out come; the deadline does.
        {"/trickle", 20, 2.0, true},
        // Five bytes a second stay far below the low-speed floor for the idle time-out's span,
        // well before the default deadline (six times the time-out).
        {"/drip", 2, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        URLRequest request(service().url(c.path));
        request.timeoutInterval = c.timeout;
        request.deadlineInterval = c.deadline;
        const auto answer = json(session->request(URLRequestConvertible::make(request)));
        ASSERT_TRUE(answer.result.isFailure());
        const auto& error = answer.result.error();
        EXPECT_TRUE(error.isURLError(URLErrorCode::timedOut)) << error.what();
        // Both limits give the same error code, so the message has to tell them apart. The
        // comparison works in both directions: "/drip" fails the test if its message does speak of
        // a deadline.
        EXPECT_EQ(std::string(error.what()).find("deadline") != std::string::npos, c.endsAtTheDeadline) << error.what();
        ASSERT_TRUE(answer.response) << "the head had arrived";
        // A single logged request shows that the time-out did not lead to a second attempt.
        EXPECT_EQ(service().requests(c.path).size(), 1u);
    }
}

}  // namespace
