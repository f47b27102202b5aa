/*
 * Runs HTTP requests for a session, with adapters, validation, retries, caching and downloads.
 * Session owns a Shared core that its requests also hold; each request's steps run on the core's
 * serial delegate queue, while CurlEngine does the transfers. An attempt goes from startAttempt()
 * through conversion, adaptation and the cache to sendTransfer(), and its outcome comes back to
 * attemptFinished(), which finishes the request or asks the retrier. finish() takes effect once
 * and releases the waiting response handlers, which pass their results to the caller's queue. Each
 * request's mutex guards the state that callers may read from other threads.
 */
#include "platform/http/Session.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <system_error>

#include "platform/http/CurlEngine.h"
#include "platform/http/URL.h"

namespace zelk::platform {

namespace {

// Rethrows to reach the text behind the pointer. A null pointer, or a thrown object that is not a
// std::exception, falls through to the last line.
std::string describe(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
    }
    return "unknown error";
}

std::optional<std::filesystem::path> caFileSetting() {
    // A variable set to nothing counts as not set.
    if (const char* value = std::getenv("ZELK_HTTP_CA_FILE"); value && *value) return std::filesystem::path(value);
    return std::nullopt;
}

// Splits at commas and drops empty entries. For "a,,b" the first round takes "a" and moves start
// to 2, the second finds end equal to start and adds nothing, the third takes "b".
std::vector<std::string> connectToSetting() {
    std::vector<std::string> entries;
    const char* value = std::getenv("ZELK_HTTP_CONNECT_TO");
    if (!value) return entries;
    std::string text(value);
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) entries.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return entries;
}

// Hands out a copy of the stored request on each call, so what an adapter changed in one attempt
// does not carry over to the next.
class FixedConvertible final : public URLRequestConvertible {
public:
    explicit FixedConvertible(URLRequest request) : request_(std::move(request)) {}
    URLRequest asURLRequest() const override { return request_; }

private:
    URLRequest request_;
};

// Keeps the parts and builds the request anew for each attempt. A bad URL or an encoding failure
// therefore appears when the attempt runs, as a conversion error of the request, and not as an
// exception out of Session::request().
class BuiltConvertible final : public URLRequestConvertible {
public:
    BuiltConvertible(std::string url, HTTPMethod method, std::optional<Parameters> parameters,
                     ParameterEncoding::Ptr encoding, HTTPHeaders headers)
        : url_(std::move(url)),
          method_(method),
          parameters_(std::move(parameters)),
          encoding_(std::move(encoding)),
          headers_(std::move(headers)) {}
    URLRequest asURLRequest() const override {
        // Checked before encoding, so a bad URL is reported as such and not as a parameter
        // failure.
        if (!URL::make(url_)) throw HTTPError::urlError(URLErrorCode::badURL, url_);
        URLRequest request(url_);
        request.httpMethod = methodText(method_);
        request.headers = headers_;
        // Without an encoding the parameters are left out.
        return encoding_ ? encoding_->encode(std::move(request), parameters_) : request;
    }

private:
    std::string url_;
    HTTPMethod method_;
    std::optional<Parameters> parameters_;
    ParameterEncoding::Ptr encoding_;
    HTTPHeaders headers_;
};

// Numbers the sessions so that their queue labels differ; atomic because sessions may be made on
// several threads.
std::atomic<unsigned> gSessionCounter{0};

}  // namespace

// ---------------------------------------------------------------------------

struct Request::Shared {
    // This and the next three fields are set in Session's constructor, before a request can exist,
    // and are then read without the lock.
    SessionConfiguration configuration;
    ServerTrustPolicyManager::Ptr trustManager;
    DispatchQueue::Ptr delegateQueue;
    std::shared_ptr<detail::CurlEngine> engine;
    // Weak, since the session owns this object: a strong pointer would form a cycle and ~Session
    // would not run.
    std::weak_ptr<Session> owner;
    // Set when the session goes away. Requests may outlive it, and they read this flag to cancel a
    // new attempt or give up a retry.
    std::atomic<bool> invalidated{false};

    // Guards the three handlers below, which can be replaced while requests run.
    mutable std::mutex mutex;
    RequestAdapter::Ptr adapter;
    RequestRetrier::Ptr retrier;
    RedirectHandler redirectHandler;

