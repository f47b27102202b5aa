/*
 * Runs requests through one ephemeral session whose adapter and retrier are the same handler. JSON
 * and raw answers share a path: send, validate, then hand on the body or let `failureHandle` map
 * the HTTP status to a `ResponseError`. The JSON path takes decoding and completion as two
 * callbacks, run in that order. Downloads report just a bool and steer the body of a refused
 * answer away from the caller's file. Pending JSON and data answers hold the executor weakly and
 * are dropped once it is gone.
 */
#include "ZelkAppCore/api/ZelkAPI.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "ZelkAppCore/api/CertificatePinning.h"
#include "ZelkAppCore/api/CoreLogger.h"
#include "platform/bundle/UserDirectories.h"
#include "platform/http/URL.h"

namespace zelk::core {

using platform::LogFlag;

namespace {

// Fixed labels for the log lines; renaming the C++ methods does not change them.
constexpr const char* handleFunction = "handle(response:for:completion:)";
constexpr const char* failureFunction = "failureHandle(response:requestRelativePath:)";

// The switch has no default, so a compiler can warn when a new case lacks a name.
const char* errorCaseName(ResponseError::Case errorCase) {
    switch (errorCase) {
        case ResponseError::Case::unauthorized: return "unauthorized";
        case ResponseError::Case::badRequest: return "badRequest";
        case ResponseError::Case::forbidden: return "forbidden";
        case ResponseError::Case::credentialsExist: return "credentialsExist";
        case ResponseError::Case::unexpected: return "unexpected";
        case ResponseError::Case::unreachable: return "unreachable";
        case ResponseError::Case::internalError: return "internalError";
        case ResponseError::Case::resourceNotFound: return "resourceNotFound";
        case ResponseError::Case::cantDecodeJSON: return "cantDecodeJSON";
    }
    return "unknown";
}

/// The user's caches directory, made when missing; empty when there is none.
std::filesystem::path cachesDirectory() {
    const auto caches = platform::userCacheDirectory();
    if (!caches) return {};
    const std::filesystem::path& directory = *caches;
    // With an error code the filesystem calls report failure here instead of throwing out of the
    // constructor that calls this.
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    // The return value of `create_directories` is no test, being false for a directory that
    // already exists. An empty result makes `download` fall back to the system's temporary
    // directory.
    if (error || !std::filesystem::is_directory(directory, error)) return {};
    return directory;
}

// Twelve random bytes become 24 hex digits, so parallel failed downloads get separate files. If
// the generator fails, the fixed name is used instead.
std::string randomName() {
    unsigned char bytes[12];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return "download";
    std::string text;
    // Two digits and the terminating zero; `%02x` pads, so byte 10 gives "0a".
    char hex[3];
    for (unsigned char byte : bytes) {
        std::snprintf(hex, sizeof hex, "%02x", byte);
        text += hex;
    }
    return text;
}

}  // namespace

std::optional<ResponseCode> responseCode(int rawValue) {
    switch (rawValue) {
        case 200: return ResponseCode::success;
        case 401: return ResponseCode::unauthorized;
        case 400: return ResponseCode::badRequest;
        case 403: return ResponseCode::forbidden;
        case 404: return ResponseCode::resourceNotFound;
        case 409: return ResponseCode::credentialsExist;
        case 500: return ResponseCode::internalError;
        // Other 2xx codes land here too: 204 has no case, just like 502.
        default: return std::nullopt;
    }
}

const char* caseName(ResponseCode code) {
    switch (code) {
        case ResponseCode::success: return "success";
        case ResponseCode::unauthorized: return "unauthorized";
        case ResponseCode::badRequest: return "badRequest";
        case ResponseCode::forbidden: return "forbidden";
        case ResponseCode::resourceNotFound: return "resourceNotFound";
        case ResponseCode::credentialsExist: return "credentialsExist";
        case ResponseCode::internalError: return "internalError";
    }
    return "unknown";
}

// The base is built before the members, so the text comes from the parameter, not from `case_`.
// `what()` reads like "ZelkAPI.ResponseError.forbidden" and leaves out the status.
ResponseError::ResponseError(Case errorCase, int responseCode)
    : std::runtime_error(std::string("ZelkAPI.ResponseError.") + errorCaseName(errorCase)),
      case_(errorCase),
      responseCode_(responseCode) {}

ZelkAPI::Ptr ZelkAPI::make(URLRequestHandler::Ptr urlRequestHandler) {
    return std::make_shared<ZelkAPI>(std::move(urlRequestHandler));
}

ZelkAPI::ZelkAPI(URLRequestHandler::Ptr urlRequestHandler) : tempDir_(cachesDirectory()) {
    auto manager = std::make_shared<CustomServerTrustPolicyManager>();
    sessionManager_ = platform::Session::make(platform::SessionConfiguration::ephemeral(), std::move(manager));
    // The handler is copied here and moved on the next line; swapping the two would pass an empty
    // pointer as the adapter.
    sessionManager_->setAdapter(urlRequestHandler);
    sessionManager_->setRetrier(std::move(urlRequestHandler));
}

std::string ZelkAPI::logName(const platform::URLRequestConvertible& request) {
    std::optional<platform::URL> url;
    try {
        // Building the URL request may throw. Since the name serves only the log, the exception is
        // swallowed and "nil" is returned, as for a URL that does not parse.
        url = platform::URL::make(request.asURLRequest().url);
    } catch (...) {
    }
    if (!url) return "nil";
    std::string quoted;
    for (char c : url->relativePath()) {
        // Quotes and backslashes are escaped so the quoted form stays unambiguous: /a"b is logged
        // as Optional("/a\"b").
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return "Optional(\"" + quoted + "\")";
}

ResponseError ZelkAPI::failureHandle(const std::optional<platform::HTTPURLResponse>& response,
                                     const std::string& requestRelativePath) {
    auto& logger = *coreLogger();
    if (!response) {
        logger.log(LogFlag::verbose, "Response failed. Empty from: " + requestRelativePath + ")", failureFunction,
                   __LINE__);
        // Status 0 tells "no response at all" apart from the other unreachable error below, which
        // keeps the received status.
        return ResponseError(ResponseError::Case::unreachable, 0);
    }
    const int status = response->statusCode;
    const auto code = responseCode(status);
    if (!code) {
        logger.log(LogFlag::verbose, "Response failed. No response code from: " + requestRelativePath + ")",
                   failureFunction, __LINE__);
        // A status without a case of its own counts as unreachable but stays readable: 502 gives
        // `unreachable` with `responseCode()` 502.
        return ResponseError(ResponseError::Case::unreachable, status);
    }
    logger.log(LogFlag::verbose,
               std::string("Response failed. Response code ") + caseName(*code) + " from:" + requestRelativePath,
               failureFunction, __LINE__);
    switch (*code) {
        // A request can fail despite a 200, for instance when the body is not valid JSON, so
        // success is an error case here.
        case ResponseCode::success: return ResponseError(ResponseError::Case::unexpected, status);
        case ResponseCode::unauthorized: return ResponseError(ResponseError::Case::unauthorized, status);
        case ResponseCode::badRequest: return ResponseError(ResponseError::Case::badRequest, status);
        case ResponseCode::forbidden: return ResponseError(ResponseError::Case::forbidden, status);
        case ResponseCode::resourceNotFound: return ResponseError(ResponseError::Case::resourceNotFound, status);
        case ResponseCode::credentialsExist: return ResponseError(ResponseError::Case::credentialsExist, status);
        case ResponseCode::internalError: return ResponseError(ResponseError::Case::internalError, status);
    }
    return ResponseError(ResponseError::Case::unreachable, status);
}

platform::DataRequest::Ptr ZelkAPI::requestDecodable(platform::URLRequestConvertible::Ptr request,
                                                     platform::DispatchQueue::Ptr queue, Decode decode,
                                                     DecodableCompletion completion) {
    // Empty unless a shared_ptr owns this object, in which case no answer would ever reach
    // `completion`.
    std::weak_ptr<ZelkAPI> weakSelf = weak_from_this();
    auto dataRequest = sessionManager_->request(request);
    dataRequest->validate();
    // The lambda keeps `request` alive because `handle` needs it for the log name after the caller
    // may have let go of it.
    dataRequest->responseJSON(
        std::move(queue), [weakSelf, request, decode = std::move(decode),
                           completion = std::move(completion)](const platform::DataResponse<nlohmann::json>& response) {
            if (auto self = weakSelf.lock()) self->handle(response, *request, decode, completion);
        });
    return dataRequest;
}

void ZelkAPI::handle(const platform::DataResponse<nlohmann::json>& response,
                     const platform::URLRequestConvertible& request, const Decode& decode,
                     const DecodableCompletion& completion) const {
    const std::string name = logName(request);
    // The status is not looked at on the success path, so a refused answer has to arrive as a
    // failed result.
    if (response.result.isFailure()) {
        completion(failureHandle(response.response, name));
        return;
    }
    auto& logger = *coreLogger();
    logger.log(LogFlag::verbose, "Response success to: " + name + ")", handleFunction, __LINE__);
    try {
        // `decode` stores the value where `completion` will read it, so it must return normally
        // before completion is told there is no error.
        decode(response.result.value());
    } catch (const JSONCodable::DecodeError& error) {
        logger.log(LogFlag::info, "Decode error: " + error.errorDescription(), handleFunction, __LINE__);
        // The status is left at its default 0, although a response did arrive.
        completion(ResponseError(ResponseError::Case::cantDecodeJSON));
        return;
    } catch (const std::exception& error) {
        logger.log(LogFlag::info, std::string("Decode error: ") + error.what(), handleFunction, __LINE__);
        completion(ResponseError(ResponseError::Case::cantDecodeJSON));
        return;
    }
    // Kept outside the try block: an exception thrown by the completion would otherwise be taken
    // for a decoding error and run the completion a second time.
    completion(std::nullopt);
}

platform::DataRequest::Ptr ZelkAPI::requestData(platform::URLRequestConvertible::Ptr request,
                                                platform::DispatchQueue::Ptr queue, DataCompletion completionHandler) {
    std::weak_ptr<ZelkAPI> weakSelf = weak_from_this();
    auto dataRequest = sessionManager_->request(request);
    dataRequest->validate();
    dataRequest->responseData(std::move(queue), [weakSelf, request, completionHandler = std::move(completionHandler)](
                                                    const platform::DataResponse<platform::Bytes>& response) {
        // The lock serves only as a check that the executor still exists; the helpers used below
        // are static.
        auto self = weakSelf.lock();
        if (!self) return;
        if (response.result.isFailure()) {
            completionHandler(failureHandle(response.response, logName(*request)));
            return;
        }
        // A successful answer without data is a success holding an empty optional, not an error.
        completionHandler(response.data ? std::optional<platform::Bytes>(*response.data) : std::nullopt);
    });
    return dataRequest;
}

void ZelkAPI::download(platform::URLRequestConvertible::Ptr request, const std::filesystem::path& destination,
                       std::function<void(bool)> onComplete) {
    // Worked out before sending and captured by value, so neither callback touches the executor.
    // Unlike the other requests, `onComplete` therefore does not depend on the executor being
    // alive.
    const std::filesystem::path failedDirectory = tempDir_.empty() ? std::filesystem::temp_directory_path() : tempDir_;
    auto downloadRequest = sessionManager_->download(
        std::move(request),
        [destination, failedDirectory](const std::filesystem::path&, const platform::HTTPURLResponse& response) {
            const platform::DownloadOptions options{.removePreviousFile = true, .createIntermediateDirectories = true};
            // The range is tested directly because `responseCode` knows only 200 among the 2xx
            // codes; a 206 body must also reach the destination.
            if (response.statusCode >= 200 && response.statusCode <= 299)
                return platform::DownloadDestination{destination, options};
            // The body of a refused download never reaches the caller's destination.
            return platform::DownloadDestination{failedDirectory / ("zelk-failed-download-" + randomName()), options};
        });
    downloadRequest->validate();
    downloadRequest->response(
        nullptr, [destination, onComplete = std::move(onComplete)](const platform::DownloadResponse& response) {
            // After an error, a file located elsewhere than `destination` is the refused body and
            // is deleted. The comparison keeps this cleanup from ever removing the caller's own
            // file.
            if (response.error && response.destinationURL && *response.destinationURL != destination) {
                std::error_code ignored;
                std::filesystem::remove(*response.destinationURL, ignored);
            }
            // Success depends on the response alone; a cleanup that fails does not alter it.
            onComplete(!response.error.has_value());
        });
}

}  // namespace zelk::core
