/*
 * Runs a browser sign-in as a chain of asynchronous steps. `start` sends a hash of a fresh secret,
 * gets back a page address and an attempt id, and shows the page; the browser's return then
 * triggers the token request, and the tokens go to the user session, which yields the user.
 * `resume` joins the chain at the browser's return, using values kept from an earlier `start`.
 * Progress lives in a shared `Attempt` captured by the closures, while the flow itself is captured
 * weakly. Failures along the chain meet in `end`, tagged with the stage they came from.
 */
#include "ZelkAppCore/account/ZelkAuthFlow.h"

#include "ZelkAppCore/api/Digest.h"
#include "platform/dispatch/DispatchQueue.h"

namespace zelk::core {

using Case = ResponseError::Case;

std::string rawValue(ZelkAuthFlowType type) { return type == ZelkAuthFlowType::login ? "login" : "registration"; }

// Inverse of `rawValue`. The match is exact, so "Login" or an empty text gives none.
std::optional<ZelkAuthFlowType> zelkAuthFlowType(const std::string& text) {
    if (text == "login") return ZelkAuthFlowType::login;
    if (text == "registration") return ZelkAuthFlowType::registration;
    return std::nullopt;
}

// Both members are strings filled by position, so swapping the two values would still compile.
OAuthRedirectData OAuthRedirectData::decode(const Decoder& decoder) {
    return {decoder.decode<std::string>("redirect_uri"), decoder.decode<std::string>("attempt")};
}

OAuthRedirectRequest::OAuthRedirectRequest(const std::string& challenge, ZelkAuthFlowType preferredFlow,
                                           const std::optional<nlohmann::json>& metadata,
                                           const std::optional<std::string>& successRedirectURI,
                                           const std::optional<std::string>& failureRedirectURI,
                                           const std::string& userLanguage, bool isDarkModeEnabled)
    : params_{{"challenge", challenge},
              {"preferred_flow", rawValue(preferredFlow)},
              {"language", userLanguage},
              {"dark_mode", isDarkModeEnabled}} {
    // The optional fields are left out entirely when absent, not sent as null.
    if (metadata) params_["metadata"] = *metadata;
    if (successRedirectURI) params_["success_redirect_uri"] = *successRedirectURI;
    if (failureRedirectURI) params_["failure_redirect_uri"] = *failureRedirectURI;
}

// One attempt's progress. A browser return is taken once: later ones, and those
// arriving while the exchange runs or after the attempt ended, are ignored.
struct ZelkAuthFlow::Attempt {
    // Empty after `start` until the service answers; set at once by `resume`.
    std::string attemptId;
    std::string verifier;
    // True with `ended` still false means the token exchange or the user fetch is under way.
    bool returned = false;
    bool ended = false;
};

ZelkAuthFlow::ZelkAuthFlow(ZelkAuthFlowType flow, OAuthWindowPresentable::Ptr authWindow, API::Ptr api,
                           UserSession::Ptr userSession, std::optional<nlohmann::json> metadata,
                           std::optional<std::string> successRedirectURI, std::optional<std::string> failureRedirectURI,
                           std::string userLanguage, bool isDarkModeEnabled, Completion completion)
    : userLanguage_(std::move(userLanguage)),
      isDarkModeEnabled_(isDarkModeEnabled),
      flow_(flow),
      completion_(std::move(completion)),
      api_(std::move(api)),
      userSession_(std::move(userSession)),
      metadata_(std::move(metadata)),
      successRedirectURI_(std::move(successRedirectURI)),
      failureRedirectURI_(std::move(failureRedirectURI)),
      authWindow_(std::move(authWindow)) {}

ZelkAuthFlow::Ptr ZelkAuthFlow::make(ZelkAuthFlowType flow, OAuthWindowPresentable::Ptr authWindow, API::Ptr api,
                                     UserSession::Ptr userSession, std::optional<nlohmann::json> metadata,
                                     std::optional<std::string> successRedirectURI,
                                     std::optional<std::string> failureRedirectURI, std::string userLanguage,
                                     bool isDarkModeEnabled, Completion completion) {
    // The constructor is protected, which `std::make_shared` cannot reach. The flow must be owned
    // by a shared pointer, or `weak_from_this` would give an empty pointer and every callback
    // would return early.
    return Ptr(new ZelkAuthFlow(flow, std::move(authWindow), std::move(api), std::move(userSession),
                                std::move(metadata), std::move(successRedirectURI), std::move(failureRedirectURI),
                                std::move(userLanguage), isDarkModeEnabled, std::move(completion)));
}

void ZelkAuthFlow::start() {
    startedAt_ = std::chrono::system_clock::now();
    auto attempt = std::make_shared<Attempt>();
    // 64 characters from the cryptographic source, as hexadecimal text: 128 characters.
    attempt->verifier = hex(randomAlphaNumeric(challengeLength));
    // The hash is taken over the hexadecimal text, the same text later sent as the verifier, not
    // over the 64 random characters.
    const std::string challenge = sha256(attempt->verifier);
    std::weak_ptr<ZelkAuthFlow> weak = weak_from_this();
    api_->request<OAuthRedirectData>(
        std::make_shared<OAuthRedirectRequest>(challenge, flow_, metadata_, successRedirectURI_, failureRedirectURI_,
                                               userLanguage_, isDarkModeEnabled_),
        platform::DispatchQueue::main(), [weak, attempt](APIResult<OAuthRedirectData> result) {
            auto self = weak.lock();
            // If the flow is gone the chain stops here silently: no page is shown and the
            // completion does not run.
            if (!self) return;
            if (!result.isSuccess()) return self->end(attempt, AuthError{result.error(), FlowStage::getUrl});
            auto url = platform::URL::make(result.value().redirectURL);
            // An answer that decodes but holds an unusable address counts as a failure of the same
            // stage as a failed request.
            if (!url) return self->end(attempt, AuthError{ResponseError(Case::unexpected, 0), FlowStage::getUrl});
            // Must be set before `present`, since the info handed to the window carries the id for
            // a later `resume`.
            attempt->attemptId = result.value().attempt;
            self->authWindow_->present(*url, ZelkAuthFlowInfo{self->startedAt_, attempt->attemptId, attempt->verifier});
            self->installReturn(attempt);
        });
}

void ZelkAuthFlow::resume(const ZelkAuthFlowInfo& using_) {
    startedAt_ = using_.startedAt;
    auto attempt = std::make_shared<Attempt>();
    attempt->attemptId = using_.attemptId;
    // The info's `challenge` field holds the verifier, not its hash: `start` passes
    // `attempt->verifier` in that place. The token request needs this unhashed text.
    attempt->verifier = using_.challenge;
    installReturn(attempt);
}

void ZelkAuthFlow::installReturn(const std::shared_ptr<Attempt>& attempt) {
    std::weak_ptr<ZelkAuthFlow> weak = weak_from_this();
    // Replaces any handler set before, so the window reports to the attempt installed last.
    authWindow_->onAuthFinish = [weak, attempt](const std::optional<std::string>& exchangeToken) {
        if (auto self = weak.lock()) self->browserReturned(attempt, exchangeToken);
    };
}

void ZelkAuthFlow::browserReturned(const std::shared_ptr<Attempt>& attempt,
                                   const std::optional<std::string>& exchangeToken) {
    if (attempt->returned || attempt->ended) return;
    // Set before `dismiss` and the request, so a window that reports again from within `dismiss`
    // is turned away by the check above.
    attempt->returned = true;
    authWindow_->dismiss();
    // A return without a token ends the attempt for good; a token arriving afterwards is ignored,
    // and the user needs a new `start`.
    if (!exchangeToken) return end(attempt, AuthError{ResponseError(Case::unexpected, 0), FlowStage::authWindow});
    std::weak_ptr<ZelkAuthFlow> weak = weak_from_this();
    api_->request<UserAuthData>(
        std::make_shared<OAuthTokenRequest>(attempt->attemptId, attempt->verifier, *exchangeToken),
        platform::DispatchQueue::main(), [weak, attempt](APIResult<UserAuthData> result) {
            auto self = weak.lock();
            if (!self) return;
            if (!result.isSuccess()) return self->end(attempt, AuthError{result.error(), FlowStage::getAuthData});
            // Success is reported only once the session has delivered the user, not when the
            // tokens arrive. A failure in the session's own fetch of the user is therefore also
            // tagged `local`.
            self->userSession_->handleUserLogin(result.value(), [weak, attempt](APIResult<ZelkUser> user) {
                auto flow = weak.lock();
                if (!flow) return;
                if (!user.isSuccess()) return flow->end(attempt, AuthError{user.error(), FlowStage::local});
                flow->end(attempt, user.value());
            });
        });
}

void ZelkAuthFlow::end(const std::shared_ptr<Attempt>& attempt, Result result) {
    if (attempt->ended) return;
    // Marked before the completion runs, so a call back into `end` for this attempt does nothing.
    // The flag belongs to the attempt, not the flow: a second `start` can run the same completion
    // again.
    attempt->ended = true;
    if (completion_) completion_(std::move(result));
}

}  // namespace zelk::core