    // Returns a copy taken under the lock. The caller then uses the adapter unlocked, and it stays
    // alive even if setAdapter() replaces it meanwhile. The two getters below work alike.
    RequestAdapter::Ptr currentAdapter() const {
        std::lock_guard lock(mutex);
        return adapter;
    }
    RequestRetrier::Ptr currentRetrier() const {
        std::lock_guard lock(mutex);
        return retrier;
    }
    RedirectHandler currentRedirectHandler() const {
        std::lock_guard lock(mutex);
        return redirectHandler;
    }
    // The configuration wins over the environment. The variable is read again for each transfer,
    // so a change applies from the next attempt on.
    std::optional<std::filesystem::path> caFile() const {
        return configuration.caFile ? configuration.caFile : caFileSetting();
    }
    // A configured list wins even when it is empty, which is how a session opts out of the
    // environment's entries.
    std::vector<std::string> connectTo() const {
        return configuration.connectTo ? *configuration.connectTo : connectToSetting();
    }
};

// What one attempt produced, whether it came from the network, the cache or a failure before
// sending. Each of these ends in attemptFinished(), so validation and retry are decided in one
// place.
struct Request::AttemptOutcome {
    std::optional<HTTPURLResponse> response;
    Bytes data;
    std::optional<HTTPError> error;
    bool fromCache = false;
    CachePolicy effectivePolicy = CachePolicy::useProtocolCachePolicy;
    // The temporary file of a download, unset for other requests. Whoever handles the outcome must
    // move or remove it.
    std::optional<std::filesystem::path> file;
};

URLRequestConvertible::Ptr URLRequestConvertible::make(URLRequest request) {
    return std::make_shared<FixedConvertible>(std::move(request));
}

SessionConfiguration SessionConfiguration::default_() {
    SessionConfiguration configuration;
    configuration.urlCache = URLCache::shared();
    return configuration;
}

SessionConfiguration SessionConfiguration::ephemeral() {
    SessionConfiguration configuration;
    // A cache object of its own, so nothing is read from or stored in the shared one. Copies of
    // this configuration still share it through the pointer.
    configuration.urlCache = std::make_shared<URLCache>();
    return configuration;
}

// ---------------------------------------------------------------------------
// Request

Request::Request(std::shared_ptr<Shared> shared, URLRequestConvertible::Ptr convertible, bool isDownload)
    : shared_(std::move(shared)), convertible_(std::move(convertible)), isDownload_(isDownload) {}

Request::~Request() = default;

std::optional<URLRequest> Request::request() const {
    std::lock_guard lock(mutex_);
    return request_;
}
std::optional<HTTPURLResponse> Request::response() const {
    std::lock_guard lock(mutex_);
    return response_;
}
// Hands out the pointer, not the bytes: when a later attempt resets data_, a caller that still
// holds the earlier body keeps it.
std::shared_ptr<const Bytes> Request::data() const {
    std::lock_guard lock(mutex_);
    return data_;
}
unsigned Request::retryCount() const {
    std::lock_guard lock(mutex_);
    return retryCount_;
}
std::optional<HTTPError> Request::error() const {
    std::lock_guard lock(mutex_);
    return error_;
}
bool Request::isFinished() const {
    std::lock_guard lock(mutex_);
    return finished_;
}

// Accepts 200 to 299, both included; 304 or 404 becomes a responseValidation error that carries
// the status code.
Request& Request::validate() {
    return validate([](const URLRequest&, const HTTPURLResponse& response) -> std::optional<HTTPError> {
        if (response.statusCode >= 200 && response.statusCode <= 299) return std::nullopt;
        return HTTPError(HTTPError::Kind::responseValidation, response.statusCode,
                         "response status code was unacceptable: " + std::to_string(response.statusCode));
    });
}

// Validations run in the order they were added and the first failure wins. attemptFinished()
// copies the list when an attempt ends, so one added later counts only from the next attempt.
Request& Request::validate(Validation validation) {
    std::lock_guard lock(mutex_);
    validations_.push_back(std::move(validation));
    return *this;
}

// Starts the request once. Each response handler calls this through whenFinished(), so repeated
// calls are normal and return at the started_ check.
void Request::resume() {
    {
        std::lock_guard lock(mutex_);
        if (started_) return;
        started_ = true;
    }
    auto self = shared_from_this();
    shared_->delegateQueue->async([self] { self->startAttempt(); });
}

