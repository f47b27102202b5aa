/*
 * Runs HTTP transfers through libcurl's multi interface, on one network thread per engine. Adding
 * and cancelling only queue work under a mutex and wake that thread; its loop takes the queues,
 * sets up handles, drives libcurl, decides redirects and enforces the time-outs. libcurl's
 * callbacks run on the same thread and fill the Transfer passed to them as user pointer. An
 * accepted transfer ends in finish(), which calls its Done callback with no lock held; one refused
 * by a stopping engine gets its callback on the caller's thread. A process-wide hold can put off
 * the first use of libcurl while the application starts.
 */
#include "platform/http/CurlEngine.h"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/http/Session.h"
#include "platform/http/URL.h"

namespace zelk::platform::detail {

namespace {

using SteadyClock = std::chrono::steady_clock;

// The TLS library frees its state at exit unless told otherwise at its first start, while
// transfers and request teardown may still run on other threads: it is told so while this
// library loads, before anything in the process starts it.
[[maybe_unused]] const bool gTlsStateKeptAtExit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

// Several engines may start their threads at the same time; call_once lets one do the set-up while
// the others wait for it to end.
void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

/// Held while the application starts: no network thread sets libcurl up before.
struct StartHold {
    std::mutex mutex;
    std::condition_variable changed;
    // Empty means no hold. A time that has passed counts the same, so a release that never comes
    // delays the network only up to the bound.
    std::optional<SteadyClock::time_point> until;
};

StartHold& startHold() {
    // Never freed: network threads may still wait on it while the process exits.
    static StartHold& hold = *new StartHold;
    return hold;
}

// Carries one request from add() to its callback. It stays behind a unique_ptr that moves between
// the queue, the running map and finish(), so its address is fixed while libcurl keeps raw
// pointers to it and to its error buffer.
struct Transfer {
    std::uint64_t id = 0;
    TransferSpec spec;
    CurlEngine::Done done;
    CURL* easy = nullptr;
    // libcurl does not copy its lists, so both must last as long as the handle uses them.
    curl_slist* headerList = nullptr;
    curl_slist* connectToList = nullptr;
    std::FILE* file = nullptr;
    // Tells a failed disk write from other causes of CURLE_WRITE_ERROR.
    bool fileFailed = false;
    // Host of the current request, used to evaluate trust and to notice a redirect to another
    // host.
    std::string host;
    HTTPURLResponse response;
    bool hasResponse = false;
    Bytes data;
    /// Body bytes of the current response, wherever they went; its `Content-Length`, if it gave one.
    std::size_t bodyBytes = 0;
    std::optional<std::size_t> declaredLength;
    /// The body went, or was declared to go, past `maximumBodySize`.
    bool bodyTooLarge = false;
    // Set again by setUp(), so time spent in the queue does not count against the deadline.
    SteadyClock::time_point startedAt = SteadyClock::now();
    SteadyClock::time_point lastActivity = SteadyClock::now();
    // No real count is -1, so the first progress report is taken as activity.
    curl_off_t lastDown = -1;
    curl_off_t lastUp = -1;
    /// Redirects followed by `onRedirect`'s leave.
    int redirects = 0;
    char errorBuffer[CURL_ERROR_SIZE] = {};

    void touch() { lastActivity = SteadyClock::now(); }

