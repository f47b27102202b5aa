/*
 * Keeps the details of the user's internet connection up to date by asking the session for them.
 * make() registers the locator with the state manager; a change that finds an allowed state
 * restarts a repeating timer and asks at once, and later ticks ask again if the state still allows
 * it. An answer is stored under a mutex, passed to the session and, unless empty, announced to the
 * listeners.
 */
#include "ZelkVPN/account/UserLocator.h"

#include <algorithm>
#include <chrono>

namespace zelk::app {

namespace {

/// Whether the text is two characters (UTF-8 code points) long.
bool isTwoCharacters(const std::string& text) {
    // Counts the bytes that begin a code point by skipping UTF-8 continuation bytes (10xxxxxx):
    // "DE" gives 2, while "É", also two bytes, gives 1.
    return std::count_if(text.begin(), text.end(),
                         [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }) == 2;
}

}  // namespace

UserLocator::Ptr UserLocator::make(core::AppStateManager::Ptr appStateManager, core::UserSession::Ptr userSession,
                                   core::ZelkAPI::Ptr api, platform::WiFiCountrySource::Ptr wifiCountry) {
    auto locator = std::make_shared<UserLocator>(MakeToken{}, std::move(appStateManager), std::move(userSession),
                                                 std::move(api), std::move(wifiCountry));
    // Registering needs the finished shared_ptr, so it cannot be done in the constructor.
    locator->appStateManager_->registerAppStateDelegate(locator);
    return locator;
}

UserLocator::UserLocator(MakeToken, core::AppStateManager::Ptr appStateManager, core::UserSession::Ptr userSession,
                         core::ZelkAPI::Ptr api, platform::WiFiCountrySource::Ptr wifiCountry)
    : appStateManager_(std::move(appStateManager)),
      userSession_(std::move(userSession)),
      api_(std::move(api)),
      wifiCountry_(wifiCountry ? std::move(wifiCountry) : platform::Nl80211WiFiCountry::make()) {}

std::optional<core::ISPDetails> UserLocator::ispDetails() const {
    std::lock_guard lock(mutex_);
    return ispDetails_;
}

std::optional<std::string> UserLocator::userCountryCode() const {
    // The account's country wins; the Wi-Fi's is used only when that is missing or not two
    // characters long, such as "DEU".
    if (const auto user = userSession_->user(); user && user->countryCode && isTwoCharacters(*user->countryCode)) {
        return user->countryCode;
    }
    if (auto wifi = wifiCountry_->countryCode(); wifi && isTwoCharacters(*wifi)) return wifi;
    return std::nullopt;
}

bool UserLocator::isAllowed() const {
    const auto state = appStateManager_->appState();
    return std::find(allowedAppStates.begin(), allowedAppStates.end(), state) != allowedAppStates.end();
}

void UserLocator::appStateChange(const AppState&, const std::optional<core::Server>&) {
    // The manager's state of now decides, as the timer's ticks do.
    if (!isAllowed()) return;
    // Restarting puts the next tick a full interval after this change.
    if (timer_) timer_->cancel();
    std::weak_ptr<UserLocator> weakSelf = weak_from_this();
    timer_ = platform::DispatchTimer::scheduled(
        std::chrono::duration_cast<platform::DispatchClock::Duration>(std::chrono::duration<double>(timerInterval)),
        true, platform::DispatchQueue::main(), [weakSelf] {
            if (auto self = weakSelf.lock()) self->updateUserLocation();
        });
    updateUserLocation();
}

void UserLocator::updateUserLocation() {
    if (!isAllowed()) return;
    std::weak_ptr<UserLocator> weakSelf = weak_from_this();
    ++requestsInFlight_;
    // The session is captured separately so that it gets the answer even if the locator is gone by
    // then.
    userSession_->requestISPDetails([weakSelf, session = userSession_](std::optional<core::ISPDetails> details) {
        const auto self = weakSelf.lock();
        if (self) {
            --self->requestsInFlight_;
            // An empty answer also replaces the stored one. The lock ends with this block, before
            // the listeners run, so a listener can call ispDetails() without a deadlock.
            std::lock_guard lock(self->mutex_);
            self->ispDetails_ = details;
        }
        session->updateUserData(details);
        if (!details || !self) return;
        self->changeDelegates_.notify(
            [&](UserLocatorChangeDelegate& delegate) { delegate.userLocatorDidUpdate(*details); });
    });
}

}  // namespace zelk::app
