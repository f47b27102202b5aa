/*
 * Prepares outgoing requests for the current domain and login, and decides whether failed ones are
 * repeated. adapt() swaps the host and adds the token; should() receives a failure and either
 * answers its completion at once or parks it in requestsToRetry_ while one token renewal runs.
 * That renewal goes from refreshToken() through sendTokenRenewRequest() to renewalFinished(),
 * which stores the new token and answers the parked completions. lock_ covers both ends, and
 * isRefreshing_ keeps a second renewal from starting in between.
 */
#include "ZelkAppCore/api/URLRequestHandler.h"

#include <openssl/rand.h>

#include <atomic>
#include <cstdio>

#include "ZelkAppCore/api/APIRequestConvertible.h"
#include "ZelkAppCore/api/CoreLogger.h"
#include "ZelkAppCore/api/DomainRotation.h"
#include "ZelkAppCore/api/ErrorResponse.h"
#include "ZelkAppCore/api/JSONCodable.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/json/BoundedJSON.h"

namespace zelk::core {

using platform::HTTPError;
using platform::LogFlag;
using platform::URL;
using platform::URLErrorCode;

namespace {

std::atomic<int> handlerCounter{0};
std::atomic<int> adaptCounter{0};
std::atomic<int> repeatCounter{0};
std::atomic<int> refreshCounter{0};

constexpr const char* adaptFunction = "adapt(_:)";
constexpr const char* shouldFunction = "should(_:retry:with:completion:)";
constexpr const char* refreshFunction = "refreshToken(with:completion:)";

void log(LogFlag flag, const std::string& message, const char* function, std::size_t line) {
    coreLogger()->log(flag, message, function, line);
}

// Kind Adapt, handler 2 and counter 7 give [Adapt:2:7], which ties together the log lines of one
// call.
std::string tag(const char* kind, int handlerID, int counter) {
    return "[" + std::string(kind) + ":" + std::to_string(handlerID) + ":" + std::to_string(counter) + "]";
}

std::string pathText(const std::string& url) {
    const auto parsed = URL::make(url);
    return parsed ? parsed->path() : "nil";
}

std::string dateText(const std::optional<Date>& date) { return date ? JSONCodable::encodeDate(*date) : "nil"; }

std::string randomUUID() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes");
    // Marks the bytes as a version 4 UUID: the high half of byte 6 becomes 4 and the top two bits
    // of byte 8 become binary 10. So 0xAB in byte 6 turns into 0x4B, and 0xFF in byte 8 into 0xBF.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    std::string text;
    char hex[3];
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        std::snprintf(hex, sizeof hex, "%02X", bytes[i]);
        text += hex;
    }
    return text;
}

}  // namespace

URLRequestHandler::Ptr URLRequestHandler::make(UserAuthDataProvider::Ptr userAuthDataProvider,
                                               std::weak_ptr<URLRequestHandlerDelegate> delegate) {
    // Shared ownership is required: the renewal callbacks use weak_from_this(), which is empty for
    // an object no shared_ptr owns, and the renewal's answer would then be dropped.
    return std::make_shared<URLRequestHandler>(std::move(userAuthDataProvider), std::move(delegate));
}

URLRequestHandler::URLRequestHandler(UserAuthDataProvider::Ptr userAuthDataProvider,
                                     std::weak_ptr<URLRequestHandlerDelegate> delegate)
    : handlerID_(++handlerCounter),
      userAuthDataProvider_(std::move(userAuthDataProvider)),
      delegate_(std::move(delegate)) {}

// Returns a copy, so the caller runs the handler after handlerMutex_ is released and the handler
// may itself call the setter.
URLRequestHandler::ExpiredAuthorizationHandler URLRequestHandler::expiredAuthorizationHandler() const {
    std::lock_guard guard(handlerMutex_);
    return expiredAuthorizationHandler_;
}

void URLRequestHandler::setExpiredAuthorizationHandler(ExpiredAuthorizationHandler handler) {
    std::lock_guard guard(handlerMutex_);
    expiredAuthorizationHandler_ = std::move(handler);
}