    ~Transfer() {
        // The handle goes first, because it still refers to the lists and the buffer. finish() has
        // taken it off the multi handle by then.
        if (easy) curl_easy_cleanup(easy);
        if (headerList) curl_slist_free_all(headerList);
        if (connectToList) curl_slist_free_all(connectToList);
        if (file) std::fclose(file);
    }
};

// Limit for redirects followed through `onRedirect`; setUp() gives libcurl the same number for
// those it follows itself.
constexpr int kMaximumRedirects = 16;
/// Bytes a second below which a transfer counts as stalled once it stays there for its idle time-out.
constexpr long kLowSpeedLimit = 1024;

bool isRedirectStatus(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool isWebScheme(std::string scheme) {
    // The cast matters because tolower is undefined for negative values, which a plain char may
    // hold.
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    return scheme == "http" || scheme == "https";
}

/// Whether the body is a redirect's that `onRedirect` may still follow: it is
/// then kept until the redirect has been decided, not streamed.
bool mayBeFollowed(const Transfer& transfer) {
    return transfer.spec.onRedirect && isRedirectStatus(transfer.response.statusCode) &&
           transfer.response.headers.contains("Location");
}

/// Ends the transfer for a body past its bound; what was kept of it goes at once.
std::size_t refuseBody(Transfer& transfer) {
    transfer.bodyTooLarge = true;
    // Swapping frees the memory, where clear() would keep the capacity. The 0 answered below
    // differs from the length libcurl passed, which makes it abort the transfer.
    Bytes().swap(transfer.data);
    return 0;
}

/// Appends to the kept body, growing it at most to the body's bound (the declared length first).
void keep(Transfer& transfer, const char* buffer, std::size_t length) {
    // With a bound of 100 and 60 bytes filling a capacity of 60, a piece of 10 needs 70; doubling
    // gives 120, which is cut to 100. With a declared length of 50, a first piece of 20 reserves
    // 50 at once, so later pieces need no reallocation.
    Bytes& data = transfer.data;
    const std::size_t needed = data.size() + length;
    if (needed > data.capacity()) {
        const std::size_t limit = transfer.spec.request.maximumBodySize;
        std::size_t capacity = std::max(needed, data.capacity() * 2);
        if (data.empty() && transfer.declaredLength) capacity = std::max(needed, *transfer.declaredLength);
        data.reserve(std::min(capacity, std::max(limit, needed)));
    }
    data.insert(data.end(), buffer, buffer + length);
}

std::size_t onWrite(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    transfer->touch();
    if (transfer->bodyTooLarge) return 0;
    // Written as a subtraction so that no sum can overflow. bodyBytes starts at 0 with each
    // response head and does not pass the bound, so the difference cannot wrap: with a bound of
    // 100 and 90 received, 10 more pass and 11 are refused.
    if (length > transfer->spec.request.maximumBodySize - transfer->bodyBytes) return refuseBody(*transfer);
    transfer->bodyBytes += length;
    if (transfer->file) {
        if (std::fwrite(buffer, 1, length, transfer->file) != length) {
            transfer->fileFailed = true;
            return 0;
        }
    } else if (transfer->spec.onChunk && !mayBeFollowed(*transfer)) {
        // Handed over as a copy, because libcurl's buffer is valid only during this call.
        transfer->spec.onChunk(Bytes(buffer, buffer + length));
    } else {
        keep(*transfer, buffer, length);
    }
    return length;
}

std::size_t onHeader(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    // libcurl passes one whole header line a call, without a terminating zero, so the length has
    // to be carried along.
    const std::size_t length = size * count;
    transfer->touch();
    std::string_view line(buffer, length);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (line.substr(0, 5) == "HTTP/") {
        // A new response head (after an interim answer or a redirect) replaces the previous one.
        transfer->response.headers = HTTPHeaders();
        const auto space = line.find(' ');
        // "HTTP/1.1 404 Not Found" gives the three characters after the first space, "404". They
        // are copied into a string because atoi needs a terminator.
        transfer->response.statusCode =
            space == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(space + 1, 3)).c_str());
        transfer->hasResponse = true;
        // The bound applies to each response by itself, so the body of an earlier answer must not
        // use up room.
        transfer->bodyBytes = 0;
        transfer->declaredLength.reset();
        if (!transfer->file) transfer->data.clear();
        return length;
    }
    const auto colon = line.find(':');
    // The blank line that ends the head has no colon and leaves here.
    if (colon == std::string_view::npos) return length;
    std::string name(line.substr(0, colon));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    // An answer to HEAD may declare a length although no body follows, so it must not be refused
    // for it. Interim answers are left out too.
    if (HTTPHeaders::namesEqual(name, "Content-Length") && transfer->spec.request.httpMethod != "HEAD" &&
        transfer->response.statusCode >= 200) {
        std::size_t declared = 0;
        const auto [end, problem] = std::from_chars(value.data(), value.data() + value.size(), declared);
        // A length too long to read is too long to take; one that is no number is libcurl's to refuse.
        if (problem == std::errc::result_out_of_range ||
            (problem == std::errc() && end == value.data() + value.size() &&
             declared > transfer->spec.request.maximumBodySize)) {
            return refuseBody(*transfer);
        }
        // Only a hint for the first reservation in keep(), which cuts it to the bound.
        if (problem == std::errc()) transfer->declaredLength = declared;
    }
    // A repeated field is joined in order of arrival: "Vary: a" and then "Vary: b" are kept as "a,
    // b".
    if (auto existing = transfer->response.headers.value(name)) {
        transfer->response.headers.set(name, *existing + ", " + std::string(value));
    } else {
        transfer->response.headers.set(name, std::string(value));
    }
    return length;
}

// libcurl calls this even while nothing moves, so only a changed count renews the idle time.
// Answering 0 lets the transfer go on.
int onProgress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
    auto* transfer = static_cast<Transfer*>(user);
    if (downloaded != transfer->lastDown || uploaded != transfer->lastUp) {
        transfer->lastDown = downloaded;
        transfer->lastUp = uploaded;
        transfer->touch();
    }
    return 0;
}

