#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zelk::platform {

using Bytes = std::vector<std::uint8_t>;

/// HTTP methods, in this order; `methodText` gives what goes on the wire.
enum class HTTPMethod { options, get, head, post, put, patch, delete_, trace, connect };

const char* methodText(HTTPMethod method);
std::optional<HTTPMethod> httpMethod(std::string_view text);

/// How a request uses the session's URL cache (the numbers are the raw values).
enum class CachePolicy : int {
    useProtocolCachePolicy = 0,
    reloadIgnoringLocalCacheData = 1,
    returnCacheDataElseLoad = 2,
    returnCacheDataDontLoad = 3,
    reloadIgnoringLocalAndRemoteCacheData = 4,
    reloadRevalidatingCacheData = 5,
};

/// Header fields in the order they were set. Names compare without regard to
/// case; setting a field replaces every field of that name.
class HTTPHeaders {
public:
    using Field = std::pair<std::string, std::string>;

    HTTPHeaders() = default;
    HTTPHeaders(std::initializer_list<Field> fields);

    void set(const std::string& name, const std::string& value);
    void remove(std::string_view name);
    std::optional<std::string> value(std::string_view name) const;
    bool contains(std::string_view name) const { return value(name).has_value(); }

    const std::vector<Field>& fields() const { return fields_; }
    std::size_t size() const { return fields_.size(); }
    bool empty() const { return fields_.empty(); }
    auto begin() const { return fields_.begin(); }
    auto end() const { return fields_.end(); }
    bool operator==(const HTTPHeaders&) const = default;

    static bool namesEqual(std::string_view a, std::string_view b);

private:
    std::vector<Field> fields_;
};

/// The largest body a request takes unless it sets its own bound.
inline constexpr std::size_t defaultMaximumBodySize = std::size_t{32} * 1024 * 1024;

/// The overall deadline of a request whose idle time-out is `timeoutInterval`
/// seconds: six times that, at most two minutes.
double defaultDeadlineInterval(double timeoutInterval);

/// A request as the session sends it.
struct URLRequest {
    /// Absolute URL text; empty means the request has no URL.
    std::string url;
    std::string httpMethod = "GET";
    HTTPHeaders headers;
    std::optional<Bytes> httpBody;
    CachePolicy cachePolicy = CachePolicy::useProtocolCachePolicy;
    /// Seconds the transfer may stay without any progress before it fails with
    /// `timedOut`; also fails so when it moves less than a kilobyte a second for
    /// that long.
    double timeoutInterval = 60;
    /// Seconds the whole transfer may take, from connecting to the last byte of
    /// the body with every redirect, before it fails with `timedOut`; none:
    /// `defaultDeadlineInterval(timeoutInterval)`. The session's
    /// `timeoutIntervalForResource` bounds it too. Each attempt has its own.
    std::optional<double> deadlineInterval;
    /// Bytes the body may have: a larger `Content-Length` is refused before the
    /// body is read, and a body that grows past it is cut off there. Either way
    /// the request fails with `dataLengthExceedsMaximum` and keeps no body.
    std::size_t maximumBodySize = defaultMaximumBodySize;

    URLRequest() = default;
    explicit URLRequest(std::string requestURL, CachePolicy policy = CachePolicy::useProtocolCachePolicy,
                        double timeout = 60)
        : url(std::move(requestURL)), cachePolicy(policy), timeoutInterval(timeout) {}
};

/// The response head of a request.
struct HTTPURLResponse {
    std::string url;
    int statusCode = 0;
    HTTPHeaders headers;
};

/// Error codes of the URL loading system that the session reports for transport failures.
enum class URLErrorCode : int {
    unknown = -1,
    cancelled = -999,
    badURL = -1000,
    timedOut = -1001,
    unsupportedURL = -1002,
    cannotFindHost = -1003,
    cannotConnectToHost = -1004,
    networkConnectionLost = -1005,
    httpTooManyRedirects = -1007,
    resourceUnavailable = -1008,
    notConnectedToInternet = -1009,
    badServerResponse = -1011,
    cannotParseResponse = -1017,
    internationalRoamingOff = -1018,
    callIsActive = -1019,
    dataNotAllowed = -1020,
    dataLengthExceedsMaximum = -1103,
    secureConnectionFailed = -1200,
    serverCertificateUntrusted = -1202,
    cannotCreateFile = -3000,
    cannotMoveFile = -3005,
};

/// Why a request failed.
class HTTPError : public std::runtime_error {
public:
    enum class Kind {
        /// The transfer failed; `code()` is a URLErrorCode.
        url,
        /// The request value could not be turned into a URL request; `underlying()` holds what it threw.
        requestConversion,
        /// The request adapter threw; `underlying()` holds what it threw.
        requestAdaptation,
        /// The response failed validation; `code()` is the status code.
        responseValidation,
        /// The response body could not be serialised as asked (JSON, empty body).
        responseSerialization,
    };

    HTTPError(Kind kind, int code, const std::string& description, std::exception_ptr underlying = nullptr)
        : std::runtime_error(description), kind_(kind), code_(code), underlying_(std::move(underlying)) {}

    static HTTPError urlError(URLErrorCode code, const std::string& detail = {});

    Kind kind() const noexcept { return kind_; }
    int code() const noexcept { return code_; }
    const std::exception_ptr& underlying() const noexcept { return underlying_; }
    bool isURLError(URLErrorCode code) const noexcept { return kind_ == Kind::url && code_ == static_cast<int>(code); }
    bool isCancelled() const noexcept { return isURLError(URLErrorCode::cancelled); }

private:
    Kind kind_;
    int code_;
    std::exception_ptr underlying_;
};

/// A value or the error that prevented it.
template <class T>
class Result {
public:
    Result(T value) : storage_(std::move(value)) {}          // NOLINT(google-explicit-constructor)
    Result(HTTPError error) : storage_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

    bool isSuccess() const { return storage_.index() == 0; }
    bool isFailure() const { return !isSuccess(); }
    const T& value() const { return std::get<0>(storage_); }
    const HTTPError& error() const { return std::get<1>(storage_); }
    const T* valuePointer() const { return std::get_if<0>(&storage_); }
    const HTTPError* errorPointer() const { return std::get_if<1>(&storage_); }

private:
    std::variant<T, HTTPError> storage_;
};

/// Everything known about a finished data request, with the serialised result.
template <class T>
struct DataResponse {
    std::optional<URLRequest> request;
    std::optional<HTTPURLResponse> response;
    /// The body as it arrived, shared by every handler of the request: none
    /// without a response, empty when it was streamed.
    std::shared_ptr<const Bytes> data;
    Result<T> result;
};

}  // namespace zelk::platform
