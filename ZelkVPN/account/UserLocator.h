#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ZelkAppCore/account/UserSession.h"
#include "ZelkAppCore/api/ZelkAPI.h"
#include "ZelkAppCore/connection/AppStateManager.h"
#include "ZelkVPN/base/UserLocatorProviding.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/wifi/WiFiCountry.h"

namespace zelk::app {

/// Asks the service once an hour, while no tunnel is up or a new session is needed,
/// where the user's connection comes from; hands the answer to the session and tells
/// the listeners. Main thread only; the readers may read from any thread.
class UserLocator final : public UserLocatorProviding,
                          public core::AppStateChangeDelegate,
                          public std::enable_shared_from_this<UserLocator> {
public:
    using Ptr = std::shared_ptr<UserLocator>;
    using AppState = core::AppStateManagerConstants::AppState;

    /// Makes the locator and registers it with the state manager. `wifiCountry`: where
    /// the Wi-Fi's country is read (none: the kernel's).
    static Ptr make(core::AppStateManager::Ptr appStateManager, core::UserSession::Ptr userSession,
                    core::ZelkAPI::Ptr api, platform::WiFiCountrySource::Ptr wifiCountry = nullptr);

    std::optional<core::ISPDetails> ispDetails() const override;
    std::optional<std::string> userCountryCode() const override;
    ChangeDelegates& changeDelegates() override { return changeDelegates_; }

    /// The timer's work: asks the service while the state allows it, else nothing.
    void updateUserLocation();
    /// In an allowed state the timer starts anew and fires at once.
    void appStateChange(const AppState& state, const std::optional<core::Server>& server) override;

    const double timerInterval = 3600;
    /// The states in which the locator asks, in this order.
    const std::vector<AppState> allowedAppStates{AppState::Case::disconnected, AppState::Case::requireSession};
    const platform::DispatchTimer::Ptr& timer() const { return timer_; }
    /// Whether a request has not been answered yet.
    bool isRequesting() const { return requestsInFlight_ > 0; }

private:
    struct MakeToken {
        explicit MakeToken() = default;
    };

public:
    UserLocator(MakeToken, core::AppStateManager::Ptr appStateManager, core::UserSession::Ptr userSession,
                core::ZelkAPI::Ptr api, platform::WiFiCountrySource::Ptr wifiCountry);

private:
    bool isAllowed() const;

    ChangeDelegates changeDelegates_;
    mutable std::mutex mutex_;
    std::optional<core::ISPDetails> ispDetails_;
    const core::AppStateManager::Ptr appStateManager_;
    const core::UserSession::Ptr userSession_;
    const core::ZelkAPI::Ptr api_;
    const platform::WiFiCountrySource::Ptr wifiCountry_;
    platform::DispatchTimer::Ptr timer_;
    int requestsInFlight_ = 0;
};

}  // namespace zelk::app