// Takes the place of OpenSSL's own chain verification, so the policy's answer decides. It runs
// inside the handshake on the network thread: a slow policy holds up the engine's other transfers
// as well.
int verifyWithPolicy(X509_STORE_CTX* context, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    return detail::verifyPresentedChain(context, [transfer](std::vector<Bytes> chain) {
        ServerTrust trust(std::move(chain), transfer->host, transfer->spec.caFile);
        return transfer->spec.policy->evaluate(trust, transfer->host);
    });
}

// Runs once per new TLS context, before the handshake. `user` is the Transfer set as
// CURLOPT_SSL_CTX_DATA and is passed on to the verification callback.
CURLcode onSSLContext(CURL*, void* sslContext, void* user) {
    SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(sslContext), &verifyWithPolicy, user);
    return CURLE_OK;
}

// 3.2e9 seconds are about 101 years; in nanoseconds that is 3.2e18, which still fits a signed
// 64-bit count of at most about 9.2e18.
SteadyClock::duration seconds(double value) {
    // Beyond a century is as good as never, and stays within the clock's range.
    return std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(std::min(value, 3.2e9)));
}

std::string secondsText(double value) {
    char text[32];
    // %g drops trailing zeros: 60.0 becomes "60 s" and 2.5 becomes "2.5 s".
    std::snprintf(text, sizeof text, "%g s", value);
    return text;
}

HTTPError errorFor(CURLcode code, long osErrno, const char* detail) {
    URLErrorCode urlCode = URLErrorCode::unknown;
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY: urlCode = URLErrorCode::cannotFindHost; break;
        case CURLE_COULDNT_CONNECT:
            // The system's error number separates a machine without a network from a host that
            // does not answer or refuses.
            urlCode = (osErrno == ENETUNREACH || osErrno == ENETDOWN) ? URLErrorCode::notConnectedToInternet
                                                                      : URLErrorCode::cannotConnectToHost;
            break;
        case CURLE_OPERATION_TIMEDOUT: urlCode = URLErrorCode::timedOut; break;
        case CURLE_PEER_FAILED_VERIFICATION: urlCode = URLErrorCode::serverCertificateUntrusted; break;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_USE_SSL_FAILED:
        case CURLE_SSL_CACERT_BADFILE: urlCode = URLErrorCode::secureConnectionFailed; break;
        case CURLE_GOT_NOTHING:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_PARTIAL_FILE:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM: urlCode = URLErrorCode::networkConnectionLost; break;
        case CURLE_URL_MALFORMAT: urlCode = URLErrorCode::badURL; break;
        case CURLE_UNSUPPORTED_PROTOCOL: urlCode = URLErrorCode::unsupportedURL; break;
        case CURLE_TOO_MANY_REDIRECTS: urlCode = URLErrorCode::httpTooManyRedirects; break;
        // Fits only a failed file; loop() replaces this error when fileFailed is not set.
        case CURLE_WRITE_ERROR: urlCode = URLErrorCode::cannotCreateFile; break;
        case CURLE_WEIRD_SERVER_REPLY: urlCode = URLErrorCode::badServerResponse; break;
        default: break;
    }
    // The error buffer can be empty, in which case libcurl's general text for the code is used.
    std::string text = detail && *detail ? detail : curl_easy_strerror(code);
    return HTTPError::urlError(urlCode, text);
}

}  // namespace

