/*
 * Builds the main window with the objects behind its split view, then runs the first-launch
 * screens. The constructor wires the parts in one pass: the auto-connect adjuster goes into the
 * configurator, and the configurator and the window go into the split view controller. start()
 * puts that controller in the window, then reads flags from the user defaults, each of which
 * decides whether one screen opens.
 */
#include "ZelkVPN/app/AppCoordinator.h"

#include "ZelkVPN/account/MFAOnboardingCoordinator.h"
#include "ZelkVPN/account/ZelkAuthService.h"
#include "ZelkVPN/app/Router.h"
#include "ZelkVPN/app/WindowsFactory.h"
#include "ZelkVPN/base/DefaultsKeys.h"
#include "ZelkVPN/base/RemoteConfigHelper.h"
#include "ZelkVPN/preferences/MFAService.h"
#include "ZelkVPN/presets/ShortcutOpener.h"
#include "ZelkVPN/uikit/ChildWindow.h"

namespace zelk::app {

// Members are built in the order the header declares them, and the later ones rely on it: the
// window comes before its controllers, the adjuster before the configurator. The rules manager and
// the preset events tracker are copied at first because they are needed again further down.
AppCoordinator::AppCoordinator(Dependencies dependencies)
    : window_(std::make_unique<AppWindow>(ChildWindow::windowFlags(ChildWindow::standardStyleMask),
                                          dependencies.toolbarFactory)),
      windowController_(std::make_unique<AppWindowController>(*window_)),
      autoConnectAdjuster_(std::make_shared<AutoConnectAdjuster>(
          std::move(dependencies.wifiNameProvider), dependencies.autoConnectRulesManager,
          std::move(dependencies.reachabilityNotifier), Router::services().dbHelper())),
      splitViewConfigurator_(SplitViewStackConfigurator::make(
          autoConnectAdjuster_, Router::services().dbHelper(), Router::services().appStateManager(),
          ZelkAuthService::shared(), std::make_shared<ShortcutOpener>(dependencies.presetEventsTracker),
          dependencies.presetEventsTracker, std::move(dependencies.stackServices),
          std::move(dependencies.makeMainViewController))),
      splitViewController_(new SplitViewController(splitViewConfigurator_, window_.get())),
      userSession_(std::move(dependencies.userSession)),
      autoConnectRulesManager_(std::move(dependencies.autoConnectRulesManager)),
      checkAppLocation_(std::move(dependencies.checkAppLocation)) {
    if (dependencies.makeMenuBar) window_->setMenuBar(dependencies.makeMenuBar(window_.get()));
}

AppCoordinator::~AppCoordinator() = default;

void AppCoordinator::start() {
    window_->configure(splitViewController_);

    const auto defaults = DefaultsKeys::userDefaults();
    if (!defaults->bool_(DefaultsKeys::didShowPresetsIntro().keyPath)) {
        Router::open(Router::Route::presetsIntro());
        defaults->set(true, DefaultsKeys::didShowPresetsIntro().keyPath);
    }

    // The flag is written only when the feature is available, so a launch without it leaves the
    // onboarding to a later one.
    if (!defaults->bool_(DefaultsKeys::didShowMFAOnboarding().keyPath)) {
        // Only the session is asked for here: the helper needs no connection control.
        auto userSessionHelper = std::make_shared<UserSessionHelper>(userSession_, autoConnectRulesManager_, nullptr);
        const auto mfaService = MFAService::make(std::move(userSessionHelper), RemoteConfigHelper::make());
        if (mfaService->isMFAAvailable()) {
            std::make_shared<MFAOnboardingCoordinator>(std::make_shared<WindowsFactory>(),
                                                       std::make_shared<ViewControllersFactory>())
                ->start();
            defaults->set(true, DefaultsKeys::didShowMFAOnboarding().keyPath);
        }
    }

    // Nothing here writes this flag, so the consent screen opens at each launch until the key
    // reads true.
    if (!defaults->bool_(DefaultsKeys::appDataCollectionAccepted().keyPath)) {
        track(Router::services().eventHandlers(), TrackingEvent::appDataCollection());
        Router::open(Router::Route::privacyDataConsent());
    }

    if (checkAppLocation_) checkAppLocation_();
}

}  // namespace zelk::app