bool URLRequestHandler::isRefreshing() const { return isRefreshing_; }

// Shortens a token for the log: one of 12 characters loses its first 4, and one of 8 or fewer is
// returned whole.
std::string URLRequestHandler::tokenTail(const std::string& token) {
    return token.size() <= 8 ? token : token.substr(token.size() - 8);
}

// Every error except being offline or cancelled puts the domain under suspicion, time-outs
// included; should() then looks at the response to settle it.
bool URLRequestHandler::isDomainFailure(const HTTPError& error) {
    return !(error.isURLError(URLErrorCode::notConnectedToInternet) || error.isURLError(URLErrorCode::cancelled));
}

// True when the answer does not look like one from the API: no response, a status outside 200-299
// and 400-499, no body, or a body that fails the JSON check. A 503 gives true, and so does a 401
// carrying an HTML page, while a 401 with a JSON error object gives false.
bool URLRequestHandler::isServerFailure(const platform::Request* request) {
    if (!request) return true;
    const auto response = request->response();
    if (!response) return true;
    const int status = response->statusCode;
    if (!((status >= 200 && status <= 299) || (status >= 400 && status <= 499))) return true;
    const auto data = request->data();
    if (!data) return true;
    try {
        return !JSONCodable::isValidJSONObject(platform::parseJSON(*data, platform::maxJSONResponseBytes));
    } catch (const nlohmann::json::parse_error&) {
        return true;
    }
}

bool URLRequestHandler::isUnauthorized(const platform::Request* request) {
    if (!request) return false;
    const auto response = request->response();
    return response && response->statusCode == 401;
}

// Keeps a 401 on these two paths from starting a token renewal in should(). The whole path must
// match; a missing request or unreadable URL counts as no match.
bool URLRequestHandler::isTokenOrLogoutRequest(const platform::Request* request) {
    if (!request) return false;
    const auto current = request->request();
    if (!current) return false;
    const auto url = URL::make(current->url);
    if (!url) return false;
    const auto path = url->path();
    return path == "/v1/users/tokens" || path == "/v1/users/oauth/logout";
}

// If the URL is unreadable or no current domain is available, the request comes back unchanged,
// with no token added.
platform::URLRequest URLRequestHandler::adapt(platform::URLRequest request) {
    const std::string t = tag("Adapt", handlerID_, ++adaptCounter);
    const auto url = URL::make(request.url);
    log(LogFlag::verbose, t + " Adapt request: " + (url ? url->path() : "nil"), adaptFunction, __LINE__);
    if (!url) {
        log(LogFlag::error, t + " Invalid conditions.", adaptFunction, __LINE__);
        return request;
    }
    // The role is read from the start of the URL as the caller wrote it, so this must happen
    // before the host is replaced. Without one of the two prefixes a request counts as an API
    // request.
    DomainRotation role = DomainRotation::api;
    if (request.url.starts_with("https://downloads.")) {
        role = DomainRotation::cdn;
    } else if (request.url.starts_with("https://quorvex.")) {
        role = DomainRotation::quorvex;
    }
    std::optional<URL> base;
    try {
        base = currentURL(role);
    } catch (const std::exception& error) {
        log(LogFlag::error, t + " Adapt error: " + error.what(), adaptFunction, __LINE__);
        return request;
    }
    // Only the host comes from the current base URL; scheme, path and query stay those of the
    // request.
    platform::URLComponents components = url->components();
    components.host = base->host();
    request.url = components.string();
    // The login is read at this moment, so a request adapted after a renewal carries the new
    // token. Without a stored login the headers stay as they were.
    if (userAuthDataProvider_) {
        if (const auto authData = userAuthDataProvider_->userAuthData()) {
            const auto field = authorizationHeaderField(authData->token);
            request.headers.set(field.key, field.value);
            log(LogFlag::verbose, t + " Used request token: " + tokenTail(authData->token), adaptFunction, __LINE__);
        }
    }
    log(LogFlag::verbose, t + " Done adapting request: " + pathText(request.url), adaptFunction, __LINE__);
    return request;
}