// Shared between the engine and its network thread. The mutex guards the two queues, the flags and
// nextId, while `running` is touched by the network thread alone and needs no lock. The thread
// holds a shared_ptr to this state, so it stays alive even when the engine is destroyed from one
// of its own callbacks.
struct CurlEngine::State {
    std::mutex mutex;
    std::deque<std::unique_ptr<Transfer>> toAdd;
    std::vector<std::uint64_t> toCancel;
    // `stopping` is what add(), cancel() and the loop look at; `stopped` lets a second stop()
    // return at once.
    bool stopping = false;
    bool stopped = false;
    // Starts at 1 because add() answers 0 for a refused transfer.
    std::uint64_t nextId = 1;
    // Made by the network thread when it starts; until then nothing needs waking.
    std::atomic<CURLM*> multi = nullptr;
    std::thread thread;  // started, under the mutex, with the first transfer

    // Owned by the network thread.
    std::map<std::uint64_t, std::unique_ptr<Transfer>> running;

    ~State() {
        // loop() returns only after `running` is empty, so no easy handle is still attached here.
        if (multi) curl_multi_cleanup(multi);
    }

    void loop();
    /// Waits while the start hold lasts, unless the engine stops.
    void waitForStartHold();
    /// Wakes the network thread from its poll.
    void wake() {
        // Without this a poll could sleep on for up to 100 ms before new work is seen.
        // curl_multi_wakeup is made to be called from another thread. While the pointer is null
        // the loop has not begun, and its first pass takes the queues anyway.
        if (CURLM* made = multi.load()) curl_multi_wakeup(made);
    }
    bool setUp(Transfer& transfer);
    /// Puts the transfer's request (URL, method, body, header fields) on its handle.
    static void applyRequest(Transfer& transfer);
    // `deliver` makes the redirect answer itself the result, `followed` means the handle is
    // running again, and the other two end the transfer with an error.
    enum class RedirectStep { deliver, followed, tooMany, unsupported };
    /// Asks `onRedirect` about a finished redirect answer and, when it agrees,
    /// sends the new request on the same handle.
    RedirectStep followRedirect(Transfer& transfer);
    void finish(std::unique_ptr<Transfer> transfer, std::optional<HTTPError> error);
};

// Used by setUp() and again for each redirect followed on the same handle, so settings of the
// previous request may still be in place.
void CurlEngine::State::applyRequest(Transfer& t) {
    const URLRequest& request = t.spec.request;
    CURL* e = t.easy;
    if (auto url = URL::make(request.url)) t.host = url->host();
    curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());

    // Method and body.
    const std::string& method = request.httpMethod;
    // A custom method left from the request before would otherwise be sent in place of the GET a
    // redirect may have turned it into.
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, static_cast<const char*>(nullptr));
    if (method == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (method == "GET" && !request.httpBody) {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
        if (request.httpBody || method == "POST") {
            const Bytes empty;
            const Bytes& body = request.httpBody ? *request.httpBody : empty;
            // The size must be set before COPYPOSTFIELDS, which copies that many bytes; without it
            // libcurl would stop at the first zero byte of a binary body.
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
            curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, body.empty() ? "" : reinterpret_cast<const char*>(body.data()));
        }
        // A PUT with a body uses libcurl's POST handling with only the method word changed. A
        // DELETE without a body skips the body options and just gets its name.
        if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    // Header fields: the request's, then the session's where the request has none.
    HTTPHeaders headers = request.headers;
    for (const auto& [name, value] : t.spec.additionalHeaders) {
        if (!headers.contains(name)) headers.set(name, value);
    }
    // A request that names its own Accept-Encoding gets the body as it was sent: the null pointer
    // turns libcurl's decoding off.
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING,
                     headers.contains("Accept-Encoding") ? static_cast<const char*>(nullptr) : "");
    // The handle still points at the list freed here, which is fine only because no transfer is
    // running on it and a new list is set below.
    if (t.headerList) curl_slist_free_all(t.headerList);
    t.headerList = nullptr;
    for (const auto& [name, value] : headers) {
        // libcurl takes "Name:" with nothing after it as an order to leave the field out; "Name;"
        // sends it with an empty value.
        const std::string field = value.empty() ? name + ";" : name + ": " + value;
        t.headerList = curl_slist_append(t.headerList, field.c_str());
    }
    // Stops libcurl from adding "Expect: 100-continue" to larger bodies and waiting for the
    // interim answer.
    t.headerList = curl_slist_append(t.headerList, "Expect:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headerList);
}