void Request::cancel() {
    // Set at once on the calling thread, so that stream() stops delivering chunks before the
    // queued block below gets its turn.
    cancelRequested_ = true;
    auto self = shared_from_this();
    shared_->delegateQueue->async([self] {
        std::uint64_t transfer = 0;
        {
            std::lock_guard lock(self->mutex_);
            // A second cancel, or one after the end, changes nothing.
            if (self->finished_ || self->cancelled_) return;
            self->cancelled_ = true;
            transfer = self->transferId_;
        }
        if (transfer != 0) {
            // The transfer ends with `cancelled`, which finishes the request.
            self->shared_->engine->cancel(transfer);
        } else {
            // No transfer is running: the request has not started, waits for the retrier or sits
            // out a retry delay. It ends here, and a block still queued for it finds finished_ set
            // and returns.
            self->finish(HTTPError::urlError(URLErrorCode::cancelled));
        }
    });
}

// Runs `deliver` on the delegate queue once the request has finished, or right away there if it
// already has.
void Request::whenFinished(std::function<void()> deliver) {
    auto self = shared_from_this();
    shared_->delegateQueue->async([self, deliver = std::move(deliver)]() mutable {
        bool finished = false;
        {
            std::lock_guard lock(self->mutex_);
            finished = self->finished_;
            if (!finished) self->pending_.push_back(std::move(deliver));
        }
        if (finished) deliver();
    });
    // Comes after the block above was queued. On the serial queue the handler is thus registered
    // before the first attempt can begin.
    resume();
}

// Runs on the delegate queue, for the first attempt and for each retry. A step that stops the
// attempt has already finished the request or passed on an outcome, so the plain returns here lose
// nothing.
void Request::startAttempt() {
    if (!attemptWanted()) return;
    auto urlRequest = makeURLRequest();
    if (!urlRequest) return;
    const CachePolicy policy = cachePolicyFor(*urlRequest);
    if (answeredFromCache(*urlRequest, policy)) return;
    sendTransfer(std::move(*urlRequest), policy);
}

bool Request::attemptWanted() {
    bool cancel = false;
    {
        std::lock_guard lock(mutex_);
        if (finished_) return false;
        // A session that has gone away counts as a cancellation, so no new transfer goes to an
        // engine that has been stopped.
        if (cancelled_ || shared_->invalidated) cancelled_ = true;
        cancel = cancelled_;
    }
    // Done after the lock is released, because finish() takes the same mutex.
    if (cancel) {
        finish(HTTPError::urlError(URLErrorCode::cancelled));
        return false;
    }
    return true;
}

// Converts and adapts anew for each attempt, so a retry can carry what the adapter supplies by
// then, such as a renewed header.
std::optional<URLRequest> Request::makeURLRequest() {
    URLRequest urlRequest;
    try {
        urlRequest = convertible_->asURLRequest();
    } catch (...) {
        const auto thrown = std::current_exception();
        // A conversion failure ends the request directly, without asking the retrier. An adapter's
        // failure below goes through attemptFinished() and may be retried.
        finish(HTTPError(HTTPError::Kind::requestConversion, 0, describe(thrown), thrown));
        return std::nullopt;
    }
    if (auto adapter = shared_->currentAdapter()) {
        try {
            urlRequest = adapter->adapt(std::move(urlRequest));
        } catch (...) {
            const auto thrown = std::current_exception();
            {
                std::lock_guard lock(mutex_);
                // Clears what an earlier attempt left, so handlers do not see its response next to
                // this attempt's error.
                request_.reset();
                response_.reset();
                data_.reset();
            }
            AttemptOutcome outcome;
            outcome.error = HTTPError(HTTPError::Kind::requestAdaptation, 0, describe(thrown), thrown);
            attemptFinished(std::move(outcome));
            return std::nullopt;
        }
    }
    {
        std::lock_guard lock(mutex_);
        // Records the adapted request: this is what request(), the validations and the cache see.
        request_ = urlRequest;
        response_.reset();
        data_.reset();
    }
    return urlRequest;
}

// useProtocolCachePolicy on a request stands for "nothing special" and yields to the session's
// policy; any other value on the request wins.
CachePolicy Request::cachePolicyFor(const URLRequest& urlRequest) const {
    return urlRequest.cachePolicy == CachePolicy::useProtocolCachePolicy ? shared_->configuration.requestCachePolicy
                                                                         : urlRequest.cachePolicy;
}