void URLRequestHandler::should(platform::Session& /*session*/, const std::shared_ptr<platform::Request>& request,
                               const HTTPError& error, platform::RequestRetryCompletion completion) {
    const std::string t = tag("Repeat", handlerID_, ++repeatCounter);
    // Held for the whole decision, so parking a completion and testing isRefreshing_ cannot
    // interleave with renewalFinished(), which takes the same lock. Otherwise a completion could
    // be added just after the list was released and wait for a renewal that is already over.
    std::lock_guard guard(lock_);

    const auto current = request ? request->request() : std::nullopt;
    const auto url = current ? URL::make(current->url) : std::nullopt;
    const auto response = request ? request->response() : std::nullopt;
    log(LogFlag::verbose, t + " Repeating request: " + (url ? url->path() : "nil"), shouldFunction, __LINE__);
    log(LogFlag::verbose, t + " Response status code: " + std::to_string(response ? response->statusCode : 0),
        shouldFunction, __LINE__);
    log(LogFlag::verbose, t + " Request error: " + error.what(), shouldFunction, __LINE__);

    const unsigned retryCount = request ? request->retryCount() : 0;
    auto& domainSuffix = DomainSuffix::shared();
    // Once the suffix is marked blocked, even an offline or cancelled error goes on to the
    // response checks below.
    const bool suspect = isDomainFailure(error) || domainSuffix.isSuffixBlocked();

    if (!suspect) {
        completion(retryCount < maximumRepeats, retryDelay_);
        log(LogFlag::verbose, t + " Request is not blocked.", shouldFunction, __LINE__);
        return;
    }

    if (isServerFailure(request.get())) {
        const std::optional<std::string> host = url ? std::optional<std::string>(url->host()) : std::nullopt;
        // The failing host is compared with the suffix in use, so a late failure of some other
        // host does not mark the current one.
        if (host == domainSuffix.suffix() && !domainSuffix.isSuffixBlocked()) {
            domainSuffix.setIsSuffixBlocked(true);
            log(LogFlag::verbose, t + " Request suffix is blocked.", shouldFunction, __LINE__);
        }
        completion(retryCount < maximumRepeats, retryDelay_);
        log(LogFlag::verbose, t + " Request is blocked.", shouldFunction, __LINE__);
        log(LogFlag::verbose, t + " Done request repeating.", shouldFunction, __LINE__);
        return;
    }

    // A request repeated after renewals as often as any other is not repeated again: a service that
    // takes every renewal and still answers 401 would otherwise keep it renewing without end.
    const auto authData = (retryCount < maximumRepeats && isUnauthorized(request.get()) &&
                           !isTokenOrLogoutRequest(request.get()) && userAuthDataProvider_)
                              ? userAuthDataProvider_->userAuthData()
                              : std::nullopt;
    if (authData) {
        // Parked before isRefreshing_ is tested, so renewalFinished() answers this request whether
        // it starts the renewal or joins a running one. If three 401 answers arrive together, the
        // first starts the renewal and the other two only wait.
        requestsToRetry_.push_back(std::move(completion));
        log(LogFlag::verbose, t + " Will atempt to refresh token.", shouldFunction, __LINE__);
        log(LogFlag::verbose, t + " Old token: " + tokenTail(authData->token), shouldFunction, __LINE__);
        log(LogFlag::verbose, t + " Old renew token: " + tokenTail(authData->renewToken), shouldFunction, __LINE__);
        log(LogFlag::verbose, t + " Old expiration: " + dateText(authData->expiresAt), shouldFunction, __LINE__);
        if (isRefreshing_) {
            log(LogFlag::verbose, t + " Refreshing is in progress.", shouldFunction, __LINE__);
            return;
        }
        log(LogFlag::verbose, t + " Starting token refresh.", shouldFunction, __LINE__);
        if (auto delegate = delegate_.lock()) delegate->requestHandlerWillRefreshToken();
        std::weak_ptr<URLRequestHandler> weakSelf = weak_from_this();
        refreshToken(*authData, [weakSelf, t](std::optional<UserAuthData> newData, std::exception_ptr failure) {
            auto self = weakSelf.lock();
            if (!self) {
                log(LogFlag::error, t + " Master is gone.", shouldFunction, __LINE__);
                return;
            }
            self->renewalFinished(t, std::move(newData), std::move(failure));
        });
        log(LogFlag::verbose, t + " Token refresh started.", shouldFunction, __LINE__);
        log(LogFlag::verbose, t + " Done request repeating.", shouldFunction, __LINE__);
        return;
    }

    // The server gave a proper answer, such as a 404 with JSON, and no renewal applies, so the
    // request ends with its error.
    completion(false, retryDelay_);
    log(LogFlag::verbose, t + " Request is not repeated.", shouldFunction, __LINE__);
    log(LogFlag::verbose, t + " Done request repeating.", shouldFunction, __LINE__);
}