// On false the transfer may hold a handle or lists already; the loop passes it to finish(), which
// lets them go with it.
bool CurlEngine::State::setUp(Transfer& t) {
    const URLRequest& request = t.spec.request;
    t.easy = curl_easy_init();
    if (!t.easy) return false;
    CURL* e = t.easy;
    applyRequest(t);
    // Lets loop() get from a finished handle back to its Transfer.
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errorBuffer);
    // Keeps libcurl from using signals for time-outs, which does not go well with several threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // With `onRedirect` libcurl must end at the redirect answer, so that followRedirect() can ask
    // first; without it libcurl follows by itself.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, t.spec.onRedirect ? 0L : 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 16L);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &onWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    // Progress reports are off by default, and onProgress would not be called.
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &onProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);

    // The idle time-out and the deadline are the network loop's; libcurl cuts off a trickle.
    const auto idleMs = static_cast<long>(std::max(1.0, request.timeoutInterval * 1000.0));
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, idleMs);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedLimit);
    // libcurl takes whole seconds here, so the value is rounded up: 2.5 becomes 3.
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::ceil(std::max(1.0, request.timeoutInterval))));

    for (const auto& entry : t.spec.connectTo) t.connectToList = curl_slist_append(t.connectToList, entry.c_str());
    if (t.connectToList) curl_easy_setopt(e, CURLOPT_CONNECT_TO, t.connectToList);

    // Server trust.
    if (t.spec.caFile) curl_easy_setopt(e, CURLOPT_CAINFO, t.spec.caFile->c_str());
    // Without a policy the chain and the host name are both checked, as in the default evaluation.
    const auto kind = t.spec.policy ? t.spec.policy->kind() : ServerTrustPolicy::Kind::performDefaultEvaluation;
    switch (kind) {
        case ServerTrustPolicy::Kind::performDefaultEvaluation:
            curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
            // 2 demands that the certificate matches the host name. A policy may switch that off
            // and still have the chain verified.
            curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, (!t.spec.policy || t.spec.policy->validatesHost()) ? 2L : 0L);
            break;
        case ServerTrustPolicy::Kind::disableEvaluation:
            curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
            curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
            break;
        case ServerTrustPolicy::Kind::customEvaluation:
            // Has to stay on: with peer verification off, OpenSSL goes on with the handshake
            // whatever the callback answers. The host name check below comes on top of the policy.
            curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
            curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
            // Every connection is judged afresh: no resumed TLS sessions.
            curl_easy_setopt(e, CURLOPT_SSL_SESSIONID_CACHE, 0L);
            curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &onSSLContext);
            curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &t);
            break;
    }

    if (t.spec.file) {
        // Empties an existing file at once, before any answer has come.
        t.file = std::fopen(t.spec.file->c_str(), "wb");
        if (!t.file) return false;
    }
    t.startedAt = SteadyClock::now();
    t.touch();
    return true;
}