// True means the attempt has been dealt with, by a cached answer or by an error, and nothing may
// be sent. False lets the transfer go ahead.
bool Request::answeredFromCache(const URLRequest& urlRequest, CachePolicy policy) {
    const auto& cache = shared_->configuration.urlCache;
    if (isDownload_ || !cache || urlRequest.httpMethod != "GET") return false;
    std::optional<URLCache::CachedURLResponse> cached;
    switch (policy) {
        case CachePolicy::returnCacheDataElseLoad:
        case CachePolicy::returnCacheDataDontLoad: cached = cache->cachedResponse(urlRequest); break;
        case CachePolicy::useProtocolCachePolicy:
            cached = cache->cachedResponse(urlRequest);
            // Under the protocol policy a stale entry counts as a miss. The two returnCacheData
            // policies above take an entry whatever its age.
            if (cached && !URLCache::isFresh(*cached, DispatchClock::current()->date())) cached.reset();
            break;
        default: break;
    }
    // A miss goes on to the network, except under returnCacheDataDontLoad, where it becomes the
    // resourceUnavailable error below.
    if (!cached && policy != CachePolicy::returnCacheDataDontLoad) return false;
    AttemptOutcome outcome;
    outcome.fromCache = true;
    outcome.effectivePolicy = policy;
    if (cached) {
        outcome.response = cached->response;
        outcome.data = std::move(cached->data);
    } else {
        outcome.error = HTTPError::urlError(URLErrorCode::resourceUnavailable, "not in the cache");
    }
    attemptFinished(std::move(outcome));
    return true;
}

void Request::sendTransfer(URLRequest urlRequest, CachePolicy policy) {
    detail::TransferSpec spec;
    // Parsed again although the convertible may have checked it, since an adapter can replace the
    // URL.
    const auto url = URL::make(urlRequest.url);
    if (!url) {
        AttemptOutcome outcome;
        outcome.error = HTTPError::urlError(URLErrorCode::badURL, urlRequest.url);
        attemptFinished(std::move(outcome));
        return;
    }
    if (shared_->trustManager) spec.policy = shared_->trustManager->serverTrustPolicy(url->host());
    // The shorter limit wins: a session limit of 60 with a request deadline of 20 gives 20.
    // Without a deadline of its own, the request's timeout interval supplies one.
    spec.resourceTimeout =
        std::min(shared_->configuration.timeoutIntervalForResource,
                 urlRequest.deadlineInterval.value_or(defaultDeadlineInterval(urlRequest.timeoutInterval)));
    // Moves the request away, so the host and the timeouts have to be read before this line.
    spec.request = std::move(urlRequest);
    spec.caFile = shared_->caFile();
    spec.connectTo = shared_->connectTo();
    spec.additionalHeaders = shared_->configuration.httpAdditionalHeaders;
    spec.onRedirect = shared_->currentRedirectHandler();
    if (!isDownload_) {
        std::lock_guard lock(mutex_);
        // Taken afresh for each attempt, so a retried transfer streams to the same handler.
        spec.onChunk = chunkSink_;
    }

    std::optional<std::filesystem::path> file;
    if (isDownload_) {
        file = makeDownloadFile();
        // makeDownloadFile() has already reported the failure.
        if (!file) return;
        spec.file = file;
    }

    auto self = shared_from_this();
    auto queue = shared_->delegateQueue;
    // The completion holds the request, which keeps it alive while its transfer runs even if the
    // caller has dropped it. It only repacks the result and hops to the delegate queue.
    const auto id = shared_->engine->add(std::move(spec), [self, queue, policy, file](detail::TransferResult result) {
        AttemptOutcome outcome;
        outcome.response = std::move(result.response);
        outcome.data = std::move(result.data);
        outcome.error = std::move(result.error);
        outcome.effectivePolicy = policy;
        outcome.file = file;
        queue->async([self, outcome = std::move(outcome)]() mutable { self->attemptFinished(std::move(outcome)); });
    });
    // The completion's block needs the serial queue that this method is running on, so
    // attemptFinished() cannot reset the id before it is stored here.
    std::lock_guard lock(mutex_);
    transferId_ = id;
}

// Creates an empty file for the transfer to fill and returns its path. On failure it reports the
// outcome itself and returns nothing, so the caller must simply stop.
std::optional<std::filesystem::path> Request::makeDownloadFile() {
    std::error_code ignored;
    auto directory = shared_->configuration.temporaryDirectory;
    if (directory.empty()) directory = std::filesystem::temp_directory_path(ignored);
    std::string pattern = (directory / "zelk-download-XXXXXX").string();
    // mkstemp replaces the X's in place and creates the file, which reserves the name. Only the
    // path is needed afterwards, so the descriptor is closed.
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) {
        AttemptOutcome outcome;
        outcome.error = HTTPError::urlError(URLErrorCode::cannotCreateFile, directory.string());
        attemptFinished(std::move(outcome));
        return std::nullopt;
    }
    ::close(fd);
    return pattern;
}