void URLRequestHandler::refreshToken(const UserAuthData& authData, RenewCompletion completion) {
    const std::string t = tag("Refresh", handlerID_, ++refreshCounter);
    log(LogFlag::verbose, t + " Will start token refresh.", refreshFunction, __LINE__);
    // Set while should() holds lock_ and cleared in renewalFinished(). While the handler lives,
    // each way out of the renewal must reach the completion, or later 401 answers would be parked
    // with nothing to release them.
    isRefreshing_ = true;
    std::shared_ptr<const TokenRenewRequest> request;
    try {
        request = std::make_shared<const TokenRenewRequest>(authData.renewToken, randomUUID());
    } catch (...) {
        // The renewal still ends, on the main queue, so that waiting requests get their answer.
        platform::DispatchQueue::main()->async(
            [completion = std::move(completion), failure = std::current_exception()] {
                // Runs later because should() still holds lock_ at the time of the failure, and
                // the completion ends in renewalFinished(), which takes that lock.
                completion(std::nullopt, failure);
            });
        return;
    }
    sendTokenRenewRequest(std::move(request), 1, std::move(completion));
}

// The base URL is looked up anew on each attempt, so a repeat follows a domain change, while the
// shared request keeps the same renew token and UUID.
void URLRequestHandler::sendTokenRenewRequest(std::shared_ptr<const TokenRenewRequest> request, int attempt,
                                              RenewCompletion completion) {
    std::optional<URL> base;
    std::exception_ptr baseError;
    try {
        base = currentURL(DomainRotation::api);
    } catch (...) {
        baseError = std::current_exception();
    }
    if (!base) {
        // Nothing can be sent: end the renewal as failed so that its state is cleared.
        platform::DispatchQueue::main()->async(
            [completion = std::move(completion), baseError] { completion(std::nullopt, baseError); });
        return;
    }
    const URL url = base->appendingPathComponent(request->path());
    platform::HTTPHeaders headers;
    if (const auto fields = request->headers()) {
        for (const auto& [name, value] : *fields) headers.set(name, value);
    }
    std::weak_ptr<URLRequestHandler> weakSelf = weak_from_this();
    platform::Session::default_()
        ->request(url.absoluteString(), request->method(), request->params(), platform::JSONEncoding::default_(),
                  std::move(headers))
        ->responseJSON(nullptr, [weakSelf, request, attempt,
                                 completion](const platform::DataResponse<nlohmann::json>& response) {
            auto self = weakSelf.lock();
            if (!self) return;
            if (response.result.isFailure()) {
                const HTTPError& error = response.result.error();
                // Only offline and time-out errors get another attempt. Since attempt starts at 1,
                // tokenRenewRetryCount limits the total number of sends: a value of 3 would allow
                // two repeats.
                if (attempt < tokenRenewRetryCount && (error.isURLError(URLErrorCode::notConnectedToInternet) ||
                                                       error.isURLError(URLErrorCode::timedOut))) {
                    const auto delay = std::chrono::duration_cast<platform::DispatchClock::Duration>(
                        std::chrono::duration<double>(tokenRenewRetryDelay));
                    platform::DispatchQueue::main()->asyncAfter(delay, [weakSelf, request, attempt, completion] {
                        if (auto handler = weakSelf.lock())
                            handler->sendTokenRenewRequest(request, attempt + 1, completion);
                    });
                    return;
                }
                completion(std::nullopt, std::make_exception_ptr(error));
                return;
            }
            // The body decides the outcome, not the status code: it is read as login data first
            // and as an error object second. If neither fits, the first decoding error is
            // reported.
            std::exception_ptr decodeError;
            try {
                completion(JSONCodable::decodeObject<UserAuthData>(response.result.value(), false), nullptr);
                return;
            } catch (...) {
                decodeError = std::current_exception();
            }
            try {
                const auto errorResponse = JSONCodable::decodeObject<ErrorResponse>(response.result.value(), false);
                // renewalFinished() takes this exception type as a refusal by the server and runs
                // the expired authorization handler, so other failures must not be reported with
                // it.
                completion(std::nullopt, std::make_exception_ptr(ErrorResponse::CodeError(errorResponse.errors.code)));
            } catch (...) {
                completion(std::nullopt, decodeError);
            }
        });
}

