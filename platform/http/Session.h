#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/http/HTTPTypes.h"
#include "platform/http/ParameterEncoding.h"
#include "platform/http/ServerTrust.h"
#include "platform/http/URLCache.h"
#include "platform/json/BoundedJSON.h"

namespace zelk::platform {

class Session;
class Request;

/// Anything that can be turned into a URL request. Called again for every
/// attempt of a request (retries included).
class URLRequestConvertible {
public:
    using Ptr = std::shared_ptr<const URLRequestConvertible>;
    virtual ~URLRequestConvertible() noexcept = default;
    /// The request; throws when it cannot be formed (the request then fails without being sent).
    virtual URLRequest asURLRequest() const = 0;

    /// A convertible that answers a fixed request.
    static Ptr make(URLRequest request);
};

/// Sees every request of its session just before it is sent (each retry included).
class RequestAdapter {
public:
    using Ptr = std::shared_ptr<RequestAdapter>;
    virtual ~RequestAdapter() noexcept = default;
    /// The request to send. May throw; the attempt then fails with a
    /// `requestAdaptation` error, which goes to the retrier.
    virtual URLRequest adapt(URLRequest request) = 0;
};

/// Answers whether to send a failed request again: a flag and a delay in seconds.
using RequestRetryCompletion = std::function<void(bool shouldRetry, double timeDelay)>;

/// Decides, for every failed attempt of its session's requests (transport
/// errors, failed validation, adaptation errors; never cancellation nor a body
/// past the request's bound), whether and when the request is sent again.
class RequestRetrier {
public:
    using Ptr = std::shared_ptr<RequestRetrier>;
    virtual ~RequestRetrier() noexcept = default;
    /// Called on the session's delegate queue. `completion` must be called once,
    /// now or later, from any thread; it never calls back into the retrier synchronously.
    virtual void should(Session& session, const std::shared_ptr<Request>& request, const HTTPError& error,
                        RequestRetryCompletion completion) = 0;
};

/// Decides a redirect of one of its session's requests: answers the request
/// to send instead (the one given, or a changed one), or none to deliver the
/// redirect answer itself as the response. Called on the session's network
/// thread; must not block. A redirect to a scheme other than http and https
/// never reaches it: the request fails with `unsupportedURL`, as it does
/// without a handler.
using RedirectHandler =
    std::function<std::optional<URLRequest>(const URLRequest& newRequest, const HTTPURLResponse& redirectResponse)>;

/// Settings of a session. No session keeps cookies or credentials.
struct SessionConfiguration {
    /// Used for requests whose own policy is `useProtocolCachePolicy`.
    CachePolicy requestCachePolicy = CachePolicy::useProtocolCachePolicy;
    /// Limit for a whole transfer, in seconds, beside each request's own deadline.
    double timeoutIntervalForResource = 7 * 24 * 3600;
    /// Where GET responses are cached; none: no caching.
    URLCache::Ptr urlCache;
    /// Header fields sent with every request that does not set them itself.
    HTTPHeaders httpAdditionalHeaders;
    /// PEM file of the anchors for the default trust evaluation. None: the
    /// setting `ZELK_HTTP_CA_FILE` from the environment when set, else the system's anchors.
    std::optional<std::filesystem::path> caFile;
    /// Connection redirections "HOST:PORT:CONNECT-HOST:CONNECT-PORT" (an empty
    /// HOST or PORT matches any). None: the comma-separated setting
    /// `ZELK_HTTP_CONNECT_TO` from the environment when set. The URL's host
    /// still names the server for TLS and the Host field.
    std::optional<std::vector<std::string>> connectTo;
    /// Where downloads are written until they are complete; empty: the system's temporary directory.
    std::filesystem::path temporaryDirectory;

    /// The shared URL cache.
    static SessionConfiguration default_();
    /// A private in-memory cache of its own; set `urlCache` to none for no cache at all.
    static SessionConfiguration ephemeral();
};

/// A request of a session: sent when its first response handler is added (or
/// `resume()` is called), retried through the session's retrier, finished once.
/// Response handlers run once, after the last attempt, on their queue. Retry
/// delays run on the dispatch clock (a virtual clock in tests); transfer
/// time-outs on real time. A cancelled request is never retried.
class Request : public std::enable_shared_from_this<Request> {
public:
    using Ptr = std::shared_ptr<Request>;
    using Validation = std::function<std::optional<HTTPError>(const URLRequest&, const HTTPURLResponse&)>;

