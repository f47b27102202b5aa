#include "ZelkVPN/account/ZelkAuthService.h"

#include "ZelkVPN/base/AppLogger.h"
#include "ZelkVPN/base/Routes.h"

namespace zelk::app {

const std::shared_ptr<ZelkAuthService>& ZelkAuthService::shared() {
    static const auto* service = new std::shared_ptr<ZelkAuthService>(std::make_shared<ZelkAuthService>());
    return *service;
}

ZelkAuthService::ZelkAuthService(std::function<void()> openSignIn) : openSignIn_(std::move(openSignIn)) {
    if (!openSignIn_) openSignIn_ = [] { routes::open(Route::zelkAuth()); };
}

void ZelkAuthService::setCurrentRequest(std::optional<Request> request) {
    currentRequest_ = request;
    const bool inProgress = currentRequest_.has_value();
    stateDelegates_.notify([inProgress](ZelkAuthStateDelegate& delegate) { delegate.authStateChanged(inProgress); });
}

bool ZelkAuthService::allowsNewRequest() const {
    return !currentRequest_ || currentRequest_->state == Request::State::waitingForReturnFromBrowser;
}

std::shared_ptr<ZelkAuthFlow> ZelkAuthService::makeAuthFlow(bool isRegistration, AuthFinish) {
    if (currentRequest_) {
        if (currentRequest_->state == Request::State::processingLogin) return nullptr;
        if (currentRequest_->state == Request::State::gettingLoginURL &&
            currentRequest_->isRegistration == isRegistration) {
            return nullptr;
        }
    }
    setCurrentRequest(Request{isRegistration, Request::State::gettingLoginURL});
    return std::make_shared<ZelkAuthFlow>(isRegistration, [this] {
        // No browser sign-in here: the prompt takes over and the request is over.
        setCurrentRequest(std::nullopt);
        openSignIn_();
    });
}

void ZelkAuthService::startAuthFlow(bool isRegistration, AuthFinish onAuthFinish) {
    if (auto flow = makeAuthFlow(isRegistration, std::move(onAuthFinish))) flow->start();
    trackIntent(isRegistration);
}

void ZelkAuthService::trackIntent(bool isRegistration) const {
    if (eventsTracker)
        eventsTracker->track(TrackingEvent::event(isRegistration ? Constants::Analytics::Event::Category::onboarding
                                                                 : Constants::Analytics::Event::Category::login,
                                                  isRegistration ? Constants::Analytics::Event::Action::signUpIntent
                                                                 : Constants::Analytics::Event::Action::loginIntent,
                                                  Constants::Analytics::Event::Label::zelkaccount, std::nullopt));
}

void ZelkAuthService::handleCallback(const std::string&) {
    applicationLogger()->info("Browser sign-in return ignored: the browser sign-in is not built");
}

}  // namespace zelk::app
