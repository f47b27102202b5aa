/*
 * Builds the dark-web monitor pane and swaps the one screen inside it. Showing the pane calls its
 * `interactor`, whose model asks the coordinator for a loading screen; the factory passes the
 * coordinator on to every screen, through which the next one can be requested. Such a request
 * makes a new widget and hands it to `show`, which retires the old one. The pane owns its model
 * and the model owns the coordinator, while the coordinator points back weakly, so there is no
 * ownership cycle. `start` must run before a screen can appear, since it sets that pointer.
 */
#include "ZelkVPN/account/darkwebmonitor/DarkWebMonitorCoordinator.h"

#include <QShowEvent>
#include <QVBoxLayout>

#include "ZelkAppCore/api/ZelkAPI.h"
#include "ZelkVPN/account/AccountServices.h"
#include "ZelkVPN/account/darkwebmonitor/DarkWebMonitorOffScreens.h"
#include "ZelkVPN/account/darkwebmonitor/DarkWebMonitorOnScreen.h"
#include "ZelkVPN/base/Routes.h"
#include "ZelkVPN/base/SharedServices.h"
#include "ZelkVPN/notifications/NotificationsProcessor.h"
#include "ZelkVPN/uikit/ViewHelpers.h"
#include "platform/desktop/DesktopServices.h"

namespace zelk::app {

// ---- services and screens

DarkWebMonitorScreenServices DarkWebMonitorScreenServices::standard() {
    DarkWebMonitorScreenServices services;
    // The services are closures, so each is looked up when a screen is made, not when this struct
    // is filled.
    services.api = []() -> core::API::Ptr { return SharedServices::shared().api(); };
    services.userSession = [] { return routeServices().userSession(); };
    services.eventHandlers = [] { return routeServices().eventHandlers(); };
    services.resourceDownloader = [] { return sharedResourceDownloader(); };
    services.openURL = [](const std::string& url) { platform::DesktopServices::openURL(url); };
    return services;
}

namespace {

core::DarkWebMonitorServicing::Ptr makeService(const DarkWebMonitorScreenServices& services) {
    // An unset function gives a null API here, because calling an empty std::function would throw.
    return core::DarkWebMonitorService::make(services.api ? services.api() : nullptr);
}

std::shared_ptr<DarkWebMonitorEventsTracker> makeTracker(const DarkWebMonitorScreenServices& services) {
    return std::make_shared<DarkWebMonitorEventsTracker>(
        services.eventHandlers ? services.eventHandlers() : std::vector<AnalyticsTrackable::Ptr>{});
}

}  // namespace

QWidget* DarkWebMonitorViewControllers::makeLoadingViewController(std::optional<bool> enable,
                                                                  DarkWebMonitorCoordinating::Ptr coordinator) {
    auto model = DarkWebMonitorLoadingViewModel::make(enable, std::move(coordinator), makeService(services),
                                                      makeTracker(services));
    return new DarkWebMonitorLoadingViewController(std::move(model), 50);
}

QWidget* DarkWebMonitorViewControllers::makeOffViewController(bool isError,
                                                              DarkWebMonitorCoordinating::Ptr coordinator) {
    auto model = std::make_shared<DarkWebMonitorOffViewModel>(isError, std::move(coordinator));
    auto* controller = new DarkWebMonitorOffViewController(model);
    controller->interactor = model;
    return controller;
}

QWidget* DarkWebMonitorViewControllers::makeOnViewController(std::vector<core::Breach> breaches,
                                                             DarkWebMonitorCoordinating::Ptr coordinator) {
    auto session =
        std::make_shared<UserSessionHelper>(services.userSession ? services.userSession() : nullptr, nullptr, nullptr);
    auto icons = std::make_shared<WebsiteIconProvider>(
        services.resourceDownloader ? services.resourceDownloader() : nullptr, services.iconBase);
    auto model = DarkWebMonitorOnViewModel::make(std::move(breaches), std::move(coordinator), std::move(session),
                                                 makeService(services), makeTracker(services), std::move(icons),
                                                 services.openURL);
    return new DarkWebMonitorOnViewController(std::move(model));
}

// ---- the pane

DarkWebMonitorViewController::DarkWebMonitorViewController(std::shared_ptr<DarkWebMonitorViewModel> viewModel_,
                                                           QWidget* parent)
    : QWidget(parent), viewModel(std::move(viewModel_)) {
    setObjectName("darkWebMonitorViewController");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
}

QWidget* DarkWebMonitorViewController::currentChild() const {
    // Reads the last layout item, the same one that `show` takes out, so its loop moves on with
    // each pass.
    const QLayoutItem* item = layout()->count() > 0 ? layout()->itemAt(layout()->count() - 1) : nullptr;
    return item ? item->widget() : nullptr;
}

void DarkWebMonitorViewController::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // A window brought back from the taskbar is no new appearance of the pane.
    if (event->spontaneous()) return;
    if (interactor) interactor->viewDidAppear();
}

// ---- coordinator

QWidget* DarkWebMonitorCoordinator::start() {
    // shared_from_this needs a coordinator already owned by a shared_ptr, as `make` provides.
    auto model = std::make_shared<DarkWebMonitorViewModel>(shared_from_this());
    auto* controller = new DarkWebMonitorViewController(model);
    // Without this, showEvent would find no interactor and no load would start.
    controller->interactor = model;
    // A second call points the coordinator at the new pane, and later screens go there.
    containerViewController = controller;
    return controller;
}

void DarkWebMonitorCoordinator::show(QWidget* child) {
    if (!child) return;
    DarkWebMonitorViewController* container = containerViewController;
    if (!container) {
        // The child has no parent yet, so nothing else would delete it.
        delete child;
        return;
    }
    while (QWidget* old = container->currentChild()) {
        // Deleting the layout item leaves its widget alive. With one screen the count goes from 1
        // to 0, so the next currentChild() is null and the loop ends.
        delete container->layout()->takeAt(container->layout()->count() - 1);
        // Its model goes now, so that nothing late reaches it; the widget itself may be
        // inside one of its own handlers, so it goes once the event loop comes back.
        if (auto* screen = dynamic_cast<DarkWebMonitorScreen*>(old)) screen->releaseViewModel();
        old->hide();
        // Once detached, the old screen is no longer deleted along with the pane; deleteLater
        // takes that over.
        old->setParent(nullptr);
        old->deleteLater();
    }
    child->setParent(container);
    container->layout()->addWidget(child);
    // A widget added to a parent that is already visible stays hidden until shown explicitly.
    child->show();
}

void DarkWebMonitorCoordinator::showLoading(std::optional<bool> enable) {
    // The new screen is built before `show` retires the old one, even if the pane is gone and it
    // is deleted at once.
    show(viewControllersFactory->makeLoadingViewController(enable, shared_from_this()));
}

void DarkWebMonitorCoordinator::showOff(bool isError) {
    show(viewControllersFactory->makeOffViewController(isError, shared_from_this()));
}

void DarkWebMonitorCoordinator::showOn(std::vector<core::Breach> breaches) {
    show(viewControllersFactory->makeOnViewController(std::move(breaches), shared_from_this()));
}

}  // namespace zelk::app
