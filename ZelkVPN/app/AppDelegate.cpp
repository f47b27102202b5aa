/*
 * Drives the application from launch to exit. The launch sets up the connection routes, the
 * container and the notifications, then shows the main window through the coordinator, and lets
 * queued links through near the end. Quitting runs through quitDecision(): it ends at once,
 * disconnects first, or asks and then disconnects, and the last two finish later in
 * replyToApplicationShouldTerminate(). Two flags, one for a pending request and one for a decided
 * exit, keep terminate() from starting twice. Services come from the options when given and from
 * the shared instance otherwise, so a caller can replace them.
 */
#include "ZelkVPN/app/AppDelegate.h"

#include <QApplication>
#include <QCheckBox>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSystemTrayIcon>

#include "ZelkVPN/account/ZelkAuthService.h"
#include "ZelkVPN/analytics/AnalyticsTrackersContainer.h"
#include "ZelkVPN/analytics/WindowLiveResizeObserver.h"
#include "ZelkVPN/app/ConnectRoutes.h"
#include "ZelkVPN/app/Router.h"
#include "ZelkVPN/base/AppBundle.h"
#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/base/RemoteConfigHelper.h"
#include "ZelkVPN/connection/AppKiller.h"
#include "ZelkVPN/connection/ConnectHelper.h"
#include "ZelkVPN/connection/ServersUpdateService.h"
#include "ZelkVPN/connection/VPNConfigClearingController.h"
#include "ZelkVPN/installation/CorrectAppPathChecker.h"
#include "ZelkVPN/installation/LaunchAgentManager.h"
#include "ZelkVPN/mainwindow/dockmenu/DockMenu.h"
#include "ZelkVPN/mainwindow/menus/AppMenus.h"
#include "ZelkVPN/notifications/NotificationDetails.h"
#include "ZelkVPN/notifications/PushServices.h"
#include "ZelkVPN/preferences/MFAService.h"
#include "platform/dispatch/DispatchQueue.h"

