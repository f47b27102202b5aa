#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ZelkAppCore/account/Breach.h"
#include "ZelkAppCore/account/DarkWebMonitorService.h"
#include "ZelkAppCore/api/ResourceDownloader.h"
#include "platform/http/URL.h"

namespace zelk::core {
class UserSession;
}

namespace zelk::app {

class AnalyticsTrackable;

/// Swaps the dark-web monitor pane's one screen.
class DarkWebMonitorCoordinating {
public:
    using Ptr = std::shared_ptr<DarkWebMonitorCoordinating>;
    virtual ~DarkWebMonitorCoordinating() noexcept = default;
    /// A loading screen: none loads the current state, true turns the monitor on, false off.
    virtual void showLoading(std::optional<bool> enable) = 0;
    virtual void showOff(bool isError) = 0;
    virtual void showOn(std::vector<core::Breach> breaches) = 0;
};

/// Makes the pane's screens for a coordinator.
class DarkWebMonitorViewControllerProviding {
public:
    using Ptr = std::shared_ptr<DarkWebMonitorViewControllerProviding>;
    virtual ~DarkWebMonitorViewControllerProviding() noexcept = default;
    virtual QWidget* makeLoadingViewController(std::optional<bool> enable,
                                               DarkWebMonitorCoordinating::Ptr coordinator) = 0;
    virtual QWidget* makeOffViewController(bool isError, DarkWebMonitorCoordinating::Ptr coordinator) = 0;
    virtual QWidget* makeOnViewController(std::vector<core::Breach> breaches,
                                          DarkWebMonitorCoordinating::Ptr coordinator) = 0;
};

/// What the screens are made over; `standard()` gives the application's shared parts.
struct DarkWebMonitorScreenServices {
    std::function<core::API::Ptr()> api;
    std::function<std::shared_ptr<core::UserSession>()> userSession;
    /// The handlers of the trackers container, for each screen's own events tracker.
    std::function<std::vector<std::shared_ptr<AnalyticsTrackable>>()> eventHandlers;
    /// The process's downloader that answers from its cache when it can.
    std::function<core::ResourceDownloading::Ptr()> resourceDownloader;
    /// Where the website icons lie; none: the icon host setting's.
    std::optional<platform::URL> iconBase;
    /// Opens a web address in the default browser.
    std::function<void(const std::string& url)> openURL;

    static DarkWebMonitorScreenServices standard();
};

/// The screens over the given services.
class DarkWebMonitorViewControllers : public DarkWebMonitorViewControllerProviding {
public:
    explicit DarkWebMonitorViewControllers(
        DarkWebMonitorScreenServices given = DarkWebMonitorScreenServices::standard())
        : services(std::move(given)) {}

    QWidget* makeLoadingViewController(std::optional<bool> enable,
                                       DarkWebMonitorCoordinating::Ptr coordinator) override;
    QWidget* makeOffViewController(bool isError, DarkWebMonitorCoordinating::Ptr coordinator) override;
    QWidget* makeOnViewController(std::vector<core::Breach> breaches,
                                  DarkWebMonitorCoordinating::Ptr coordinator) override;

    const DarkWebMonitorScreenServices services;
};

/// What the container asks of its model.
class DarkWebMonitorInteracting {
public:
    virtual ~DarkWebMonitorInteracting() noexcept = default;
    virtual void viewDidAppear() = 0;
};

class DarkWebMonitorViewModel final : public DarkWebMonitorInteracting {
public:
    explicit DarkWebMonitorViewModel(DarkWebMonitorCoordinating::Ptr coordinator_)
        : coordinator(std::move(coordinator_)) {}
    /// Every appearance loads afresh.
    void viewDidAppear() override { coordinator->showLoading(std::nullopt); }
    const DarkWebMonitorCoordinating::Ptr coordinator;
};

/// The pane: a container of one screen at a time, which starts a load each time it is shown.
class DarkWebMonitorViewController : public QWidget {
public:
    explicit DarkWebMonitorViewController(std::shared_ptr<DarkWebMonitorViewModel> viewModel,
                                          QWidget* parent = nullptr);
    std::shared_ptr<DarkWebMonitorInteracting> interactor;
    const std::shared_ptr<DarkWebMonitorViewModel> viewModel;
    /// The screen shown now, or none.
    QWidget* currentChild() const;

protected:
    void showEvent(QShowEvent* event) override;
};

/// A screen whose model goes with the screen: the container takes it back from the
/// screen as soon as the screen is replaced, so that a late answer or event reaches nobody.
class DarkWebMonitorScreen {
public:
    virtual ~DarkWebMonitorScreen() noexcept = default;
    virtual void releaseViewModel() = 0;
};

/// Builds the pane and swaps its screens; held by the screens' models, holds the pane weakly.
class DarkWebMonitorCoordinator final : public DarkWebMonitorCoordinating,
                                        public std::enable_shared_from_this<DarkWebMonitorCoordinator> {
public:
    explicit DarkWebMonitorCoordinator(DarkWebMonitorViewControllerProviding::Ptr viewControllersFactory_)
        : viewControllersFactory(std::move(viewControllersFactory_)) {}
    static std::shared_ptr<DarkWebMonitorCoordinator> make(DarkWebMonitorViewControllerProviding::Ptr factory) {
        return std::make_shared<DarkWebMonitorCoordinator>(std::move(factory));
    }

    /// A new pane over this coordinator; the caller owns it.
    QWidget* start();
    /// Puts `child` into the pane in place of what it showed; nothing when the pane is gone.
    void show(QWidget* child);

    void showLoading(std::optional<bool> enable) override;
    void showOff(bool isError) override;
    void showOn(std::vector<core::Breach> breaches) override;

    QPointer<DarkWebMonitorViewController> containerViewController;
    const DarkWebMonitorViewControllerProviding::Ptr viewControllersFactory;
};

}  // namespace zelk::app
