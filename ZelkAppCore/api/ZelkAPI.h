#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

#include "ZelkAppCore/api/JSONCodable.h"
#include "ZelkAppCore/api/URLRequestHandler.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/http/Session.h"

namespace zelk::core {

/// The HTTP status codes the executor tells apart.
enum class ResponseCode : int {
    success = 200,
    unauthorized = 401,
    badRequest = 400,
    forbidden = 403,
    resourceNotFound = 404,
    credentialsExist = 409,
    internalError = 500,
};
std::optional<ResponseCode> responseCode(int rawValue);
/// The case name ("resourceNotFound").
const char* caseName(ResponseCode code);

/// Why a request to the service failed; every case but `cantDecodeJSON` carries
/// the HTTP status (0 without a response).
class ResponseError : public std::runtime_error {
public:
    enum class Case {
        unauthorized,
        badRequest,
        forbidden,
        credentialsExist,
        unexpected,
        unreachable,
        internalError,
        resourceNotFound,
        cantDecodeJSON,
    };
    ResponseError(Case errorCase, int responseCode = 0);
    Case errorCase() const noexcept { return case_; }
    int responseCode() const noexcept { return responseCode_; }
    bool operator==(const ResponseError& other) const {
        return case_ == other.case_ && responseCode_ == other.responseCode_;
    }

private:
    Case case_;
    int responseCode_;
};

/// A decoded answer or the error that prevented it.
template <class T>
class APIResult {
public:
    // NOLINTBEGIN(google-explicit-constructor)
    APIResult(T value) : storage_(std::in_place_index<0>, std::move(value)) {}
    APIResult(ResponseError error) : storage_(std::in_place_index<1>, std::move(error)) {}
    // NOLINTEND(google-explicit-constructor)
    bool isSuccess() const { return storage_.index() == 0; }
    const T& value() const { return std::get<0>(storage_); }
    T& value() { return std::get<0>(storage_); }
    const ResponseError& error() const { return std::get<1>(storage_); }

private:
    std::variant<T, ResponseError> storage_;
};

/// Sends request values to the service.
class API {
public:
    using Ptr = std::shared_ptr<API>;
    using DataCompletion = std::function<void(APIResult<std::optional<platform::Bytes>>)>;
    /// Turns the answer into the caller's value; throws when it cannot.
    using Decode = std::function<void(const nlohmann::json& answer)>;
    /// None after a successful decoding.
    using DecodableCompletion = std::function<void(std::optional<ResponseError> error)>;

    virtual ~API() noexcept = default;

    /// The JSON answer decoded into T. The completion runs once, on `queue`
    /// (none: the main queue), unless the executor is gone by then.
    template <class T>
    platform::DataRequest::Ptr request(platform::URLRequestConvertible::Ptr request, platform::DispatchQueue::Ptr queue,
                                       std::function<void(APIResult<T>)> completionHandler) {
        auto decoded = std::make_shared<std::optional<T>>();
        return requestDecodable(
            std::move(request), std::move(queue),
            [decoded](const nlohmann::json& answer) { decoded->emplace(JSONCodable::decodeObject<T>(answer, false)); },
            [decoded, completionHandler = std::move(completionHandler)](std::optional<ResponseError> error) {
                if (error) {
                    completionHandler(std::move(*error));
                } else {
                    completionHandler(std::move(**decoded));
                }
            });
    }

    /// The raw answer bytes.
    virtual platform::DataRequest::Ptr requestData(platform::URLRequestConvertible::Ptr request,
                                                   platform::DispatchQueue::Ptr queue,
                                                   DataCompletion completionHandler) = 0;
    /// Downloads into `destination`; `onComplete` tells whether it worked (on the main queue).
    virtual void download(platform::URLRequestConvertible::Ptr request, const std::filesystem::path& destination,
                          std::function<void(bool)> onComplete) = 0;

protected:
    virtual platform::DataRequest::Ptr requestDecodable(platform::URLRequestConvertible::Ptr request,
                                                        platform::DispatchQueue::Ptr queue, Decode decode,
                                                        DecodableCompletion completion) = 0;
};

/// The executor: one pinned, adapted and retried session.
class ZelkAPI : public API, public std::enable_shared_from_this<ZelkAPI> {
public:
    using Ptr = std::shared_ptr<ZelkAPI>;
    /// The executor must be owned by a shared_ptr (`make`): answers reach it weakly.
    static Ptr make(URLRequestHandler::Ptr urlRequestHandler);
    explicit ZelkAPI(URLRequestHandler::Ptr urlRequestHandler);

    platform::DataRequest::Ptr requestData(platform::URLRequestConvertible::Ptr request,
                                           platform::DispatchQueue::Ptr queue,
                                           DataCompletion completionHandler) override;
    void download(platform::URLRequestConvertible::Ptr request, const std::filesystem::path& destination,
                  std::function<void(bool)> onComplete) override;

    const platform::Session::Ptr& sessionManager() const { return sessionManager_; }
    const std::filesystem::path& tempDir() const { return tempDir_; }

    /// The error of a failed answer; logs why.
    static ResponseError failureHandle(const std::optional<platform::HTTPURLResponse>& response,
                                       const std::string& requestRelativePath);
    /// "Optional(\"/path\")" for the request's relative path, or "nil".
    static std::string logName(const platform::URLRequestConvertible& request);

protected:
    platform::DataRequest::Ptr requestDecodable(platform::URLRequestConvertible::Ptr request,
                                                platform::DispatchQueue::Ptr queue, Decode decode,
                                                DecodableCompletion completion) override;

private:
    void handle(const platform::DataResponse<nlohmann::json>& response, const platform::URLRequestConvertible& request,
                const Decode& decode, const DecodableCompletion& completion) const;

    std::filesystem::path tempDir_;
    platform::Session::Ptr sessionManager_;
};

}  // namespace zelk::core
