#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ZelkAppCore/account/UserSession.h"
#include "ZelkAppCore/account/ZelkAuthFlow.h"
#include "ZelkAppCore/api/WeakDelegatesContainer.h"
#include "ZelkAppCore/api/ZelkAPI.h"
#include "ZelkAppCore/connection/AppStateManager.h"
#include "ZelkAppCore/connection/AutoConnectRulesManager.h"
#include "ZelkAppCore/database/DBHelper.h"
#include "ZelkVPN/analytics/Analytics.h"
#include "ZelkVPN/analytics/AuthenticationEventsTracker.h"
#include "ZelkVPN/base/Routes.h"
#include "ZelkVPN/connection/ConnectionControlling.h"
#include "ZelkVPN/notifications/MQTTHandler.h"

namespace zelk::app {

/// Told whenever a browser sign-in starts, waits for the browser, is processed or ends.
class ZelkAuthStateDelegate {
public:
    virtual ~ZelkAuthStateDelegate() = default;
    virtual void authStateDidChange(bool isInProgress) = 0;
};

/// What the screens read of the attempt in progress.
struct ZelkAuthRequest {
    enum class State { gettingLoginURL, waitingForReturnFromBrowser, processingLogin };
    bool isRegistration = false;
    State state = State::gettingLoginURL;
};

/// What the screens hold of the browser sign-in service.
class ZelkAuthServicing {
public:
    using Request = ZelkAuthRequest;
    /// Receives the failure of a sign-in.
    using AuthFinish = std::function<void(const core::ZelkAuthFlow::AuthError& error)>;
    using StateDelegates = core::WeakDelegatesContainer<ZelkAuthStateDelegate>;
    virtual ~ZelkAuthServicing() = default;

    /// Told of every change of the current request; held weakly.
    virtual StateDelegates& stateDelegates() = 0;
    /// The attempt in progress, none when there is none.
    virtual std::optional<Request> currentRequest() const = 0;
    /// A new attempt and its flow, for the caller to start; none while an attempt is being
    /// processed or one of the same kind is still getting its page address. `onAuthFinish`
    /// hears a failure (never a success).
    virtual core::ZelkAuthFlow::Ptr makeAuthFlow(bool isRegistration, AuthFinish onAuthFinish) = 0;
    /// Takes the browser's return link (the scheme's host "login").
    virtual void handleCallback(const std::string& url) = 0;
    /// Sends the sign-in intent hits ("login"/"login_intent", "onboarding"/"sign_up_intent").
    virtual AuthenticationEventsTracking::Ptr authenticationEventsTracker() const = 0;
};

/// The browser sign-in and sign-up, one attempt at a time, one service per process.
/// The page opens in the user's browser; the browser's return link, handed over by the
/// scheme handler, completes the attempt. An attempt waiting for the browser is kept in
/// the database, so that a later process completes it. Main thread only.
class ZelkAuthService final : public ZelkAuthServicing, public std::enable_shared_from_this<ZelkAuthService> {
public:
    using Ptr = std::shared_ptr<ZelkAuthService>;

    struct Dependencies {
        core::API::Ptr api;
        core::UserSession::Ptr userSession;
        core::AutoConnectRulesManager::Ptr autoConnectRulesManager;
        core::AppStateManager::Ptr appStateManager;
        MQTTHandler::Ptr mqttHandler;
        core::DBHelper::Ptr dbHelper;
        AuthenticationEventsTracking::Ptr eventsTracker;
        core::LoggerDescriber::Ptr logger;
        /// The two branches of a rules evaluation after sign-in.
        ConnectionControlling::Ptr connectionControl;
        /// Opens the sign-in page; none: the desktop's web-link handler.
        std::function<void(const std::string& url)> openURL;
        /// Brings the main window to the front; none: the router's.
        std::function<void()> showMainWindow;
        /// Opens a route's window (the password-expired one); none: the router's.
        std::function<void(const Route&)> openRoute;
        /// The dark-mode flag and the language sent with the page request; none: the system's.
        std::function<bool()> isDarkAppearance;
        std::function<std::string()> userLanguage;
    };

