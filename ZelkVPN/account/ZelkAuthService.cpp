/*
 * Runs sign-in and sign-up through the browser, one attempt at a time. makeAuthFlow() creates a
 * request and the core flow that works with it; present() stores the attempt's data and opens the
 * login address, handleCallback() takes the address the browser returns with and hands its token
 * on, and flowCompleted() ends the attempt and applies the outcome. The shared state is
 * currentRequest_, which moves from getting the address through waiting to processing. Calls that
 * come in the wrong state or for a request no longer current are ignored, and the delegates are
 * told when the state changes.
 */
#include "ZelkVPN/account/ZelkAuthService.h"

#include <chrono>

#include "ZelkAppCore/api/DomainRotation.h"
#include "ZelkVPN/analytics/AnalyticsTrackersContainer.h"
#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/base/SharedServices.h"
#include "ZelkVPN/base/SystemInformation.h"
#include "ZelkVPN/connection/AutoConnectOperations.h"
#include "ZelkVPN/connection/ConnectHelper.h"
#include "ZelkVPN/uikit/ViewHelpers.h"
#include "platform/desktop/DesktopServices.h"
#include "platform/http/URL.h"

namespace zelk::app {

namespace {

using State = ZelkAuthRequest::State;
using Action = Constants::Analytics::Event::Action;

}  // namespace

namespace {

/// The analytics trackers' sign-in tracker, reached when an event is sent.
class SharedAuthenticationTracker final : public AuthenticationEventsTracking {
public:
    void track(const TrackingEvent& event) override { tracker()->track(event); }
    void trackAuthenticationSuccess(bool isSignUp, const std::optional<Date>& startedAt,
                                    const std::optional<Date>& createdAt) override {
        tracker()->trackAuthenticationSuccess(isSignUp, startedAt, createdAt);
    }

private:
    // Looked up for each event instead of being stored, so creating this object does not touch the
    // shared services.
    static const AuthenticationEventsTracking::Ptr& tracker() {
        return SharedServices::shared().analyticsTrackers().authenticationTracker;
    }
};

}  // namespace

// The pointer is allocated and never deleted, so the service's destructor does not run during
// program exit, whatever order other statics are destroyed in.
const ZelkAuthService::Ptr& ZelkAuthService::shared() {
    // The shared services are reached on first need: the screens that hold the service are
    // made before the composition root has opened the store.
    static const auto* service = new Ptr(makeLazily(
        [] {
            auto& services = SharedServices::shared();
            return Dependencies{.api = services.api(),
                                .userSession = services.userSession(),
                                .autoConnectRulesManager = services.autoConnectRulesManager(),
                                .appStateManager = services.appStateManager(),
                                .mqttHandler = services.mqttHandler(),
                                .dbHelper = services.dbHelper(),
                                .eventsTracker = std::make_shared<SharedAuthenticationTracker>(),
                                .logger = services.appLogger(),
                                .connectionControl = services.connectHelper()};
        },
        std::make_shared<SharedAuthenticationTracker>()));
    return *service;
}

// Only the tracker is set at first; the first deps() call fetches the rest. No stored attempt is
// resumed here, since looking for one would run the provider at once.
ZelkAuthService::Ptr ZelkAuthService::makeLazily(std::function<Dependencies()> provide,
                                                 AuthenticationEventsTracking::Ptr eventsTracker) {
    auto service = std::make_shared<ZelkAuthService>(Dependencies{.eventsTracker = std::move(eventsTracker)});
    service->provide_ = std::move(provide);
    return service;
}

ZelkAuthService::Ptr ZelkAuthService::make(Dependencies dependencies) {
    auto service = std::make_shared<ZelkAuthService>(std::move(dependencies));
    // Resuming uses weak_from_this(), which is empty until the shared_ptr exists, so the
    // constructor cannot do it.
    service->resumeStoredAttempt();
    return service;
}

ZelkAuthService::ZelkAuthService(Dependencies dependencies)
    : eventsTracker(dependencies.eventsTracker), dependencies_(std::move(dependencies)) {
    // With no tracker given, one with an empty handler list is used, so callers need not check for
    // null.
    if (!eventsTracker) {
        eventsTracker = std::make_shared<AuthenticationEventsTracker>(std::vector<AnalyticsTrackable::Ptr>{});
    }
    fillDefaults();
}

ZelkAuthService::Dependencies& ZelkAuthService::deps() {
    if (provide_) {
        // std::exchange empties provide_ before the provider runs, so a nested deps() call does
        // not start it again.
        dependencies_ = std::exchange(provide_, {})();
        // The provider's record replaces the one filled in the constructor, so its unset hooks
        // need their defaults again; calling an empty std::function throws.
        fillDefaults();
    }
    return dependencies_;
}

// Fills only the hooks that are unset, so those a caller supplied are kept.
void ZelkAuthService::fillDefaults() {
    if (!dependencies_.openURL) {
        dependencies_.openURL = [](const std::string& url) { platform::DesktopServices::openURL(url); };
    }
    if (!dependencies_.showMainWindow) dependencies_.showMainWindow = [] { routes::showMainWindow("zelkAuth"); };
    if (!dependencies_.openRoute) dependencies_.openRoute = [](const Route& route) { routes::open(route); };
    if (!dependencies_.isDarkAppearance) dependencies_.isDarkAppearance = [] { return isDarkAppearance(); };
    if (!dependencies_.userLanguage) {
        dependencies_.userLanguage = [] {
            const auto languages = LocalizedStringTable::preferredLanguages();
            if (languages.empty() || languages.front().empty()) return std::string("en");
            // "de-DE", "pt_BR": the language code alone.
            const auto& language = languages.front();
            // "pt_BR" is cut at index 2 to "pt". A plain "de" has no separator: find_first_of
            // gives npos and substr returns it whole.
            return language.substr(0, language.find_first_of("-_"));
        };
    }
}

// Gives a copy of the kind and state, so changing it does not affect the attempt.
std::optional<ZelkAuthRequest> ZelkAuthService::currentRequest() const {
    if (!currentRequest_) return std::nullopt;
    return ZelkAuthRequest{currentRequest_->isRegistration, currentRequest_->state};
}

// Without this, a running request and its flow would outlive the service.
ZelkAuthService::~ZelkAuthService() { dropCurrentRequest(); }

void ZelkAuthService::dropCurrentRequest() {
    // A request and its flow hold each other: a dropped request lets its flow go, and
    // whatever that flow would still report never comes.
    if (currentRequest_) currentRequest_->flow.reset();
    // Must follow the flow's release: were this pointer reset first, the service could no longer
    // reach the pair to part them.
    currentRequest_.reset();
}

// Puts a request in place that has a kind and a state but no flow; passing none only drops the
// current one. The delegates are told either way.
void ZelkAuthService::setCurrentRequest(std::optional<ZelkAuthRequest> request) {
    dropCurrentRequest();
    if (request) {
        currentRequest_ = std::make_shared<Request>();
        currentRequest_->service = weak_from_this();
        currentRequest_->isRegistration = request->isRegistration;
        currentRequest_->state = request->state;
    }
    notifyStateDelegates();
}

// Stricter than makeAuthFlow(), which also replaces an attempt of the other kind that is still
// getting its address.
bool ZelkAuthService::allowsNewRequest() const {
    return !currentRequest_ || currentRequest_->state == State::waitingForReturnFromBrowser;
}

void ZelkAuthService::notifyStateDelegates() {
    // Waiting for the browser does not count as progress, so false means either no attempt or one
    // that may be replaced.
    const bool inProgress = currentRequest_ && (currentRequest_->state == State::gettingLoginURL ||
                                                currentRequest_->state == State::processingLogin);
    stateDelegates_.notify([inProgress](ZelkAuthStateDelegate& delegate) { delegate.authStateDidChange(inProgress); });
}

std::string ZelkAuthService::successRedirectURI(const std::string& authBase) {
    return formatWithText(Constants::Analytics::loginSuccessRedirectFormat(), authBase);
}

std::string ZelkAuthService::failureRedirectURI(const std::string& authBase) {
    return formatWithText(Constants::Analytics::loginErrorRedirectFormat(), authBase);
}

// Gives null when the current attempt has to run on. While a log-in is getting its address, a
// second log-in gets null but a sign-up replaces it; a waiting attempt gives way to either kind,
// and one being processed to neither. The returned flow is not started: the caller calls start()
// or resume().
core::ZelkAuthFlow::Ptr ZelkAuthService::makeAuthFlow(bool isRegistration, AuthFinish onAuthFinish) {
    if (currentRequest_) {
        if (currentRequest_->state == State::processingLogin) return nullptr;
        // The request's kind is its flow's.
        if (currentRequest_->isRegistration == isRegistration &&
            currentRequest_->state != State::waitingForReturnFromBrowser) {
            return nullptr;
        }
        // The stored data belongs to the attempt being replaced; left there, make() could resume
        // that one at the next launch.
        if (deps().dbHelper) deps().dbHelper->setZelkAuthFlowInfo(std::nullopt);
        dropCurrentRequest();
    }
    auto request = std::make_shared<Request>();
    request->service = weak_from_this();
    request->isRegistration = isRegistration;
    // Set before the flow exists, because present() and flowCompleted() accept only the current
    // request.
    currentRequest_ = request;
    notifyStateDelegates();

    std::string authBase;
    // If the lookup throws, the attempt goes on with an empty base and the caller sees no
    // exception. Otherwise trailing slashes are cut, one per pass.
    try {
        authBase = core::currentURL(core::DomainRotation::auth).absoluteString();
        while (!authBase.empty() && authBase.back() == '/') authBase.pop_back();
    } catch (const std::exception&) {
        authBase.clear();
    }
    // The service owns the request, the request its flow and the flow this callback, so strong
    // references here would close a cycle. If either object is gone, the result is dropped.
    std::weak_ptr<ZelkAuthService> weakSelf = weak_from_this();
    std::weak_ptr<Request> weakRequest = request;
    auto flow =
        core::ZelkAuthFlow::make(isRegistration ? core::ZelkAuthFlowType::registration : core::ZelkAuthFlowType::login,
                                 request, deps().api, deps().userSession, std::nullopt, successRedirectURI(authBase),
                                 failureRedirectURI(authBase), deps().userLanguage(), deps().isDarkAppearance(),
                                 [weakSelf, weakRequest, isRegistration,
                                  onAuthFinish = std::move(onAuthFinish)](core::ZelkAuthFlow::Result result) {
                                     auto self = weakSelf.lock();
                                     auto attempt = weakRequest.lock();
                                     if (self && attempt)
                                         self->flowCompleted(attempt, isRegistration, onAuthFinish, std::move(result));
                                 });
    // From here on the request and the flow own each other until dropCurrentRequest() parts them.
    request->flow = flow;
    return flow;
}

void ZelkAuthService::startAuthFlow(bool isRegistration, AuthFinish onAuthFinish) {
    if (auto flow = makeAuthFlow(isRegistration, std::move(onAuthFinish))) flow->start();
    // Tracked even when makeAuthFlow() gave null: the event counts the wish to sign in, not a
    // started attempt.
    trackIntent(isRegistration);
}

void ZelkAuthService::trackIntent(bool isRegistration) const {
    trackFlowEvent(isRegistration, Action::loginIntent, Action::signUpIntent);
}

void ZelkAuthService::trackFlowEvent(bool isRegistration, Action login, Action signUp) const {
    using Category = Constants::Analytics::Event::Category;
    // Uses the member and not deps(), so tracking does not run this service's lazy provider.
    if (eventsTracker)
        eventsTracker->track(TrackingEvent::event(isRegistration ? Category::onboarding : Category::login,
                                                  isRegistration ? signUp : login,
                                                  Constants::Analytics::Event::Label::zelkaccount, std::nullopt));
}

void ZelkAuthService::Request::present(const platform::URL& url, const core::ZelkAuthFlowInfo& flowInfo) {
    if (auto owner = service.lock()) owner->present(*this, url, flowInfo);
}

void ZelkAuthService::present(Request& request, const platform::URL& url, const core::ZelkAuthFlowInfo& flowInfo) {
    // An address that arrives for a replaced request, or a second time for the same one, must not
    // open the browser.
    if (currentRequest_.get() != &request || request.state != State::gettingLoginURL) return;
    // Stored before the browser opens, so that make() can resume the attempt if the application
    // quits in the meantime.
    if (deps().dbHelper) deps().dbHelper->setZelkAuthFlowInfo(flowInfo);
    deps().openURL(url.absoluteString());
    // From this point handleCallback() accepts a returned address.
    request.state = State::waitingForReturnFromBrowser;
    notifyStateDelegates();
    if (request.flow) {
        trackFlowEvent(request.flow->flow() == core::ZelkAuthFlowType::registration, Action::loginRedirectSuccess,
                       Action::signUpRedirectSuccess);
    }
}

// Splits the query into decoded items, in order. None means the address could not be parsed, while
// an address without a query gives an empty list. An item without "=" has no value.
std::optional<std::vector<ZelkAuthService::QueryItem>> ZelkAuthService::queryItems(const std::string& url) {
    const auto parsed = platform::URL::make(url);
    if (!parsed) return std::nullopt;
    std::vector<QueryItem> items;
    const auto& query = parsed->query();
    if (!query) return items;
    std::size_t start = 0;
    // The "<=" lets a trailing "&" yield a last, empty part: for "a=1&", of size 4, the second
    // pass starts at 4 and adds an item with an empty name, then start becomes 5 and the loop
    // ends.
    while (start <= query->size()) {
        const auto end = std::min(query->find('&', start), query->size());
        const std::string part = query->substr(start, end - start);
        // Only the first "=" splits, and decoding follows the splitting: "a=b%26c=d" gives the
        // name "a" and the value "b&c=d".
        const auto equals = part.find('=');
        if (equals == std::string::npos) {
            items.push_back({platform::percentDecode(part), std::nullopt});
        } else {
            items.push_back(
                {platform::percentDecode(part.substr(0, equals)), platform::percentDecode(part.substr(equals + 1))});
        }
        start = end + 1;
    }
    return items;
}

// Of items with the same name the first wins, even if it has no value.
std::optional<ZelkAuthService::QueryItem> ZelkAuthService::firstQueryItem(const std::string& named,
                                                                          const std::vector<QueryItem>& in) {
    for (const auto& item : in) {
        if (item.name == named) return item;
    }
    return std::nullopt;
}

void ZelkAuthService::handleCallback(const std::string& url) {
    if (!currentRequest_ || currentRequest_->state != State::waitingForReturnFromBrowser) return;
    // Held: the core may end the attempt, and drop it, while it takes the token.
    const auto request = currentRequest_;
    // Leaving the waiting state at once makes a repeated callback stop at the check above.
    request->state = State::processingLogin;
    notifyStateDelegates();

    std::optional<std::string> exchangeToken;
    if (const auto items = queryItems(url)) {
        const auto status = firstQueryItem("status", *items);
        const auto token = firstQueryItem("exchange_token", *items);
        // "status=done&exchange_token=abc" gives "abc". Another status, a missing token or a bare
        // "exchange_token" gives none, and the request's callback then gets an empty result.
        if (status && status->value == "done" && token && token->value) exchangeToken = token->value;
    }
    if (exchangeToken) {
        if (request->onAuthFinish) request->onAuthFinish(exchangeToken);
        deps().showMainWindow();
    } else if (request->onAuthFinish) {
        request->onAuthFinish(std::nullopt);
    }
}

void ZelkAuthService::flowCompleted(const std::shared_ptr<Request>& request, bool isRegistration,
                                    const AuthFinish& onAuthFinish, core::ZelkAuthFlow::Result result) {
    // A late result of a replaced attempt must not end the newer one or touch the session.
    if (currentRequest_ != request) return;
    // Read before dropCurrentRequest(), which lets the flow go.
    const std::optional<core::Date> startedAt = request->flow ? request->flow->startedAt() : std::nullopt;
    const auto flowType = isRegistration ? core::ZelkAuthFlowType::registration : core::ZelkAuthFlowType::login;
    if (deps().dbHelper) deps().dbHelper->setZelkAuthFlowInfo(std::nullopt);
    // Dropped before the delegates are told, so that they find no attempt, and before the outcome
    // is handled, so that a handler can begin a new one.
    dropCurrentRequest();
    notifyStateDelegates();
    if (const auto* error = std::get_if<core::ZelkAuthFlow::AuthError>(&result)) {
        authenticationDidFail(*error, flowType);
        // The caller's callback hears of failures only; a success shows in the app state and the
        // tracked event.
        if (onAuthFinish) onAuthFinish(*error);
    } else {
        authenticationDidSucceed(flowType, std::get<core::ZelkUser>(result), startedAt);
    }
}

void ZelkAuthService::authenticationDidSucceed(core::ZelkAuthFlowType flowType, const core::ZelkUser& user,
                                               const std::optional<core::Date>& startedAt) {
    const auto& session = deps().userSession;
    // The auto-connect rules are evaluated only once the session has a user.
    if (session && session->user() && deps().dbHelper && deps().autoConnectRulesManager) {
        evaluateCurrentConnectionWithTarget(deps().autoConnectRulesManager, deps().dbHelper, deps().connectionControl);
    }
    if (deps().appStateManager) {
        // Leaving requireSession closes an open sign-in pop-up, and UserLocator asks for the
        // connection's details again.
        deps().appStateManager->setState(core::AppStateManagerConstants::AppState::Case::disconnected, std::nullopt);
    }
    if (deps().logger) deps().logger->info("ZelkAuth logged in.");
    if (eventsTracker) {
        eventsTracker->trackAuthenticationSuccess(flowType == core::ZelkAuthFlowType::registration, startedAt,
                                                  user.createdAt);
    }
    if (deps().mqttHandler) deps().mqttHandler->startListening(MQTTHandler::ListeningType::afterLogin);
    // Only a time strictly before now counts as expired; a user without an expiry time is not sent
    // to the password screen.
    if (user.passwordExpiresAt && *user.passwordExpiresAt < std::chrono::system_clock::now()) {
        deps().openRoute(Route::passwordExpired());
    }
}

void ZelkAuthService::authenticationDidFail(const core::ZelkAuthFlow::AuthError& error,
                                            core::ZelkAuthFlowType flowType) {
    // Attempts start only while signed out: what is removed is the partial session of this attempt.
    if (deps().userSession) deps().userSession->removeUser();
    if (deps().logger) deps().logger->info(std::string("ZelkAuth failed. Error: ") + error.error.what());
    const bool registration = flowType == core::ZelkAuthFlowType::registration;
    using Stage = core::ZelkAuthFlow::FlowStage;
    // The failed stage picks the pair of events, and the kind of attempt picks one of the two. A
    // local failure is only logged.
    switch (error.stage) {
        case Stage::getUrl:
            return trackFlowEvent(registration, Action::loginRedirectError, Action::signUpRedirectError);
        case Stage::authWindow: return trackFlowEvent(registration, Action::loginError, Action::signUpError);
        case Stage::getAuthData: return trackFlowEvent(registration, Action::loginTokenError, Action::signUpTokenError);
        case Stage::local: return;
    }
}

// Takes up an attempt whose data present() had stored. Its failure callback is empty, so a resumed
// attempt that fails calls no handler of a screen.
void ZelkAuthService::resumeStoredAttempt() {
    if (!deps().dbHelper) return;
    const auto info = deps().dbHelper->zelkAuthFlowInfo();
    if (!info) return;
    auto flow = makeAuthFlow(false, [](const core::ZelkAuthFlow::AuthError&) {});
    if (!flow) return;
    flow->resume(*info);
    // handleCallback() takes an address only in this state, so the resumed attempt has to be put
    // into it.
    currentRequest_->state = State::waitingForReturnFromBrowser;
    notifyStateDelegates();
}

}  // namespace zelk::app