// Expects a transfer that is no longer in `running`, and no lock held. The callback comes last,
// when the Transfer is gone, so it may add or cancel transfers or stop the engine.
void CurlEngine::State::finish(std::unique_ptr<Transfer> transfer, std::optional<HTTPError> error) {
    if (transfer->easy) {
        // Must come before the destructor cleans up the handle. The effective URL can still be
        // read afterwards, and is copied because its text belongs to the handle.
        curl_multi_remove_handle(multi, transfer->easy);
        char* effective = nullptr;
        if (curl_easy_getinfo(transfer->easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) {
            transfer->response.url = effective;
        }
    }
    if (transfer->file) {
        // fclose writes out what is still buffered, so a full disk may show only here. An error
        // that is already known is kept.
        if (std::fclose(transfer->file) != 0 && !error) {
            error = HTTPError::urlError(URLErrorCode::cannotCreateFile, "cannot write the download");
        }
        transfer->file = nullptr;
    }
    // A redirect body kept back while its redirect was undecided is the answer's body after all.
    if (!error && transfer->spec.onChunk && !transfer->file && !transfer->data.empty()) {
        transfer->spec.onChunk(std::move(transfer->data));
        // Leaves the moved-from buffer in a known state, so bytes given to `onChunk` do not appear
        // in the result again.
        transfer->data.clear();
    }
    TransferResult result;
    if (transfer->hasResponse) result.response = transfer->response;
    if (transfer->response.url.empty() && result.response) result.response->url = transfer->spec.request.url;
    result.data = std::move(transfer->data);
    result.error = std::move(error);
    // The callback lives in the Transfer, so it is moved out before that is destroyed.
    auto done = std::move(transfer->done);
    transfer.reset();
    done(std::move(result));
}

CurlEngine::State::RedirectStep CurlEngine::State::followRedirect(Transfer& t) {
    if (!mayBeFollowed(t)) return RedirectStep::deliver;
    char* location = nullptr;
    // libcurl resolves a relative Location against the current URL and offers the result here
    // because it did not follow the redirect itself.
    if (curl_easy_getinfo(t.easy, CURLINFO_REDIRECT_URL, &location) != CURLE_OK || !location) {
        return RedirectStep::deliver;
    }
    // A redirect to a readable URL of another scheme, such as ftp, is an error, while one that
    // cannot be parsed is delivered as an ordinary answer.
    if (const auto any = URL::makeAbsolute(location); any && !isWebScheme(any->scheme())) {
        return RedirectStep::unsupported;
    }
    const auto target = URL::make(location);
    if (!target) return RedirectStep::deliver;
    // `redirects` counts those already followed: the sixteenth still passes with a count of 15,
    // the seventeenth is refused.
    if (t.redirects >= kMaximumRedirects) return RedirectStep::tooMany;

    URLRequest next = t.spec.request;
    next.url = target->absoluteString();
    const int status = t.response.statusCode;
    // 303 turns all but HEAD into GET, while 301 and 302 do so only for POST. A PUT answered with
    // 302 therefore stays a PUT with its body, and 307 and 308 keep method and body.
    if ((status == 303 && next.httpMethod != "HEAD") ||
        ((status == 301 || status == 302) && next.httpMethod == "POST")) {
        next.httpMethod = "GET";
        next.httpBody.reset();
        next.headers.remove("Content-Type");
    }
    // These fields of the request were meant for the old host, so `onRedirect` is offered the new
    // request without them.
    if (target->host() != t.host) {
        next.headers.remove("Authorization");
        next.headers.remove("Cookie");
    }
    t.response.url = t.spec.request.url;
    std::optional<URLRequest> accepted;
    // An exception leaving the network thread would end the process; here it counts as a refusal.
    try {
        accepted = t.spec.onRedirect(next, t.response);
    } catch (...) {
        accepted.reset();
    }
    if (!accepted) return RedirectStep::deliver;
    // `onRedirect` may answer with a different request from the one proposed, so the URL is
    // checked again.
    const auto acceptedURL = URL::make(accepted->url);
    if (!acceptedURL || !isWebScheme(acceptedURL->scheme())) return RedirectStep::deliver;

    // libcurl restarts a finished handle only when it is removed and added again; the options are
    // changed in between.
    curl_multi_remove_handle(multi, t.easy);
    t.spec.request = std::move(*accepted);
    t.response = HTTPURLResponse();
    t.hasResponse = false;
    // Drops the redirect's own body, which was held back by mayBeFollowed().
    t.data.clear();
    ++t.redirects;
    applyRequest(t);
    // Only the idle time starts afresh. startedAt is left alone, so resourceTimeout covers the
    // whole chain of redirects.
    t.touch();
    curl_multi_add_handle(multi, t.easy);
    return RedirectStep::followed;
}

// Body of the network thread. Each pass takes new work, lets libcurl move data, ends what has
// finished or run out of time, and then sleeps until there is activity, a wake-up or the next
// limit.
void CurlEngine::State::loop() {
    // libcurl is set up here, with the first transfer, and not before the
    // application's start has let go of the network.
    waitForStartHold();
    globalInit();
    multi = curl_multi_init();
    for (;;) {
        std::deque<std::unique_ptr<Transfer>> adds;
        std::vector<std::uint64_t> cancels;
        bool stop = false;
        {
            // The queues are swapped out so that set-up and callbacks run without the lock; a
            // callback that calls add() or cancel() would otherwise lock the mutex twice.
            std::lock_guard lock(mutex);
            adds.swap(toAdd);
            cancels.swap(toCancel);
            stop = stopping;
        }
        for (auto& transfer : adds) {
            const auto id = transfer->id;
            // A transfer accepted just before the stop still gets its callback.
            if (stop) {
                finish(std::move(transfer), HTTPError::urlError(URLErrorCode::cancelled));
                continue;
            }
            if (!setUp(*transfer)) {
                auto error =
                    HTTPError::urlError(transfer->spec.file ? URLErrorCode::cannotCreateFile : URLErrorCode::unknown,
                                        "cannot set up the transfer");
                finish(std::move(transfer), std::move(error));
                continue;
            }
            curl_multi_add_handle(multi, transfer->easy);
            running.emplace(id, std::move(transfer));
        }
        // Handled after the additions, so a cancel queued right behind its add() finds the
        // transfer in `running`. Ids that are not there, such as those already finished, are
        // passed over.
        for (auto id : cancels) {
            if (auto it = running.find(id); it != running.end()) {
                auto transfer = std::move(it->second);
                running.erase(it);
                finish(std::move(transfer), HTTPError::urlError(URLErrorCode::cancelled));
            }
        }
        // add() accepts nothing once `stopping` is set, and the flag was read together with the
        // queue, so after this no accepted transfer is left without its callback.
        if (stop) {
            while (!running.empty()) {
                auto transfer = std::move(running.begin()->second);
                running.erase(running.begin());
                finish(std::move(transfer), HTTPError::urlError(URLErrorCode::cancelled));
            }
            return;
        }

        int stillRunning = 0;
        curl_multi_perform(multi, &stillRunning);
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
            if (message->msg != CURLMSG_DONE) continue;
            Transfer* raw = nullptr;
            curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &raw);
            // Copied now, because the message is no longer valid once the handle is removed, which
            // both finish() and followRedirect() do.
            const CURLcode code = message->data.result;
            auto it = std::find_if(running.begin(), running.end(),
                                   [&](const auto& entry) { return entry.second.get() == raw; });
            if (it == running.end()) continue;
            auto transfer = std::move(it->second);
            running.erase(it);
            std::optional<HTTPError> error;
            // Checked first, because libcurl reports a refused body only as a general write error.
            if (transfer->bodyTooLarge) {
                error = HTTPError::urlError(
                    URLErrorCode::dataLengthExceedsMaximum,
                    "the body is longer than " + std::to_string(transfer->spec.request.maximumBodySize) + " bytes");
            } else if (code != CURLE_OK) {
                long osErrno = 0;
                curl_easy_getinfo(transfer->easy, CURLINFO_OS_ERRNO, &osErrno);
                error = errorFor(code, osErrno, transfer->errorBuffer);
                // errorFor() blames the file for a write error, which would mislead when no file
                // write failed.
                if (code == CURLE_WRITE_ERROR && !transfer->fileFailed) {
                    error = HTTPError::urlError(URLErrorCode::unknown, transfer->errorBuffer);
                }
            } else if (!transfer->hasResponse) {
                error = HTTPError::urlError(URLErrorCode::badServerResponse);
            } else if (transfer->spec.onRedirect) {
                const auto step = followRedirect(*transfer);
                if (step == RedirectStep::followed) {
                    // Goes back under the same id, so that cancel() still reaches it after the
                    // redirect.
                    running.emplace(transfer->id, std::move(transfer));
                    continue;
                }
                if (step == RedirectStep::tooMany) error = HTTPError::urlError(URLErrorCode::httpTooManyRedirects);
                if (step == RedirectStep::unsupported) error = HTTPError::urlError(URLErrorCode::unsupportedURL);
            }
            finish(std::move(transfer), std::move(error));
        }

        // Transfers without progress for longer than their time-out, or past their deadline.
        const auto now = SteadyClock::now();
        // Upper limit for one sleep; libcurl's own timers can end the poll earlier.
        auto wait = std::chrono::milliseconds(100);
        for (auto it = running.begin(); it != running.end();) {
            const Transfer& transfer = *it->second;
            const auto idleLeft = seconds(transfer.spec.request.timeoutInterval) - (now - transfer.lastActivity);
            const auto deadlineLeft = seconds(transfer.spec.resourceTimeout) - (now - transfer.startedAt);
            std::optional<HTTPError> error;
            // Tested before the idle time, so the deadline is named when both have run out.
            if (deadlineLeft <= SteadyClock::duration::zero()) {
                error =
                    HTTPError::urlError(URLErrorCode::timedOut,
                                        "the deadline of " + secondsText(transfer.spec.resourceTimeout) + " passed");
            } else if (idleLeft <= SteadyClock::duration::zero()) {
                error = HTTPError::urlError(URLErrorCode::timedOut);
            }
            if (error) {
                auto ended = std::move(it->second);
                it = running.erase(it);
                finish(std::move(ended), std::move(error));
                continue;
            }
            // With a time-out of 60 s and the last activity 59.97 s ago, 30 ms are left and the
            // wait drops from 100 to 30. Rounding up keeps the poll from waking just short of the
            // limit and going round again.
            wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(std::min(idleLeft, deadlineLeft)));
            ++it;
        }
        curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::max<long long>(1, wait.count())), nullptr);
    }
}

