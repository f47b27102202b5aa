#pragma once

#include <QLabel>
#include <QWidget>

#include <memory>
#include <optional>
#include <string>

#include "ZelkVPN/account/darkwebmonitor/DarkWebMonitorCoordinator.h"
#include "ZelkVPN/base/DefaultsKeys.h"
#include "ZelkVPN/notifications/DarkWebMonitorServices.h"
#include "ZelkVPN/uikit/Cells.h"
#include "ZelkVPN/uikit/SmallViews.h"
#include "ZelkVPN/uikit/ZelkButton.h"

namespace zelk::app {

/// The loading screen's model: it asks the service at once and hands the answer to the
/// coordinator, unless the screen was replaced first.
class DarkWebMonitorLoadingViewModel final : public std::enable_shared_from_this<DarkWebMonitorLoadingViewModel> {
public:
    /// Starts the request: a load when `enable` is none, else the switch on or off.
    static std::shared_ptr<DarkWebMonitorLoadingViewModel> make(std::optional<bool> enable,
                                                                DarkWebMonitorCoordinating::Ptr coordinator,
                                                                core::DarkWebMonitorServicing::Ptr service,
                                                                std::shared_ptr<DarkWebMonitorEventsTracker> tracker);
    DarkWebMonitorLoadingViewModel(DarkWebMonitorCoordinating::Ptr coordinator,
                                   core::DarkWebMonitorServicing::Ptr service,
                                   std::shared_ptr<DarkWebMonitorEventsTracker> tracker);

    Observable<std::shared_ptr<LoadingViewModel>> loadingViewModel;
    const DarkWebMonitorCoordinating::Ptr coordinator;
    const core::DarkWebMonitorServicing::Ptr service;
    const std::shared_ptr<DarkWebMonitorEventsTracker> tracker;

private:
    void start(std::optional<bool> enable);
    void route(const core::APIResult<core::DarkWebMonitorServicing::BreachData>& result);
};

class DarkWebMonitorLoadingViewController : public QWidget, public DarkWebMonitorScreen {
public:
    explicit DarkWebMonitorLoadingViewController(std::shared_ptr<DarkWebMonitorLoadingViewModel> viewModel,
                                                 int rightPadding = 50, QWidget* parent = nullptr);
    void releaseViewModel() override { viewModel.reset(); }

    const int rightPadding;
    std::shared_ptr<DarkWebMonitorLoadingViewModel> viewModel;
    LoadingView* loadingView;
};

class DarkWebMonitorOffInteracting : public WarningViewInteracting {
public:
    virtual void turnOn() = 0;
};

class DarkWebMonitorOffViewModel final : public DarkWebMonitorOffInteracting {
public:
    struct DTO {
        std::string headerTitle;
        std::string description1;
        std::string description2;
        std::string turnOnButtonLabel;
        bool operator==(const DTO&) const = default;
    };

    DarkWebMonitorOffViewModel(bool isError, DarkWebMonitorCoordinating::Ptr coordinator);

    /// The warning's refresh: loads again (a failed switch is not repeated).
    void warningButtonClicked(const WarningViewModel::Ptr& viewModel) override;
    void turnOn() override;

    Observable<bool> isError;
    Observable<DTO> dto;
    Observable<WarningViewModel::Ptr> errorDTO;
    const DarkWebMonitorCoordinating::Ptr coordinator;
};

/// The monitor is off, or the last request failed (then with the warning over the content).
class DarkWebMonitorOffViewController : public QWidget, public DarkWebMonitorScreen {
public:
    explicit DarkWebMonitorOffViewController(std::shared_ptr<DarkWebMonitorOffViewModel> viewModel,
                                             QWidget* parent = nullptr);
    void releaseViewModel() override;

    QLabel* headerTitle;
    QLabel* description1;
    QLabel* description2;
    ZelkButton* turnOnButton;
    QWidget* warningViewContainer;
    BlockingOverlayView* blockingOverlayView;
    std::weak_ptr<DarkWebMonitorOffInteracting> interactor;
    std::shared_ptr<DarkWebMonitorOffViewModel> viewModel;
    /// Made the first time an error is shown, then kept.
    WarningView* warningView = nullptr;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void makeWarningView();
    void placeOverlay();
};

}  // namespace zelk::app
