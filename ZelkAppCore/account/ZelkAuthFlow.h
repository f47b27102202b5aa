#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "ZelkAppCore/account/UserSession.h"
#include "ZelkAppCore/account/ZelkUser.h"
#include "ZelkAppCore/api/APIRequestConvertible.h"
#include "ZelkAppCore/api/ZelkAPI.h"
#include "ZelkAppCore/database/AuthFlowRecords.h"
#include "platform/http/URL.h"

namespace zelk::core {

enum class ZelkAuthFlowType { login, registration };
std::string rawValue(ZelkAuthFlowType type);
std::optional<ZelkAuthFlowType> zelkAuthFlowType(const std::string& rawValue);

/// The answer of OAuthRedirectRequest.
struct OAuthRedirectData {
    std::string redirectURL;  // "redirect_uri"
    std::string attempt;      // "attempt"
    static OAuthRedirectData decode(const Decoder& decoder);
};

/// POST /v1/users/oauth/login → OAuthRedirectData.
class OAuthRedirectRequest final : public HeaderedRequest {
public:
    OAuthRedirectRequest(const std::string& challenge, ZelkAuthFlowType preferredFlow,
                         const std::optional<nlohmann::json>& metadata,
                         const std::optional<std::string>& successRedirectURI,
                         const std::optional<std::string>& failureRedirectURI, const std::string& userLanguage,
                         bool isDarkModeEnabled);

    std::string path() const override { return "/v1/users/oauth/login"; }
    platform::HTTPMethod method() const override { return platform::HTTPMethod::post; }
    std::optional<platform::Parameters> params() const override { return params_; }

private:
    platform::Parameters params_;
};

/// GET /v1/users/oauth/token with the attempt, its verifier and the exchange token → UserAuthData.
class OAuthTokenRequest final : public HeaderedRequest {
public:
    OAuthTokenRequest(const std::string& attempt, const std::string& verifier, const std::string& exchangeToken)
        : params_{{"attempt", attempt}, {"verifier", verifier}, {"exchange_token", exchangeToken}} {}

    std::string path() const override { return "/v1/users/oauth/token"; }
    platform::HTTPMethod method() const override { return platform::HTTPMethod::get; }
    std::optional<platform::Parameters> params() const override { return params_; }

private:
    platform::Parameters params_;
};

/// The caller's window of a browser sign-in: shows the page (in the application,
/// opens it in the browser and keeps the info) and reports the browser's return.
class OAuthWindowPresentable {
public:
    using Ptr = std::shared_ptr<OAuthWindowPresentable>;
    virtual ~OAuthWindowPresentable() noexcept = default;

    /// Set by the flow; the window calls it with the exchange token of the browser's
    /// return, or none when the user did not finish or the return carries no token.
    std::function<void(const std::optional<std::string>& exchangeToken)> onAuthFinish;

    /// Shows the page and keeps `flowInfo` where a later process can read it.
    virtual void present(const platform::URL& url, const ZelkAuthFlowInfo& flowInfo) = 0;
    /// Called as soon as the browser has returned.
    virtual void dismiss() = 0;
};

/// One sign-in (or registration) in the browser: a verifier and its challenge,
/// the log-in page, the exchange token, then the user session's sign-in.
/// Keep the flow alive until its completion has run: its closures hold it weakly.
class ZelkAuthFlow : public std::enable_shared_from_this<ZelkAuthFlow> {
public:
    using Ptr = std::shared_ptr<ZelkAuthFlow>;

    enum class FlowStage { getUrl, authWindow, getAuthData, local };

    struct AuthError {
        ResponseError error;
        FlowStage stage;
    };

    using Result = std::variant<ZelkUser, AuthError>;
    using Completion = std::function<void(Result)>;

    static constexpr long challengeLength = 64;

    static Ptr make(ZelkAuthFlowType flow, OAuthWindowPresentable::Ptr authWindow, API::Ptr api,
                    UserSession::Ptr userSession, std::optional<nlohmann::json> metadata,
                    std::optional<std::string> successRedirectURI, std::optional<std::string> failureRedirectURI,
                    std::string userLanguage, bool isDarkModeEnabled, Completion completion);
    virtual ~ZelkAuthFlow() noexcept = default;

    /// Begins a new attempt; the outcome arrives through the completion.
    void start();
    /// Continues a kept attempt: waits for the browser's return. Sends nothing.
    void resume(const ZelkAuthFlowInfo& using_);

    ZelkAuthFlowType flow() const { return flow_; }
    const Completion& completion() const { return completion_; }
    const API::Ptr& api() const { return api_; }
    const UserSession::Ptr& userSession() const { return userSession_; }
    const std::optional<nlohmann::json>& metadata() const { return metadata_; }
    const std::optional<std::string>& successRedirectURI() const { return successRedirectURI_; }
    const std::optional<std::string>& failureRedirectURI() const { return failureRedirectURI_; }
    const std::optional<Date>& startedAt() const { return startedAt_; }
    const OAuthWindowPresentable::Ptr& authWindow() const { return authWindow_; }
    void setAuthWindow(OAuthWindowPresentable::Ptr window) { authWindow_ = std::move(window); }

protected:
    ZelkAuthFlow(ZelkAuthFlowType flow, OAuthWindowPresentable::Ptr authWindow, API::Ptr api,
                 UserSession::Ptr userSession, std::optional<nlohmann::json> metadata,
                 std::optional<std::string> successRedirectURI, std::optional<std::string> failureRedirectURI,
                 std::string userLanguage, bool isDarkModeEnabled, Completion completion);

private:
    struct Attempt;
    void installReturn(const std::shared_ptr<Attempt>& attempt);
    void browserReturned(const std::shared_ptr<Attempt>& attempt, const std::optional<std::string>& exchangeToken);
    void end(const std::shared_ptr<Attempt>& attempt, Result result);

    std::string userLanguage_;
    bool isDarkModeEnabled_;
    ZelkAuthFlowType flow_;
    Completion completion_;
    API::Ptr api_;
    UserSession::Ptr userSession_;
    std::optional<nlohmann::json> metadata_;
    std::optional<std::string> successRedirectURI_;
    std::optional<std::string> failureRedirectURI_;
    OAuthWindowPresentable::Ptr authWindow_;
    std::optional<Date> startedAt_;
};

}  // namespace zelk::core