// Makes only the state; the thread and libcurl wait for the first add().
CurlEngine::CurlEngine() : state_(std::make_shared<State>()) {}

CurlEngine::~CurlEngine() { stop(); }

// `done` comes from the network thread, and may run before this returns. If the engine is
// stopping, it is called right here and the answer is 0.
std::uint64_t CurlEngine::add(TransferSpec spec, Done done) {
    auto transfer = std::make_unique<Transfer>();
    transfer->spec = std::move(spec);
    transfer->done = std::move(done);
    std::uint64_t id = 0;
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->stopping) {
            id = state_->nextId++;
            transfer->id = id;
            state_->toAdd.push_back(std::move(transfer));
            // The network thread starts with the first transfer: many sessions make none for long.
            if (!state_->thread.joinable()) state_->thread = std::thread([state = state_] { state->loop(); });
        }
    }
    // The id is still 0 only when the transfer was not queued, so `transfer` still owns the
    // callback.
    if (id == 0) {
        auto callback = std::move(transfer->done);
        TransferResult result;
        result.error = HTTPError::urlError(URLErrorCode::cancelled);
        callback(std::move(result));
        return 0;
    }
    state_->wake();
    return id;
}

// Only queues the wish: the callback with `cancelled` follows on the network thread, unless the
// transfer ends first. A stopping engine cancels everything anyway.
void CurlEngine::cancel(std::uint64_t id) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->stopping) return;
        state_->toCancel.push_back(id);
    }
    state_->wake();
}