namespace zelk::app {

namespace {
using AppState = core::AppStateManagerConstants::AppState;
}  // namespace

// Works on its arguments alone. With no connection up or coming up, the settings don't matter and
// quitting is immediate. A connected state with suppression 0 and the icon setting "both" gives
// askUser; changing suppression to 1, or the icon to menuBar, gives disconnectThenTerminate.
AppDelegate::QuitDecision AppDelegate::quitDecision(const AppState& state, std::int64_t quitAlertSuppressionState,
                                                    DefaultsKeys::AppIconButton appIcon) {
    switch (state.stateCase()) {
        case AppState::Case::connecting:
        case AppState::Case::connected:
        case AppState::Case::snoozed: break;
        default: return QuitDecision::terminateNow;
    }
    // Any non-zero value counts as suppressed, not just the 1 that the quit question stores.
    if (quitAlertSuppressionState != 0 || appIcon == DefaultsKeys::AppIconButton::menuBar) {
        return QuitDecision::disconnectThenTerminate;
    }
    return QuitDecision::askUser;
}

AppDelegate::AppDelegate() : AppDelegate(Options{}) {}

// The options must be moved in first: both the link actions and services(), which supplies the
// logger, read options_ and not the parameter. The header's member order guarantees this.
AppDelegate::AppDelegate(Options options)
    : options_(std::move(options)), deepLinkService_(options_.deepLinkActions, services().appLogger()) {
    ChildWindowRegistry::setCurrent(currentChildWindows_);
    if (options_.services) {
        // The windows find the same services as the delegate.
        SharedServices* shared = options_.services;
        // The routes keep the raw pointer, so services passed in the options must outlive every
        // use of the router.
        Router::setServices({[shared] { return shared->appStateManager(); }, [shared] { return shared->dbHelper(); },
                             [shared] { return shared->analyticsTrackers().eventHandlers; },
                             [shared] { return shared->userSession(); }});
    }
}

SharedServices& AppDelegate::services() const {
    return options_.services ? *options_.services : SharedServices::shared();
}

// The coordinator is made on the first call and kept. appCoordinator_ stays null until the
// constructor has returned, so a callback that runs during construction must not call this method,
// or it would start building a second coordinator.
AppCoordinator& AppDelegate::appCoordinator() {
    if (!appCoordinator_) {
        auto& shared = services();
        AppCoordinator::Dependencies dependencies;
        dependencies.autoConnectRulesManager = shared.autoConnectRulesManager();
        dependencies.wifiNameProvider = std::make_shared<WiFiSSIDObserver>();
        dependencies.reachabilityNotifier = makeReachabilityNotifier();
        dependencies.presetEventsTracker = shared.analyticsTrackers().presetEventsTracker;
        dependencies.userSession = shared.userSession();
        // A check given in the options replaces the real prompt; either way the coordinator runs
        // it as the last step of start().
        dependencies.checkAppLocation =
            options_.checkAppLocation ? options_.checkAppLocation : [] { runMoveAppPromptIfNeeded(); };
        dependencies.makeMainViewController = [&shared] { return MainViewController::make(shared); };
        dependencies.makeMenuBar = [&shared](QWidget* parent) {
            auto help = HelpMenu::applicationDependencies();
            help.isUserLoggedIn = [&shared] { return shared.userSession()->isUserLoggedIn(); };
            help.resetVPNProfile = [&shared] { shared.vpnConfigClearingController().resetVPNProfileAttemptEvent(); };
            return makeMainMenuBar(parent, std::move(help));
        };
        dependencies.toolbarFactory = std::make_shared<ZelkToolbarFactory>(shared);
        dependencies.stackServices = SplitViewStackConfigurator::applicationServices(shared);
        // The pointer is tested rather than calling appCoordinator(), so a menu asked for while
        // the coordinator is still being built gets no adjuster instead of triggering another
        // build.
        dependencies.stackServices.makeDockMenu = [this, &shared]() -> QMenu* {
            return DockMenu::make(shared, appCoordinator_ ? appCoordinator_->autoConnectAdjuster() : nullptr);
        };
        dependencies.stackServices.showMainWindow = [this] {
            // The policy is set back to regular before the window is presented, since the
            // application may have been running from the tray alone.
            setActivationPolicy(ActivationPolicy::regular);
            appCoordinator().window().present();
        };
        dependencies.stackServices.quit = [this] { terminate(); };
        appCoordinator_ = std::make_unique<AppCoordinator>(std::move(dependencies));
    }
    return *appCoordinator_;
}

void AppDelegate::sendAppUsageEvent(Constants::Analytics::Event::Action action) const {
    track(services().analyticsTrackers().eventHandlers,
          TrackingEvent::appUsage({action, std::nullopt, std::nullopt, std::nullopt}));
}

void AppDelegate::windowDidEndLiveResize() const { services().analyticsTrackers().trackWindowResized(); }

// The link opener is shared and can outlive the delegate, while its callback captures this;
// clearing it prevents a call into a destroyed object.
AppDelegate::~AppDelegate() { NotificationLinkOpener::shared()->openAppLink = nullptr; }

// The link opener gets its logger and callback before the processor that uses it is made. One
// tracker serves both the processor and the details windows. A link in a notification goes through
// deepLinkService_, so one that arrives before the launch is done waits in the queue like the
// others.
void AppDelegate::startNotificationsProcessor() {
    auto& shared = services();
    const auto& links = NotificationLinkOpener::shared();
    links->logger = shared.appLogger();
    // Breach notifications open the monitor through the application's own link.
    links->openAppLink = [this](const std::string& url) { deepLinkService_.open({url}); };
    auto tracker = std::make_shared<UserNotificationEventsTracker>(
        std::make_shared<AnalyticsTrackersContainer>(shared.analyticsTrackers()));
    NotificationDetailsViewModel::Services detailsServices{.imagesProvider = ImageProvider::shared(),
                                                           .eventsTracker = tracker};
    NotificationsProcessor::setShared(NotificationsProcessor::make({
        .mqttHandler = shared.mqttHandler(),
        .dbHelper = shared.dbHelper(),
        .userNotificationCenter = UserNotificationCenter::shared(),
        .imagesProvider = ImageProvider::shared(),
        .eventsTracker = tracker,
        .links = links,
        .openDetails =
            [detailsServices](const core::MQTTNotification& notification) {
                // One factory object fills both factory parameters of the coordinator, and each
                // notification gets a factory and a coordinator of its own.
                auto factory = std::make_shared<NotificationDetailsFactory>(detailsServices);
                std::make_shared<NotificationDetailsCoordinator>(factory, factory, notification)->start();
            },
        .logger = shared.appLogger(),
    }));
}

// The order matters. Connection routes come first so that nothing started later finds them unset,
// the events callback is set before the container is built, and the window is shown before the
// store alert that needs it. Links are released only after the window, the tray and the rating
// prompt are in place.
void AppDelegate::applicationDidFinishLaunching() {
    auto& shared = services();
    // Connections asked for from here on (auto-connect while starting up) reach the
    // application's windows; the main window's alerts once it exists.
    installConnectRoutes(
        [this]() -> QWidget* { return appCoordinator_ ? appCoordinator_->splitViewController() : nullptr; });
    // The events library service hears the first status of a multi-factor service of its own.
    if (options_.eventsMFAService) {
        shared.setEventsMFAService(options_.eventsMFAService);
    } else {
        // The callback is attached after the service is made, and the local pointer is dropped on
        // return; the service lives on only as long as something else, such as a request under
        // way, holds it.
        shared.setEventsMFAService([&shared](std::function<void(bool)> observation) {
            auto mfaService = MFAService::make(
                std::make_shared<UserSessionHelper>(shared.userSession(), shared.autoConnectRulesManager(), nullptr),
                RemoteConfigHelper::make());
            mfaService->mfaStatusAnalyticsObservation = std::move(observation);
        });
    }
    auto containerOptions = options_.container;
    // A copy is changed, so options_ keeps what the caller passed, and the container works with
    // the same services as the delegate.
    containerOptions.services = &shared;
    appContainer_ = std::make_unique<AppContainer>(containerOptions);
    // A browser sign-in an earlier process left waiting goes on, before any link is handled.
    if (&shared == &SharedServices::shared()) ZelkAuthService::shared()->resumeStoredAttempt();
    UserNotificationCenter::shared();
    const auto& serversUpdateService = shared.serversUpdateService();
    // Registered before the preloaded servers are added, so the update service is already
    // listening for connection states.
    shared.vpnManager()->stateNotifier()->register_(serversUpdateService);
    serversUpdateService->startAddPreloadedServers();
    startNotificationsProcessor();
    shared.appLogger()->info("Application was launched");

    const auto defaults = DefaultsKeys::userDefaults();
    const auto& previouslyOpened = DefaultsKeys::appPreviouslyOpened().keyPath;
    // Read before the flag is set below, and kept in a local because the events library asks for
    // it after the first frame, when the stored flag is already true.
    const bool firstOpen = !defaults->bool_(previouslyOpened);
    if (firstOpen) {
        defaults->set(true, previouslyOpened);
        sendAppUsageEvent(Constants::Analytics::Event::Action::firstOpen);
    }
    sendAppUsageEvent(Constants::Analytics::Event::Action::appStart);

    LaunchAgentManager::checkLoginItemAtLaunch();
    shared.vpnManager()->stateNotifier()->register_(AppKiller::shared());
    appCoordinator().start();
    // Reports the end of a resize through the delegate, so the window itself needs no knowledge of
    // analytics.
    WindowLiveResizeObserver::install(appCoordinator().window(), [this] { windowDidEndLiveResize(); });
    // The tray icon (and, in tray-only mode, the popover) from the start.
    appCoordinator().splitViewConfigurator()->menuBarHelper();
    if (appCoordinator().window().isHidden() && !QSystemTrayIcon::isSystemTrayAvailable()) {
        // Without a tray the window is the only way in.
        shared.appLogger()->info("No system tray: showing the main window");
        appCoordinator().window().present();
    }
    // Logind's sleep and session and the events library are not needed for the first
    // frame: they start once that is drawn, and the events library hears of this start.
    appCoordinator().window().afterFirstFrame([this, &shared, firstOpen] {
        appContainer_->startWorkspace();
        appContainer_->startEvents();
        const auto& events = shared.talpaEventsService();
        // On a first launch both events are sent, firstOpen ahead of appStart, the same order as
        // the usage events above.
        if (firstOpen) events->sendUIEvent("firstOpen");
        events->sendUIEvent("appStart");
        eventsStarted_ = true;
    });
    // The container was built long before this point, but the alert needs the main window as its
    // parent, so the error is looked at only now.
    if (const auto& storeError = appContainer_->storeError()) showStoreAlert(*storeError);

    ratingPopoverPresenter_ = std::make_shared<RatingsPopoverPresenter>(
        60.0, 30.0,
        RatingsPopoverPresenter::Services{.mainWindow = [this]() -> QWidget* { return &appCoordinator().window(); },
                                          .ratingsEventTracker = shared.analyticsTrackers().ratingsEventTracker,
                                          .logger = shared.appLogger()});
    shared.appStateManager()->registerAppStateDelegate(ratingPopoverPresenter_);
    RemoteConfigHelper::make(nullptr, shared.appLogger());
    // Links that arrived during the launch are handled here, in the order they came; from now on
    // new ones are handled at once.
    deepLinkService_.finishLaunching();
    appContainer_->endStartUp();
}

void AppDelegate::applicationDidBecomeActive() { sendAppUsageEvent(Constants::Analytics::Event::Action::sessionStart); }

void AppDelegate::applicationOpenURLs(const std::vector<std::string>& urls) { deepLinkService_.open(urls); }

// With a window already visible nothing is presented, yet the request still counts as handled.
bool AppDelegate::applicationShouldHandleReopen(bool hasVisibleWindows) {
    if (!hasVisibleWindows) appCoordinator().window().present();
    return true;
}

// Repeated requests are dropped while one is pending or once the exit is decided, so there is
// never a second question or a second disconnect from here. A terminateLater reply needs nothing
// more: the work already queued gives the answer.
void AppDelegate::terminate() {
    if (terminatePending_ || willTerminate_) return;
    if (applicationShouldTerminate() == TerminateReply::terminateNow) replyToApplicationShouldTerminate(true);
}

// Returns terminateNow without touching any state; otherwise it marks the request as pending and
// leaves the answer to replyToApplicationShouldTerminate(), which must be called for the flag to
// clear.
AppDelegate::TerminateReply AppDelegate::applicationShouldTerminate() {
    auto& shared = services();
    const auto defaults = DefaultsKeys::userDefaults();
    // A stored icon value that matches no known setting is read as "both", so it doesn't skip the
    // question.
    const auto decision = quitDecision(shared.appStateManager()->appState(),
                                       defaults->integer(DefaultsKeys::quitAlertSuppressionState().keyPath),
                                       DefaultsKeys::appIconButton(defaults->integer(DefaultsKeys::appIcon().keyPath))
                                           .value_or(DefaultsKeys::AppIconButton::both));
    if (decision == QuitDecision::terminateNow) return TerminateReply::terminateNow;
    terminatePending_ = true;
    if (decision == QuitDecision::askUser) {
        // Asked after the reply, so that the request is pending while the question shows.
        platform::DispatchQueue::main()->async([this] {
            const auto answer = askToQuit();
            if (!answer.quit) {
                replyToApplicationShouldTerminate(false);
                return;
            }
            // Saved only after a yes. Ticking the box and answering no changes nothing; otherwise
            // the next request would disconnect and quit without asking.
            DefaultsKeys::userDefaults()->set(std::int64_t{answer.suppress ? 1 : 0},
                                              DefaultsKeys::quitAlertSuppressionState().keyPath);
            disconnectAndTerminate();
        });
    } else {
        disconnectAndTerminate();
    }
    return TerminateReply::terminateLater;
}

// The applications are closed before the disconnect begins. The reply is posted to the main queue
// from the completion callback, so quitting starts on the main thread and outside the disconnect
// call itself.
void AppDelegate::disconnectAndTerminate() {
    AppKiller::shared()->killApps();
    const std::shared_ptr<ConnectionControlling> control =
        options_.connectionControl ? options_.connectionControl : services().connectHelper();
    control->disconnect(true, {}, [this] {
        platform::DispatchQueue::main()->async([this] { replyToApplicationShouldTerminate(true); });
    });
}

// Blocks in a nested event loop until a button is chosen. Only a click on yes counts as quitting,
// so dismissing the box keeps the application running. The box owns the check box, whose state
// must therefore be read before this function returns.
AppDelegate::QuitAlertAnswer AppDelegate::askToQuit() const {
    if (options_.quitAlert) return options_.quitAlert();
    QMessageBox alert(QMessageBox::Warning, QString::fromStdString(applicationName),
                      QString::fromStdString(strings::alertCloseTitle()));
    // The text names the application and ends with the question mark.
    alert.setInformativeText(QString::fromStdString(strings::alertCloseText()));
    auto* suppression = new QCheckBox(QStringLiteral("Do not show this message again"));
    alert.setCheckBox(suppression);
    auto* yes = alert.addButton(QString::fromStdString(strings::yes()), QMessageBox::AcceptRole);
    alert.addButton(QString::fromStdString(strings::no()), QMessageBox::RejectRole);
    alert.setDefaultButton(yes);
    alert.exec();
    return {alert.clickedButton() == yes, suppression->isChecked()};
}

// The alert is queued so that the launch can finish first. The guarded pointer turns null if the
// window is destroyed before then, and the alert is dropped.
void AppDelegate::showStoreAlert(const std::string& message) {
    services().appLogger()->info("Showing the local database alert");
    // Over the main window, which the launch has shown (or keeps hidden in tray-only mode).
    QPointer<QWidget> window = &appCoordinator().window();
    platform::DispatchQueue::main()->async([window, message] {
        if (!window) return;
        auto* alert = new QMessageBox(QMessageBox::Critical, QString::fromStdString(applicationName),
                                      QString::fromStdString(message), QMessageBox::Ok, window);
        // Shown without blocking, so the box lives on the heap and deletes itself when closed.
        alert->setAttribute(Qt::WA_DeleteOnClose);
        alert->setWindowModality(Qt::ApplicationModal);
        alert->show();
    });
}

// Clearing the pending flag on a no lets a later request ask again. On a yes, willTerminate_ is
// set before the exit hook and the quit call, so a terminate() made from within either is ignored.
void AppDelegate::replyToApplicationShouldTerminate(bool shouldTerminate) {
    terminatePending_ = false;
    if (!shouldTerminate) return;
    willTerminate_ = true;
    applicationWillTerminate();
    if (options_.quit) {
        options_.quit();
    } else {
        QCoreApplication::quit();
    }
}

void AppDelegate::applicationWillTerminate() { services().appLogger()->info("Exiting application gracefully."); }

}  // namespace zelk::app
