#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ZelkAppCore/connection/AppStateManagerConstants.h"
#include "ZelkVPN/analytics/AnalyticsConstants.h"
#include "ZelkVPN/app/AppContainer.h"
#include "ZelkVPN/app/AppCoordinator.h"
#include "ZelkVPN/app/DeepLinkService.h"
#include "ZelkVPN/base/DefaultsKeys.h"
#include "ZelkVPN/connection/ConnectionControlling.h"
#include "ZelkVPN/support/RatingsPopover.h"
#include "ZelkVPN/uikit/ChildWindow.h"

namespace zelk::app {

/// Everything the application does at launch, activation, reopening, link
/// delivery and quit. Lives as long as the process; main thread only.
class AppDelegate final {
public:
    /// The answer to a terminate request.
    enum class TerminateReply { terminateNow = 1, terminateLater = 2 };

    /// What a terminate request does, from the state and the settings.
    enum class QuitDecision { terminateNow, disconnectThenTerminate, askUser };
    static QuitDecision quitDecision(const core::AppStateManagerConstants::AppState& state,
                                     std::int64_t quitAlertSuppressionState, DefaultsKeys::AppIconButton appIcon);

    /// What the user chose in the quit question.
    struct QuitAlertAnswer {
        bool quit = false;
        /// The box "do not ask again" was ticked.
        bool suppress = false;
    };

    struct Options {
        /// None: the process's shared services.
        SharedServices* services = nullptr;
        AppContainer::Options container;
        /// Asks whether to quit while connected; none: a modal message box.
        std::function<QuitAlertAnswer()> quitAlert;
        /// Ends the event loop once quitting is decided; none: QCoreApplication::quit.
        std::function<void()> quit;
        /// Disconnects before quitting; none: the shared connection helper.
        std::shared_ptr<ConnectionControlling> connectionControl;
        /// Runs the coordinator's location check at launch; none: the real prompt.
        std::function<void()> checkAppLocation;
        DeepLinkService::Actions deepLinkActions = DeepLinkService::applicationActions();
        /// Hands the events library service's multi-factor callback to a multi-factor service
        /// made for it; none: a new one of the session's, which asks the service for the status.
        std::function<void(std::function<void(bool)>)> eventsMFAService;
    };

    AppDelegate();
    explicit AppDelegate(Options options);
    ~AppDelegate();
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    /// The launch sequence: the composition root, the services, the analytics
    /// of the launch, the login item, the main window, then the links that came early;
    /// the events library once the window has drawn its first frame.
    void applicationDidFinishLaunching();
    void applicationDidBecomeActive();
    void applicationOpenURLs(const std::vector<std::string>& urls);
    /// The application was started again, or activated by the desktop: shows
    /// the main window when no window is visible. Always true.
    bool applicationShouldHandleReopen(bool hasVisibleWindows);

    /// Asks to quit: at once, after a forced disconnect, or after the question.
    /// A request made while one is pending is answered later too.
    void terminate();
    TerminateReply applicationShouldTerminate();
    /// The late answer to a terminate request: true quits, false keeps running.
    void replyToApplicationShouldTerminate(bool shouldTerminate);
    void applicationWillTerminate();

    /// Made on first use.
    AppCoordinator& appCoordinator();
    DeepLinkService& deepLinkService() { return deepLinkService_; }
    const ChildWindowRegistry::Ptr& currentChildWindows() const { return currentChildWindows_; }
    AppContainer* appContainer() const { return appContainer_.get(); }
    /// Quitting is decided: the event loop ends now.
    bool willTerminate() const { return willTerminate_; }
    /// A terminate request waits for the question or the disconnect.
    bool isTerminatePending() const { return terminatePending_; }
    /// The events library was started after the main window's first frame, and told of the launch.
    bool eventsStarted() const { return eventsStarted_; }

private:
    /// The shared notifications processor, with the application's links and details window.
    void startNotificationsProcessor();
    SharedServices& services() const;
    void sendAppUsageEvent(Constants::Analytics::Event::Action action) const;
    /// "windowResized" once the user has finished resizing the main window.
    void windowDidEndLiveResize() const;
    /// Closes the kill-switch applications, disconnects, then quits.
    void disconnectAndTerminate();
    QuitAlertAnswer askToQuit() const;
    /// Tells the user, once the event loop runs, what start-up had to do about the local database.
    void showStoreAlert(const std::string& message);

    Options options_;
    ChildWindowRegistry::Ptr currentChildWindows_ = std::make_shared<ChildWindowRegistry>();
    DeepLinkService deepLinkService_;
    std::unique_ptr<AppContainer> appContainer_;
    std::unique_ptr<AppCoordinator> appCoordinator_;
    std::shared_ptr<RatingsPopoverPresenter> ratingPopoverPresenter_;
    bool terminatePending_ = false;
    bool willTerminate_ = false;
    bool eventsStarted_ = false;
};

}  // namespace zelk::app