// The single exit of an attempt. It publishes the response, lets the subclass complete the
// attempt, validates, and then either finishes the request or asks the retrier.
void Request::attemptFinished(AttemptOutcome outcome) {
    std::vector<Validation> validations;
    bool cancelled = false;
    // The body moves to where every handler shares it.
    std::shared_ptr<const Bytes> body;
    // Without a response the body is dropped and data() stays null.
    if (!isDownload_ && outcome.response) body = std::make_shared<const Bytes>(std::move(outcome.data));
    {
        std::lock_guard lock(mutex_);
        transferId_ = 0;
        // The request has already ended, so no handler will take the download's file and it is
        // removed here.
        if (finished_) {
            if (outcome.file) {
                std::error_code ignored;
                std::filesystem::remove(*outcome.file, ignored);
            }
            return;
        }
        cancelled = cancelled_;
        response_ = outcome.response;
        data_ = std::move(body);
        validations = validations_;
    }
    // The transfer may succeed just before a cancel is handled. Setting the error here makes
    // completeAttempt() skip the cache, or remove the downloaded file, as for a failure.
    if (cancelled && !outcome.error) outcome.error = HTTPError::urlError(URLErrorCode::cancelled);

    // Must follow the block that sets data_, because DataRequest reads the body back through
    // data(). It is also called for failed attempts, so a download can clean up its file.
    std::optional<HTTPError> error = completeAttempt(outcome);
    const auto request = this->request();
    if (!error && outcome.response && request) {
        // Works on the copy taken above with the mutex free, so a validation may call the
        // request's own getters.
        for (const auto& validation : validations) {
            if (auto failure = validation(*request, *outcome.response)) {
                error = std::move(failure);
                break;
            }
        }
    }
    if (!error) {
        finish(std::nullopt);
        return;
    }
    // Once cancel() has been handled, whatever error the attempt ended with is reported as
    // cancelled, and the retrier is not asked.
    if (error->isCancelled() || cancelled) {
        finish(HTTPError::urlError(URLErrorCode::cancelled));
        return;
    }
    // A body past its bound would be as long again: like a body that is no JSON, it is no case for a repeat.
    if (error->isURLError(URLErrorCode::dataLengthExceedsMaximum)) {
        finish(std::move(error));
        return;
    }
    auto retrier = shared_->currentRetrier();
    // A strong pointer for the length of the call, since the retrier receives a reference to the
    // session.
    auto session = shared_->owner.lock();
    if (!retrier || !session || shared_->invalidated) {
        finish(std::move(error));
        return;
    }
    auto self = shared_from_this();
    // Makes the first answer count. A retrier that calls back twice, or that answers and then
    // throws, would otherwise start two attempts or finish a request that is about to be retried.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    const HTTPError failure = *error;
    try {
        retrier->should(*session, self, failure, [self, answered, failure](bool shouldRetry, double timeDelay) {
            if (answered->exchange(true)) return;
            // The answer may come later and from any thread, so the decision goes back to the
            // delegate queue.
            self->shared_->delegateQueue->async(
                [self, shouldRetry, timeDelay, failure] { self->retryDecided(shouldRetry, timeDelay, failure); });
        });
    } catch (...) {
        if (!answered->exchange(true)) finish(failure);
    }
}

// Acts on the retrier's answer. The request may have been cancelled or finished while the retrier
// was thinking, so its state is looked at again first.
void Request::retryDecided(bool shouldRetry, double timeDelay, const HTTPError& error) {
    bool cancelled = false;
    {
        std::lock_guard lock(mutex_);
        if (finished_) return;
        cancelled = cancelled_;
    }
    if (cancelled) {
        finish(HTTPError::urlError(URLErrorCode::cancelled));
        return;
    }
    if (!shouldRetry || shared_->invalidated) {
        finish(error);
        return;
    }
    auto self = shared_from_this();
    // A negative delay counts as 0; 0.5 becomes half a second in the clock's own unit.
    const auto delay =
        std::chrono::duration_cast<DispatchClock::Duration>(std::chrono::duration<double>(std::max(0.0, timeDelay)));
    shared_->delegateQueue->asyncAfter(delay, [self] {
        {
            std::lock_guard lock(self->mutex_);
            // A cancel during the delay has already finished the request. Returning here also
            // leaves retryCount_ at the number of retries that really began.
            if (self->finished_) return;
            ++self->retryCount_;
        }
        self->startAttempt();
    });
}

