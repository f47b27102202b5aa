#pragma once

#include <QCloseEvent>
#include <QLabel>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ZelkVPN/analytics/OnboardingEventsTracker.h"
#include "ZelkVPN/base/DefaultsKeys.h"
#include "ZelkVPN/uikit/ChildWindow.h"
#include "ZelkVPN/uikit/InformationScreens.h"
#include "platform/http/URL.h"

namespace zelk::app {

/// What the onboarding's screen asks of its model.
class MFAOnboardingInteracting {
public:
    virtual ~MFAOnboardingInteracting() noexcept = default;
    /// The screen has loaded: the shown event.
    virtual void viewDidLoad() = 0;
    /// The button: opens the account-security page through a trusted pass.
    virtual void setUpMFA() = 0;
};

/// What the onboarding's window tells its model.
class MFAOnboardingWindowInteracting {
public:
    virtual ~MFAOnboardingWindowInteracting() noexcept = default;
    /// The user closed the window.
    virtual void windowDidClose() = 0;
};

/// What the model asks of its coordinator.
class MFAOnboardingCoordinating {
public:
    virtual ~MFAOnboardingCoordinating() noexcept = default;
    /// Closes the window without the closed event.
    virtual void closeWindow() = 0;
};

/// The onboarding's window, titled. Closing it sends the closed event through its
/// interactor, unless it is closed quietly (after a successful set-up).
class MFAOnboardingWindow : public ChildWindow {
public:
    explicit MFAOnboardingWindow(QWidget* content = nullptr) : ChildWindow(miniaturizableStyleMask, content) {
        showTitle();
    }
    std::weak_ptr<MFAOnboardingWindowInteracting> interactor;
    /// Closes the window as the base window does, without telling the interactor.
    void closeQuietly();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    bool closingQuietly_ = false;
};

/// The onboarding's model: texts, the button's state, the set-up.
class MFAOnboardingViewModel final : public MFAOnboardingInteracting,
                                     public MFAOnboardingWindowInteracting,
                                     public std::enable_shared_from_this<MFAOnboardingViewModel> {
public:
    using Ptr = std::shared_ptr<MFAOnboardingViewModel>;
    using URLCompletion = std::function<void(std::optional<platform::URL>)>;

    struct DTO {
        std::string title;
        std::string description;
        std::string imageName;
        std::string bottomButtonTitle;
        static DTO make();
    };

    struct Services {
        /// The account-security page's trusted-pass address with the onboarding's query
        /// items; none when there is none (the multi-factor service's, held weakly).
        std::function<void(URLCompletion)> makeMFAURL;
        /// The desktop's web-link handler.
        std::function<void(const std::string& url)> openURL;
        std::shared_ptr<OnboardingEventsTracking> onboardingEventsTracker;
    };

    MFAOnboardingViewModel(std::shared_ptr<MFAOnboardingCoordinating> coordinator, Services services);

    void viewDidLoad() override;
    void setUpMFA() override;
    void windowDidClose() override;

    Observable<DTO> dto{DTO::make()};
    Observable<bool> isButtonEnabled{true};
    const std::shared_ptr<MFAOnboardingCoordinating> coordinator;

private:
    Services services_;
};

/// The onboarding's screen: title, text, picture and one button.
class MFAOnboardingViewController : public QWidget {
public:
    static constexpr const char* nibName = "MFAOnboardingViewController";
    explicit MFAOnboardingViewController(MFAOnboardingViewModel::Ptr viewModel);

    QLabel* titleLabel;
    QLabel* descriptionLabel;
    QLabel* imageView;
    QWidget* textContainerView;
    OneButtonInfoBottomView* bottomView;
    std::weak_ptr<MFAOnboardingInteracting> interactor;
    const MFAOnboardingViewModel::Ptr viewModel;

private:
    void apply(const MFAOnboardingViewModel::DTO& dto);
};

/// Makes the onboarding's window: the open one, else a new one without interactor.
class MFAOnboardingWindowProviding {
public:
    using Ptr = std::shared_ptr<MFAOnboardingWindowProviding>;
    virtual ~MFAOnboardingWindowProviding() noexcept = default;
    virtual std::shared_ptr<MFAOnboardingWindow> makeMFAOnboardingWindow() = 0;
};

/// Makes the onboarding's screen over a new model that reports to `coordinator`.
class MFAOnboardingViewControllerProviding {
public:
    using Ptr = std::shared_ptr<MFAOnboardingViewControllerProviding>;
    virtual ~MFAOnboardingViewControllerProviding() noexcept = default;
    virtual MFAOnboardingViewController* makeMFAOnboardingViewController(
        std::shared_ptr<MFAOnboardingCoordinating> coordinator) = 0;
};

/// Shows the multi-factor onboarding. The model holds its coordinator, the coordinator
/// its window: all go when the window's content does.
class MFAOnboardingCoordinator final : public MFAOnboardingCoordinating,
                                       public std::enable_shared_from_this<MFAOnboardingCoordinator> {
public:
    MFAOnboardingCoordinator(MFAOnboardingWindowProviding::Ptr windowFactory,
                             MFAOnboardingViewControllerProviding::Ptr viewControllerFactory);

    /// Builds the screen and shows it in the open onboarding window or a new one.
    void start();
    void closeWindow() override;

    const std::shared_ptr<MFAOnboardingWindow>& window() const { return window_; }

private:
    MFAOnboardingWindowProviding::Ptr windowFactory_;
    MFAOnboardingViewControllerProviding::Ptr viewControllerFactory_;
    std::shared_ptr<MFAOnboardingWindow> window_;
};

}  // namespace zelk::app