    virtual ~Request();
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    /// The URL request of the current attempt, as adapted; none before the
    /// first attempt or when it could not be formed.
    std::optional<URLRequest> request() const;
    /// The response of the last attempt, if one arrived.
    std::optional<HTTPURLResponse> response() const;
    /// The body received for the last attempt (data requests only), shared, not copied.
    std::shared_ptr<const Bytes> data() const;
    /// How many times the request has been sent again.
    unsigned retryCount() const;
    /// The error of the last attempt, if any.
    std::optional<HTTPError> error() const;
    bool isFinished() const;

    /// Sends the request if it has not been sent yet.
    void resume();
    /// Stops the request, also in the middle of its body; it finishes with the
    /// `cancelled` error unless it finished already. No body chunk is streamed
    /// after this call, not even one that had already been queued.
    void cancel();

    /// Fails every response whose status is outside 200 to 299. Add before the first handler.
    Request& validate();
    Request& validate(Validation validation);

protected:
    friend class Session;
    struct Shared;
    struct AttemptOutcome;
    Request(std::shared_ptr<Shared> shared, URLRequestConvertible::Ptr convertible, bool isDownload);

    /// Runs `deliver` on the session's delegate queue once the request has
    /// finished (at once when it has), then sends the request if needed.
    void whenFinished(std::function<void()> deliver);

    /// Settles an attempt whose transfer ended: the subclass keeps or moves the
    /// body. Answers the attempt's error (the transfer's or its own).
    virtual std::optional<HTTPError> completeAttempt(AttemptOutcome& outcome) = 0;

    std::shared_ptr<Shared> shared_;
    mutable std::mutex mutex_;
    /// Takes the body's chunks on the network thread instead of the body being kept (guarded by mutex_).
    std::function<void(Bytes)> chunkSink_;
    /// Set at once by cancel(), before the cancellation reaches the transfer.
    std::atomic<bool> cancelRequested_{false};

private:
    // One attempt, step by step; a step that ends the attempt reports it itself.
    void startAttempt();
    /// Whether the attempt goes on: false (having finished the request) when
    /// it was cancelled or its session invalidated.
    bool attemptWanted();
    /// The converted and adapted request, recorded as the attempt's.
    std::optional<URLRequest> makeURLRequest();
    CachePolicy cachePolicyFor(const URLRequest& urlRequest) const;
    /// Whether the cache answered the attempt under `policy`.
    bool answeredFromCache(const URLRequest& urlRequest, CachePolicy policy);
    void sendTransfer(URLRequest urlRequest, CachePolicy policy);
    /// A new empty file for a download's body.
    std::optional<std::filesystem::path> makeDownloadFile();
    void attemptFinished(AttemptOutcome outcome);
    void retryDecided(bool shouldRetry, double timeDelay, const HTTPError& error);
    void finish(std::optional<HTTPError> error);

    URLRequestConvertible::Ptr convertible_;
    bool isDownload_;
    std::vector<Validation> validations_;
    std::optional<URLRequest> request_;
    std::optional<HTTPURLResponse> response_;
    std::shared_ptr<const Bytes> data_;
    std::optional<HTTPError> error_;
    unsigned retryCount_ = 0;
    bool started_ = false;
    bool cancelled_ = false;
    bool finished_ = false;
    std::uint64_t transferId_ = 0;
    std::vector<std::function<void()>> pending_;
};

/// A request whose body is kept in memory.
class DataRequest final : public Request {
public:
    using Ptr = std::shared_ptr<DataRequest>;

    /// Hands each chunk of the body to `handler` on `queue` (the main queue when
    /// none), in the order the chunks arrive, before the response handlers run
    /// when those use the same serial queue. The body is then not kept: the
    /// response handlers see empty data. The chunks of a redirect that the
    /// session follows are not streamed. Add before the first response handler.
    DataRequest& stream(DispatchQueue::Ptr queue, std::function<void(const Bytes&)> handler);

    /// The body as it arrived. Empty bodies succeed.
    DataRequest& responseData(DispatchQueue::Ptr queue, std::function<void(const DataResponse<Bytes>&)> handler);
    DataRequest& responseData(std::function<void(const DataResponse<Bytes>&)> handler) {
        return responseData(nullptr, std::move(handler));
    }
    /// The body parsed as JSON, any value at the top level. An empty body fails
    /// (but a 204 or 205 answer gives null), and so does one longer than
    /// `maxBytes` or nested deeper than `maxJSONDepth`, as text that is no JSON does.
    DataRequest& responseJSON(DispatchQueue::Ptr queue,
                              std::function<void(const DataResponse<nlohmann::json>&)> handler,
                              std::size_t maxBytes = maxJSONResponseBytes);
    DataRequest& responseJSON(std::function<void(const DataResponse<nlohmann::json>&)> handler) {
        return responseJSON(nullptr, std::move(handler));
    }