// Records the result and runs the waiting handlers. Later calls return at the finished_ check, so
// the first result stands.
void Request::finish(std::optional<HTTPError> error) {
    std::vector<std::function<void()>> pending;
    {
        std::lock_guard lock(mutex_);
        if (finished_) return;
        finished_ = true;
        error_ = std::move(error);
        // Taken out under the lock and run after it is released, because the handlers call
        // error(), data() and response(), which lock the same mutex. A handler that comes later
        // finds finished_ set in whenFinished() and runs at once.
        pending.swap(pending_);
    }
    for (auto& deliver : pending) deliver();
}

// ---------------------------------------------------------------------------
// DataRequest

std::optional<HTTPError> DataRequest::completeAttempt(AttemptOutcome& outcome) {
    if (outcome.error) return outcome.error;
    // Storing a cached answer again would stamp it with the current date and make an old response
    // look new.
    if (outcome.fromCache || !outcome.response) return std::nullopt;
    const auto& cache = shared_->configuration.urlCache;
    const auto request = this->request();
    const auto body = data();
    if (cache && request && body && outcome.effectivePolicy != CachePolicy::reloadIgnoringLocalAndRemoteCacheData &&
        URLCache::isCacheable(*request, *outcome.response) && cache->admits(body->size())) {
        cache->storeCachedResponse({*outcome.response, *body, DispatchClock::current()->date()}, *request);
    }
    return std::nullopt;
}

// Installs a sink for body chunks. sendTransfer() reads it when an attempt starts, so it must be
// set before resume() or the first response handler to catch the first attempt.
DataRequest& DataRequest::stream(DispatchQueue::Ptr queue, std::function<void(const Bytes&)> handler) {
    if (!queue) queue = Session::defaultResponseQueue();
    // The sink is stored in the request itself, so a strong pointer here would keep the request
    // alive for good.
    std::weak_ptr<DataRequest> weak = std::static_pointer_cast<DataRequest>(shared_from_this());
    // One handler object serves all chunks, so state it keeps carries over from one to the next
    // and no copy is made per chunk.
    auto shared = std::make_shared<std::function<void(const Bytes&)>>(std::move(handler));
    std::lock_guard lock(mutex_);
    chunkSink_ = [weak, queue, shared](Bytes chunk) {
        auto self = weak.lock();
        if (!self || self->cancelRequested_) return;
        queue->async([self, shared, chunk = std::move(chunk)] {
            // Checked again on the caller's queue: chunks that were already waiting there when
            // cancel() was called are dropped.
            if (!self->cancelRequested_) (*shared)(chunk);
        });
    };
    return *this;
}

// Reads the outcome on the delegate queue after the finish, then delivers it on the caller's
// queue. With a validation failure such as a 404, the result is the error while the response still
// carries the body.
DataRequest& DataRequest::responseData(DispatchQueue::Ptr queue,
                                       std::function<void(const DataResponse<Bytes>&)> handler) {
    if (!queue) queue = Session::defaultResponseQueue();
    auto self = std::static_pointer_cast<DataRequest>(shared_from_this());
    whenFinished([self, queue, handler = std::move(handler)] {
        auto error = self->error();
        auto data = self->data();
        // Copies the bytes, or uses an empty body when there are none, before the next line moves
        // the pointer away.
        auto result = error ? Result<Bytes>(*error) : Result<Bytes>(data ? *data : Bytes{});
        DataResponse<Bytes> response{self->request(), self->response(), std::move(data), std::move(result)};
        queue->async([handler, response = std::move(response)] { handler(response); });
    });
    return *this;
}

