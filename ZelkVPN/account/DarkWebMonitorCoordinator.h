#pragma once

#include <QLabel>
#include <QPointer>
#include <QWidget>

#include <memory>

namespace zelk::app {

/// The dark-web monitor's screen in the preferences window.
class DarkWebMonitorViewController : public QWidget {
public:
    explicit DarkWebMonitorViewController(QWidget* parent = nullptr);
    QLabel* titleLabel;
};

/// Makes the dark-web monitor's screen for its coordinator.
class DarkWebMonitorViewControllerProviding {
public:
    using Ptr = std::shared_ptr<DarkWebMonitorViewControllerProviding>;
    virtual ~DarkWebMonitorViewControllerProviding() noexcept = default;
    virtual QWidget* makeDarkWebMonitorViewController() = 0;
};

/// Makes the monitor's screen on its own.
class DarkWebMonitorViewControllers final : public DarkWebMonitorViewControllerProviding {
public:
    QWidget* makeDarkWebMonitorViewController() override { return new DarkWebMonitorViewController; }
};

/// Starts the dark-web monitor's screen over the application's screen maker.
class DarkWebMonitorCoordinator {
public:
    explicit DarkWebMonitorCoordinator(DarkWebMonitorViewControllerProviding::Ptr viewControllersFactory)
        : viewControllersFactory_(std::move(viewControllersFactory)) {}

    /// A new screen; the coordinator keeps it weakly. The caller owns it.
    QWidget* start();
    /// The screen `start` made, while it lives.
    QPointer<QWidget> viewController;

private:
    DarkWebMonitorViewControllerProviding::Ptr viewControllersFactory_;
};

}  // namespace zelk::app