    /// The one attempt in progress: the window of its core flow.
    class Request final : public core::OAuthWindowPresentable {
    public:
        std::weak_ptr<ZelkAuthService> service;
        ZelkAuthRequest::State state = ZelkAuthRequest::State::gettingLoginURL;
        bool isRegistration = false;
        core::ZelkAuthFlow::Ptr flow;

        void present(const platform::URL& url, const core::ZelkAuthFlowInfo& flowInfo) override;
        /// The page is in the browser: nothing to close.
        void dismiss() override {}
    };

    /// The process's service, made from the shared services on first use.
    static const Ptr& shared();
    /// Makes the service and resumes an attempt kept by an earlier process.
    static Ptr make(Dependencies dependencies);
    /// Makes the service over dependencies that `provide` makes on first need (the events
    /// tracker at once); its owner resumes a kept attempt (resumeStoredAttempt) once they can be made.
    static Ptr makeLazily(std::function<Dependencies()> provide, AuthenticationEventsTracking::Ptr eventsTracker);
    /// Continues the attempt an earlier process kept, waiting for the browser's return.
    void resumeStoredAttempt();

    StateDelegates& stateDelegates() override { return stateDelegates_; }
    std::optional<ZelkAuthRequest> currentRequest() const override;
    core::ZelkAuthFlow::Ptr makeAuthFlow(bool isRegistration, AuthFinish onAuthFinish) override;
    void handleCallback(const std::string& url) override;
    AuthenticationEventsTracking::Ptr authenticationEventsTracker() const override { return eventsTracker; }

    /// `makeAuthFlow`, the flow's start, then the intent hit (also when no flow was made).
    void startAuthFlow(bool isRegistration, AuthFinish onAuthFinish);
    /// Whether the sign-in controls may be used: no request, or one waiting for the browser.
    bool allowsNewRequest() const;
    /// Sends the intent hit of a sign-in (false) or sign-up (true) through `eventsTracker`.
    void trackIntent(bool isRegistration) const;
    /// Puts an attempt without a flow in place of the current one (none: no attempt) and
    /// tells the delegates; for screens that follow the states.
    void setCurrentRequest(std::optional<ZelkAuthRequest> request);

    /// The page's return addresses on success and on failure, over the auth domain's base
    /// address (empty when it cannot be determined).
    static std::string successRedirectURI(const std::string& authBase);
    static std::string failureRedirectURI(const std::string& authBase);

    struct QueryItem {
        std::string name;
        std::optional<std::string> value;
    };
    /// The query items of a link, values percent-decoded; none when it is no link.
    static std::optional<std::vector<QueryItem>> queryItems(const std::string& url);
    static std::optional<QueryItem> firstQueryItem(const std::string& named, const std::vector<QueryItem>& in);

    AuthenticationEventsTracking::Ptr eventsTracker;

    explicit ZelkAuthService(Dependencies dependencies);
    ~ZelkAuthService() override;

private:
    void dropCurrentRequest();
    void notifyStateDelegates();
    Dependencies& deps();
    void fillDefaults();
    void present(Request& request, const platform::URL& url, const core::ZelkAuthFlowInfo& flowInfo);
    void flowCompleted(const std::shared_ptr<Request>& request, bool isRegistration, const AuthFinish& onAuthFinish,
                       core::ZelkAuthFlow::Result result);
    void authenticationDidSucceed(core::ZelkAuthFlowType flowType, const core::ZelkUser& user,
                                  const std::optional<core::Date>& startedAt);
    void authenticationDidFail(const core::ZelkAuthFlow::AuthError& error, core::ZelkAuthFlowType flowType);
    void trackFlowEvent(bool isRegistration, Constants::Analytics::Event::Action login,
                        Constants::Analytics::Event::Action signUp) const;

    StateDelegates stateDelegates_;
    Dependencies dependencies_;
    std::function<Dependencies()> provide_;
    std::shared_ptr<Request> currentRequest_;
};

}  // namespace zelk::app
