/*
 * Builds the windows and screens that coordinators ask for through their provider interfaces. The
 * contact form's coordinator is given both factories, while the MFA screen is put together here
 * from the router's shared services, a view model and the controller over it. The methods here
 * keep no record of what they made: each call builds anew, except where an onboarding window is
 * still open.
 */
#include "ZelkVPN/app/WindowsFactory.h"

#include "ZelkVPN/account/AccountServices.h"
#include "ZelkVPN/analytics/AnalyticsTrackersContainer.h"
#include "ZelkVPN/app/Router.h"
#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/base/RemoteConfigHelper.h"
#include "ZelkVPN/preferences/MFAService.h"
#include "platform/desktop/DesktopServices.h"

namespace zelk::app {

std::shared_ptr<MFAOnboardingWindow> WindowsFactory::makeMFAOnboardingWindow() {
    // A second request while an onboarding window is open returns that same window instead of
    // stacking another. The contact window below has no such check and is made on each call.
    if (auto open = existingChildWindow<MFAOnboardingWindow>()) return open;
    return ChildWindow::make<MFAOnboardingWindow>();
}

std::shared_ptr<ContactUsWindow> WindowsFactory::makeContactUsWindow() { return ChildWindow::make<ContactUsWindow>(); }

MFAOnboardingViewController* ViewControllersFactory::makeMFAOnboardingViewController(
    std::shared_ptr<MFAOnboardingCoordinating> coordinator) {
    const auto services = Router::services();
    // Only the session is asked for: the helper needs no rules and no connection control.
    MFAServiceProviding::Ptr mfaService = MFAService::make(
        std::make_shared<UserSessionHelper>(services.userSession(), nullptr, nullptr), RemoteConfigHelper::make());
    auto trackers = std::make_shared<AnalyticsTrackersContainer>();
    // The handlers go in before the container is moved into the events tracker below, since the
    // move leaves this pointer null.
    trackers->eventHandlers = services.eventHandlers();
    auto viewModel = std::make_shared<MFAOnboardingViewModel>(
        std::move(coordinator),
        MFAOnboardingViewModel::Services{
            // The model holds the service; the service's answer holds it weakly.
            .makeMFAURL =
                [mfaService](MFAOnboardingViewModel::URLCompletion completion) {
                    // Without an account site of the installation no pass is granted for the empty address.
                    mfaService->makeMFAURL(MFAService::accountSecurityPageAddress().value_or(std::string()), false,
                                           std::move(completion));
                },
            .openURL = [](const std::string& url) { platform::DesktopServices::openURL(url); },
            .onboardingEventsTracker = std::make_shared<OnboardingEventsTracker>(std::move(trackers))});
    // The controller leaves as a bare pointer that nothing here keeps or deletes, so its lifetime
    // is up to the caller.
    return new MFAOnboardingViewController(std::move(viewModel));
}

ContactUsInitialViewController* ViewControllersFactory::makeContactUsInitialController(
    ContactUsInitialViewModel::Ptr viewModel) {
    return new ContactUsInitialViewController(std::move(viewModel));
}

ContactUsSuccessViewController* ViewControllersFactory::makeContactUsSuccessController(
    ContactUsSuccessViewModel::Ptr viewModel) {
    return new ContactUsSuccessViewController(std::move(viewModel));
}

ContactUsCoordinator::Ptr makeContactUsCoordinator() {
    return std::make_shared<ContactUsCoordinator>(std::make_shared<WindowsFactory>(),
                                                  std::make_shared<ViewControllersFactory>());
}

}  // namespace zelk::app
