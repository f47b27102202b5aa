#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ZelkAppCore/api/UserAuthData.h"
#include "ZelkAppCore/api/UserAuthDataProvider.h"
#include "platform/http/Session.h"

namespace zelk::core {

/// Told when a token renewal starts and when it has ended (either way).
class URLRequestHandlerDelegate {
public:
    virtual ~URLRequestHandlerDelegate() noexcept = default;
    virtual void requestHandlerWillRefreshToken() = 0;
    virtual void requestHandlerDidRefreshToken() = 0;
};

/// The API session's request adapter and retrier: moves requests to the
/// current domain with the user's token, repeats failed ones (blocking the
/// domain suffix when the failure points at it) and renews an expired token
/// once for every request waiting for it.
class URLRequestHandler final : public platform::RequestAdapter,
                                public platform::RequestRetrier,
                                public std::enable_shared_from_this<URLRequestHandler> {
public:
    using Ptr = std::shared_ptr<URLRequestHandler>;
    using ExpiredAuthorizationHandler = std::function<void()>;
    using RenewCompletion = std::function<void(std::optional<UserAuthData> authData, std::exception_ptr error)>;

    static constexpr double tokenRenewRetryDelay = 5.0;
    static constexpr int tokenRenewRetryCount = 10;
    /// The most times a failed request is sent again, whatever the failure.
    static constexpr unsigned maximumRepeats = 5;

    /// Must be owned by a shared_ptr (`make`): renewals hold it weakly.
    static Ptr make(UserAuthDataProvider::Ptr userAuthDataProvider,
                    std::weak_ptr<URLRequestHandlerDelegate> delegate = {});
    URLRequestHandler(UserAuthDataProvider::Ptr userAuthDataProvider,
                      std::weak_ptr<URLRequestHandlerDelegate> delegate);

    ExpiredAuthorizationHandler expiredAuthorizationHandler() const;
    void setExpiredAuthorizationHandler(ExpiredAuthorizationHandler handler);

    platform::URLRequest adapt(platform::URLRequest request) override;
    void should(platform::Session& session, const std::shared_ptr<platform::Request>& request,
                const platform::HTTPError& error, platform::RequestRetryCompletion completion) override;

    int handlerID() const { return handlerID_; }
    bool isRefreshing() const;
    double retryDelay() const { return retryDelay_; }
    /// Seconds between repeats of a failed request (1 by default).
    void setRetryDelay(double seconds) { retryDelay_ = seconds; }

    /// False for "not connected" and "cancelled" URL errors, true for every other error.
    static bool isDomainFailure(const platform::HTTPError& error);
    static bool isServerFailure(const platform::Request* request);
    static bool isUnauthorized(const platform::Request* request);
    static bool isTokenOrLogoutRequest(const platform::Request* request);
    /// The last 8 characters of a token (all of a shorter one): what the log may show.
    static std::string tokenTail(const std::string& token);

private:
    void refreshToken(const UserAuthData& authData, RenewCompletion completion);
    void sendTokenRenewRequest(std::shared_ptr<const TokenRenewRequest> request, int attempt,
                               RenewCompletion completion);
    void renewalFinished(const std::string& tag, std::optional<UserAuthData> authData, std::exception_ptr error);

    mutable std::mutex handlerMutex_;  // guards expiredAuthorizationHandler_
    ExpiredAuthorizationHandler expiredAuthorizationHandler_;
    double retryDelay_ = 1.0;
    std::mutex lock_;
    int handlerID_;
    std::atomic<bool> isRefreshing_ = false;
    std::vector<platform::RequestRetryCompletion> requestsToRetry_;
    UserAuthDataProvider::Ptr userAuthDataProvider_;
    std::weak_ptr<URLRequestHandlerDelegate> delegate_;
};

}  // namespace zelk::core