// The order matters: the new login data is stored before the parked completions run, so a request
// adapted for its repeat reads the new token.
void URLRequestHandler::renewalFinished(const std::string& t, std::optional<UserAuthData> authData,
                                        std::exception_ptr failure) {
    std::lock_guard guard(lock_);
    isRefreshing_ = false;
    const bool succeeded = authData.has_value();
    if (!succeeded) {
        bool refused = false;
        try {
            // Rethrowing reveals the type held by the exception_ptr. Another type, or no
            // exception, leaves refused false, so a lost connection does not end the login.
            if (failure) std::rethrow_exception(failure);
        } catch (const ErrorResponse::CodeError&) {
            refused = true;
        } catch (...) {
        }
        if (refused) {
            if (auto handler = expiredAuthorizationHandler()) handler();
            log(LogFlag::error, t + " Token renewal failed.", shouldFunction, __LINE__);
            log(LogFlag::error, t + " Logout will occur.", shouldFunction, __LINE__);
        } else {
            log(LogFlag::error, t + " Token renewal failed.", shouldFunction, __LINE__);
            log(LogFlag::error, t + " Logout will not occur.", shouldFunction, __LINE__);
        }
    } else {
        std::optional<UserAuthData> stored;
        if (userAuthDataProvider_) {
            userAuthDataProvider_->setUserAuthData(*authData);
            stored = userAuthDataProvider_->userAuthData();
        }
        log(LogFlag::verbose, t + " Token successfully renewed on " + dateText(std::chrono::system_clock::now()) + ".",
            shouldFunction, __LINE__);
        log(LogFlag::verbose, t + " Token will expire on " + dateText(authData->expiresAt) + ".", shouldFunction,
            __LINE__);
        if (stored) {
            log(LogFlag::verbose, t + " Stored token: " + tokenTail(stored->token), shouldFunction, __LINE__);
            log(LogFlag::verbose, t + " Stored renew token: " + tokenTail(stored->renewToken), shouldFunction,
                __LINE__);
            log(LogFlag::verbose, t + " Stored expiration: " + dateText(stored->expiresAt), shouldFunction, __LINE__);
        }
    }
    if (auto delegate = delegate_.lock()) delegate->requestHandlerDidRefreshToken();
    // The list is emptied before the completions run, so a request parked as a consequence joins
    // the next renewal's list instead of the one being walked.
    auto waiting = std::move(requestsToRetry_);
    requestsToRetry_.clear();
    // A failed renewal passes false here, so the waiting requests end instead of staying parked.
    for (auto& completion : waiting) completion(succeeded, 0);
}

}  // namespace zelk::core