// Parses on the delegate queue and delivers on the caller's. A parsing failure is part of this
// handler's result only: the request has finished by then, its error() does not change and no
// retry follows.
DataRequest& DataRequest::responseJSON(DispatchQueue::Ptr queue,
                                       std::function<void(const DataResponse<nlohmann::json>&)> handler,
                                       std::size_t maxBytes) {
    if (!queue) queue = Session::defaultResponseQueue();
    auto self = std::static_pointer_cast<DataRequest>(shared_from_this());
    whenFinished([self, queue, handler = std::move(handler), maxBytes] {
        auto error = self->error();
        auto data = self->data();
        auto httpResponse = self->response();
        auto result = [&]() -> Result<nlohmann::json> {
            if (error) return *error;
            // 204 and 205 carry no content by definition, so they give JSON null. With another
            // status an empty body is an error.
            if (httpResponse && (httpResponse->statusCode == 204 || httpResponse->statusCode == 205)) {
                return nlohmann::json(nullptr);
            }
            if (!data || data->empty()) {
                return HTTPError(HTTPError::Kind::responseSerialization, 0,
                                 "JSON could not be serialized: the body was empty");
            }
            try {
                return parseJSON(*data, maxBytes);
            } catch (const nlohmann::json::parse_error& parseError) {
                return HTTPError(HTTPError::Kind::responseSerialization, 0,
                                 std::string("JSON could not be serialized: ") + parseError.what(),
                                 std::current_exception());
            }
        }();
        DataResponse<nlohmann::json> response{self->request(), httpResponse, std::move(data), std::move(result)};
        queue->async([handler, response = std::move(response)] { handler(response); });
    });
    return *this;
}

// ---------------------------------------------------------------------------
// DownloadRequest

namespace {

/// Moves `from` to `to` so that `to` appears whole or not at all.
bool moveFile(const std::filesystem::path& from, const std::filesystem::path& to, const DownloadOptions& options,
              std::string& problem) {
    std::error_code error;
    if (options.createIntermediateDirectories && to.has_parent_path()) {
        std::filesystem::create_directories(to.parent_path(), error);
        // The error code decides, not the return value, which is also false when the directories
        // exist already.
        if (error) {
            problem = error.message();
            return false;
        }
    }
    // exists() follows links and says no for a dangling one, so the link itself is looked for too.
    if (std::filesystem::exists(to, error) || std::filesystem::is_symlink(to, error)) {
        if (!options.removePreviousFile) {
            problem = "a file exists at the destination";
            return false;
        }
        std::filesystem::remove(to, error);
        if (error) {
            problem = error.message();
            return false;
        }
    }
    std::filesystem::rename(from, to, error);
    if (!error) return true;
    // rename cannot cross file systems; only that error leads on to the copy below.
    if (error != std::errc::cross_device_link) {
        problem = error.message();
        return false;
    }
    // Another file system: copy beside the destination, then rename there.
    std::string partial = (to.parent_path() / ("." + to.filename().string() + ".partial-XXXXXX")).string();
    // For "/data/a.bin" the copy is made as "/data/.a.bin.partial-" plus six characters. Being in
    // the same directory, it can be renamed to the destination in one step.
    const int fd = ::mkstemp(partial.data());
    if (fd < 0) {
        problem = "cannot create a file beside the destination";
        return false;
    }
    ::close(fd);
    // overwrite_existing is needed because mkstemp has just created an empty file under that name.
    std::filesystem::copy_file(from, partial, std::filesystem::copy_options::overwrite_existing, error);
    if (!error) std::filesystem::rename(partial, to, error);
    if (error) {
        problem = error.message();
        std::error_code ignored;
        std::filesystem::remove(partial, ignored);
        return false;
    }
    // The destination is complete by now, so a source that cannot be removed does not turn the
    // move into a failure.
    std::filesystem::remove(from, error);
    return true;
}

}  // namespace

// Moves a finished download to the place its destination closure names. The failures handled here
// remove the temporary file, so a retry, which makes a new one, leaves none behind.
std::optional<HTTPError> DownloadRequest::completeAttempt(AttemptOutcome& outcome) {
    std::error_code ignored;
    {
        std::lock_guard lock(mutex_);
        temporaryURL_ = outcome.file;
        // A retry must not show the destination of an earlier attempt.
        destinationURL_.reset();
    }
    if (outcome.error || !outcome.response || !outcome.file) {
        if (outcome.file) std::filesystem::remove(*outcome.file, ignored);
        if (outcome.error) return outcome.error;
        // An attempt with neither an error nor a response has nothing to hand to the destination
        // closure.
        return HTTPError::urlError(URLErrorCode::badServerResponse);
    }
    DownloadDestination destination;
    try {
        // Called with the mutex free, since it is the caller's code and may use the request.
        destination = destination_(*outcome.file, *outcome.response);
    } catch (const std::exception& error) {
        std::filesystem::remove(*outcome.file, ignored);
        return HTTPError::urlError(URLErrorCode::cannotMoveFile, error.what());
    }
    std::string problem;
    if (!moveFile(*outcome.file, destination.url, destination.options, problem)) {
        std::filesystem::remove(*outcome.file, ignored);
        return HTTPError::urlError(URLErrorCode::cannotMoveFile, destination.url.string() + ": " + problem);
    }
    std::lock_guard lock(mutex_);
    destinationURL_ = destination.url;
    return std::nullopt;
}