void CurlEngine::State::waitForStartHold() {
    auto& hold = startHold();
    std::unique_lock lock(hold.mutex);
    // Locks the state's mutex while the hold's is held. stop() takes the two one after the other,
    // never together, so the order cannot deadlock.
    const auto stopRequested = [this] {
        std::lock_guard stateLock(mutex);
        return stopping;
    };
    // The conditions are tested again after each wake-up, because the wait may end without cause
    // and the bound may have been moved.
    while (hold.until && SteadyClock::now() < *hold.until && !stopRequested()) {
        hold.changed.wait_until(lock, *hold.until);
    }
}

void CurlEngine::stop() {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->stopped) return;
        state_->stopping = true;
        state_->stopped = true;
    }
    {
        // Taken so that a thread waiting for the start hold has either seen the stop or waits for this.
        std::lock_guard lock(startHold().mutex);
    }
    startHold().changed.notify_all();
    state_->wake();
    if (state_->thread.joinable()) {
        // A callback may stop or destroy its engine from the network thread, which cannot join
        // itself. It is detached instead, and the loop ends in its next pass on the state it keeps
        // alive.
        if (state_->thread.get_id() == std::this_thread::get_id()) {
            state_->thread.detach();
        } else {
            state_->thread.join();
        }
    }
}

}  // namespace zelk::platform::detail

namespace zelk::platform {

// Holds back network threads that have not yet passed their wait; one that has goes on
// undisturbed. Another call replaces the bound.
void holdNetworkStart(std::chrono::milliseconds bound) {
    auto& hold = detail::startHold();
    std::lock_guard lock(hold.mutex);
    hold.until = detail::SteadyClock::now() + bound;
}

void releaseNetworkStart() {
    auto& hold = detail::startHold();
    {
        std::lock_guard lock(hold.mutex);
        hold.until.reset();
    }
    // Several engines may be waiting, so all are woken, after the lock is released so that they
    // need not wait for it.
    hold.changed.notify_all();
}

}  // namespace zelk::platform
