#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ZelkAppCore/api/LoggerDescriber.h"
#include "ZelkVPN/base/PreferencesToolbarItem.h"

namespace zelk::app {

/// Receives the links of the application's scheme: they come from the browser
/// (sign-in, multi-factor set-up), from notifications and from other
/// processes through the desktop. Links that arrive before launching has
/// finished wait until then. Main thread only.
class DeepLinkService final {
public:
    static constexpr const char* scheme = "zelkvpn-sl";

    /// What a link can make the application do.
    struct Actions {
        std::function<void(const PreferencesToolbarItem& tab)> openPreferences;
        /// The whole link, for the browser sign-in to read its query.
        std::function<void(const std::string& url)> handleSignInCallback;
        /// Asks the service for the multi-factor status again.
        std::function<void()> refreshMFAStatus;
    };
    /// The application's own: the router, the sign-in service and the multi-factor service.
    static Actions applicationActions();

    explicit DeepLinkService(Actions actions = applicationActions(), core::LoggerDescriber::Ptr logger = nullptr);

    bool hasFinishedLaunching() const { return hasFinishedLaunching_; }
    const std::vector<std::string>& openURLsAfterLaunch() const { return openURLsAfterLaunch_; }

    /// Links given to the application, in order: kept until launching has
    /// finished, handled at once afterwards. A text that is no URL is dropped.
    void open(const std::vector<std::string>& urls);
    /// Handles the links kept so far, in arrival order; later ones are handled at once.
    void finishLaunching();
    /// Routes one link by its host. Links of another scheme are logged and dropped:
    /// any local process can hand the application a link.
    void handle(const std::string& url);

private:
    Actions actions_;
    core::LoggerDescriber::Ptr logger_;
    bool hasFinishedLaunching_ = false;
    std::vector<std::string> openURLsAfterLaunch_;
};

}  // namespace zelk::app