    DataRequest& validate() {
        Request::validate();
        return *this;
    }
    DataRequest& validate(Validation validation) {
        Request::validate(std::move(validation));
        return *this;
    }

    DataRequest(std::shared_ptr<Shared> shared, URLRequestConvertible::Ptr convertible)
        : Request(std::move(shared), std::move(convertible), false) {}

private:
    std::optional<HTTPError> completeAttempt(AttemptOutcome& outcome) override;
};

/// Where a download goes, decided per response.
struct DownloadOptions {
    bool removePreviousFile = false;
    bool createIntermediateDirectories = false;
};
struct DownloadDestination {
    std::filesystem::path url;
    DownloadOptions options;
};

struct DownloadResponse {
    std::optional<URLRequest> request;
    std::optional<HTTPURLResponse> response;
    /// Where the body was written while it arrived.
    std::optional<std::filesystem::path> temporaryURL;
    /// Where the body was moved.
    std::optional<std::filesystem::path> destinationURL;
    std::optional<HTTPError> error;
};

/// A request whose body is written to a temporary file and, once the transfer
/// has succeeded, moved to the place the destination decides. A failed
/// transfer removes the temporary file and leaves every destination untouched.
class DownloadRequest final : public Request {
public:
    using Ptr = std::shared_ptr<DownloadRequest>;
    using Destination =
        std::function<DownloadDestination(const std::filesystem::path& temporaryURL, const HTTPURLResponse& response)>;
    using Request::response;

    DownloadRequest& response(DispatchQueue::Ptr queue, std::function<void(const DownloadResponse&)> handler);
    DownloadRequest& response(std::function<void(const DownloadResponse&)> handler) {
        return response(nullptr, std::move(handler));
    }

    DownloadRequest& validate() {
        Request::validate();
        return *this;
    }
    DownloadRequest& validate(Validation validation) {
        Request::validate(std::move(validation));
        return *this;
    }

    DownloadRequest(std::shared_ptr<Shared> shared, URLRequestConvertible::Ptr convertible, Destination destination)
        : Request(std::move(shared), std::move(convertible), true), destination_(std::move(destination)) {}

private:
    std::optional<HTTPError> completeAttempt(AttemptOutcome& outcome) override;
    Destination destination_;
    std::optional<std::filesystem::path> temporaryURL_;
    std::optional<std::filesystem::path> destinationURL_;
};

/// A set of requests sent by one network thread (libcurl with OpenSSL), with a
/// request adapter, a retrier and a server-trust policy manager. Response
/// handlers run on the queue given to them, the main queue by default.
/// Destroying the session cancels what is still in flight.
class Session : public std::enable_shared_from_this<Session> {
public:
    using Ptr = std::shared_ptr<Session>;

    static Ptr make(SessionConfiguration configuration = SessionConfiguration::default_(),
                    ServerTrustPolicyManager::Ptr serverTrustPolicyManager = nullptr);
    /// The process's shared session with the default configuration.
    static const Ptr& default_();
    /// The queue of response handlers that are given none: the main queue.
    static DispatchQueue::Ptr defaultResponseQueue() { return DispatchQueue::main(); }

    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    const SessionConfiguration& configuration() const;
    const ServerTrustPolicyManager::Ptr& serverTrustPolicyManager() const;

    void setAdapter(RequestAdapter::Ptr adapter);
    RequestAdapter::Ptr adapter() const;
    void setRetrier(RequestRetrier::Ptr retrier);
    RequestRetrier::Ptr retrier() const;
    /// None (the default): http and https redirects are followed.
    void setRedirectHandler(RedirectHandler handler);

    DataRequest::Ptr request(URLRequestConvertible::Ptr convertible);
    /// A request for `url` with the method, parameters (in `encoding`) and header fields.
    DataRequest::Ptr request(const std::string& url, HTTPMethod method = HTTPMethod::get,
                             std::optional<Parameters> parameters = std::nullopt,
                             ParameterEncoding::Ptr encoding = URLEncoding::default_(), HTTPHeaders headers = {});
    DownloadRequest::Ptr download(URLRequestConvertible::Ptr convertible, DownloadRequest::Destination destination);

private:
    Session(SessionConfiguration configuration, ServerTrustPolicyManager::Ptr manager);
    std::shared_ptr<Request::Shared> core_;
};

/// For the start of an application: no session sets up the network library (libcurl
/// and the many libraries it loads) until releaseNetworkStart() is called or `bound`
/// has passed; the requests made meanwhile wait and are then sent. Loading it beside
/// the construction of the first window slows that down.
void holdNetworkStart(std::chrono::milliseconds bound);
/// Ends the hold: waiting requests are sent at once. Does nothing without a hold.
void releaseNetworkStart();

}  // namespace zelk::platform