// Copies the outcome on the delegate queue once the request has finished, then delivers that copy
// on the caller's queue.
DownloadRequest& DownloadRequest::response(DispatchQueue::Ptr queue,
                                           std::function<void(const DownloadResponse&)> handler) {
    if (!queue) queue = Session::defaultResponseQueue();
    auto self = std::static_pointer_cast<DownloadRequest>(shared_from_this());
    whenFinished([self, queue, handler = std::move(handler)] {
        DownloadResponse response;
        response.request = self->request();
        response.response = self->response();
        response.error = self->error();
        {
            std::lock_guard lock(self->mutex_);
            response.temporaryURL = self->temporaryURL_;
            response.destinationURL = self->destinationURL_;
        }
        queue->async([handler, response = std::move(response)] { handler(response); });
    });
    return *this;
}

// ---------------------------------------------------------------------------
// Session

Session::Session(SessionConfiguration configuration, ServerTrustPolicyManager::Ptr manager)
    : core_(std::make_shared<Request::Shared>()) {
    core_->configuration = std::move(configuration);
    core_->trustManager = std::move(manager);
    // The increment comes first, so the first session's label ends in 1. The queue must be serial:
    // the order of a request's steps rests on it.
    core_->delegateQueue = DispatchQueue::serial("com.zelkvpn.http.session." + std::to_string(++gSessionCounter));
    core_->engine = std::make_shared<detail::CurlEngine>();
}

// Sessions are made here so that owner can be set. It needs the finished shared pointer, which the
// constructor does not have.
Session::Ptr Session::make(SessionConfiguration configuration, ServerTrustPolicyManager::Ptr manager) {
    Ptr session(new Session(std::move(configuration), std::move(manager)));
    session->core_->owner = session;
    return session;
}

const Session::Ptr& Session::default_() {
    // Kept past static destruction, but its network thread is stopped at
    // exit: nothing of it may run while the process tears down.
    static const Ptr* session = [] {
        auto* made = new Ptr(make());
        // Runs at exit, after the static has been set, so reading it inside the handler is valid.
        std::atexit([] { (*session)->core_->engine->stop(); });
        return made;
    }();
    return *session;
}

Session::~Session() {
    // Set before the engine stops, so that requests whose transfers end because of the stop find
    // the flag and are not retried.
    core_->invalidated = true;
    core_->engine->stop();
}

const SessionConfiguration& Session::configuration() const { return core_->configuration; }
const ServerTrustPolicyManager::Ptr& Session::serverTrustPolicyManager() const { return core_->trustManager; }

void Session::setAdapter(RequestAdapter::Ptr adapter) {
    std::lock_guard lock(core_->mutex);
    core_->adapter = std::move(adapter);
}
RequestAdapter::Ptr Session::adapter() const { return core_->currentAdapter(); }
void Session::setRetrier(RequestRetrier::Ptr retrier) {
    std::lock_guard lock(core_->mutex);
    core_->retrier = std::move(retrier);
}
RequestRetrier::Ptr Session::retrier() const { return core_->currentRetrier(); }
void Session::setRedirectHandler(RedirectHandler handler) {
    std::lock_guard lock(core_->mutex);
    core_->redirectHandler = std::move(handler);
}

// Only creates the request. Nothing is sent until resume() is called or a response handler is
// added, which leaves time to add validations and a stream.
DataRequest::Ptr Session::request(URLRequestConvertible::Ptr convertible) {
    return std::make_shared<DataRequest>(core_, std::move(convertible));
}

DataRequest::Ptr Session::request(const std::string& url, HTTPMethod method, std::optional<Parameters> parameters,
                                  ParameterEncoding::Ptr encoding, HTTPHeaders headers) {
    return request(std::make_shared<BuiltConvertible>(url, method, std::move(parameters), std::move(encoding),
                                                      std::move(headers)));
}

// The destination closure is called once an attempt has a response and a file, to say where that
// file goes.
DownloadRequest::Ptr Session::download(URLRequestConvertible::Ptr convertible,
                                       DownloadRequest::Destination destination) {
    return std::make_shared<DownloadRequest>(core_, std::move(convertible), std::move(destination));
}

}  // namespace zelk::platform
