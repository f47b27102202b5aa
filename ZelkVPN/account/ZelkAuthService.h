#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ZelkAppCore/api/WeakDelegatesContainer.h"
#include "ZelkAppCore/api/ZelkAPI.h"
#include "ZelkVPN/analytics/Analytics.h"
#include "ZelkVPN/analytics/AuthenticationEventsTracker.h"

namespace zelk::app {

/// Told whenever a browser sign-in starts, waits for the browser, is processed or ends.
class ZelkAuthStateDelegate {
public:
    virtual ~ZelkAuthStateDelegate() = default;
    virtual void authStateChanged(bool isInProgress) = 0;
};

/// One browser sign-in or sign-up.
class ZelkAuthFlow {
public:
    ZelkAuthFlow(bool registration, std::function<void()> start)
        : isRegistration(registration), start_(std::move(start)) {}
    void start() {
        if (start_) start_();
    }
    const bool isRegistration;

private:
    std::function<void()> start_;
};

/// One browser sign-in or sign-up attempt.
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
    using AuthFinish = std::function<void(const core::ResponseError& error)>;
    using StateDelegates = core::WeakDelegatesContainer<ZelkAuthStateDelegate>;
    virtual ~ZelkAuthServicing() = default;

    /// Told of every change of the current request; held weakly.
    virtual StateDelegates& stateDelegates() = 0;
    virtual const std::optional<Request>& currentRequest() const = 0;
    /// A new flow, recorded as the current request; none while a request is being
    /// processed or one of the same kind is still getting its address.
    virtual std::shared_ptr<ZelkAuthFlow> makeAuthFlow(bool isRegistration, AuthFinish onAuthFinish) = 0;
    /// Takes the browser's return link.
    virtual void handleCallback(const std::string& url) = 0;
    /// Sends the sign-in intent hits ("login"/"login_intent", "onboarding"/"sign_up_intent").
    virtual AuthenticationEventsTracking::Ptr authenticationEventsTracker() const = 0;
};

/// The browser sign-in service, one per process.
///
/// The browser sign-in itself is not built: a flow's start opens the sign-in
/// prompt through `openSignIn` and the request ends at once.
class ZelkAuthService : public ZelkAuthServicing {
public:
    static const std::shared_ptr<ZelkAuthService>& shared();
    /// `openSignIn` shows the sign-in prompt; empty: the router's sign-in route.
    explicit ZelkAuthService(std::function<void()> openSignIn = {});

    StateDelegates& stateDelegates() override { return stateDelegates_; }
    const std::optional<Request>& currentRequest() const override { return currentRequest_; }
    /// Replaces the current request and tells the state delegates.
    void setCurrentRequest(std::optional<Request> request);
    /// Whether the sign-in controls may be used: no request, or one waiting for the browser.
    bool allowsNewRequest() const;

    std::shared_ptr<ZelkAuthFlow> makeAuthFlow(bool isRegistration, AuthFinish onAuthFinish) override;
    /// `makeAuthFlow`, then the flow's start and the intent hit.
    void startAuthFlow(bool isRegistration, AuthFinish onAuthFinish);

    /// Dropped (unlogged: it may carry a sign-in code).
    void handleCallback(const std::string& url) override;

    /// The sign-in intent hits.
    AuthenticationEventsTracking::Ptr eventsTracker =
        std::make_shared<AuthenticationEventsTracker>(std::vector<AnalyticsTrackable::Ptr>{});
    AuthenticationEventsTracking::Ptr authenticationEventsTracker() const override { return eventsTracker; }

    /// Sends the intent hit of a sign-in (false) or sign-up (true) through `eventsTracker`.
    void trackIntent(bool isRegistration) const;

private:
    StateDelegates stateDelegates_;
    std::function<void()> openSignIn_;
    std::optional<Request> currentRequest_;
};

}  // namespace zelk::app
