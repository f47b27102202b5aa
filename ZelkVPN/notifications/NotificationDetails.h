#pragma once

#include <QImage>
#include <QPointer>
#include <QWidget>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ZelkAppCore/notifications/MQTTNotification.h"
#include "ZelkVPN/analytics/UserNotificationEventsTracker.h"
#include "ZelkVPN/base/DefaultsKeys.h"
#include "ZelkVPN/notifications/NotificationsProcessor.h"
#include "ZelkVPN/uikit/ChildWindow.h"

class QLabel;
class QVBoxLayout;

namespace zelk::app {

class ZelkButton;

/// What the details screen asks of the coordinator that opened it.
class NotificationDetailsCoordinating {
public:
    virtual ~NotificationDetailsCoordinating() noexcept = default;
    virtual void open(const platform::URL& url) = 0;
    virtual void close() = 0;
};

class NotificationDetailsWindowProviding {
public:
    virtual ~NotificationDetailsWindowProviding() noexcept = default;
    /// The open details window, else a new one.
    virtual std::shared_ptr<NotificationDetailsWindow> makeNotificationDetailsWindow() = 0;
};

class NotificationDetailsControllerProviding {
public:
    virtual ~NotificationDetailsControllerProviding() noexcept = default;
    /// None when the notification has nothing to show.
    virtual QWidget* makeNotificationDetailsController(
        const core::MQTTNotification& notification,
        const std::shared_ptr<NotificationDetailsCoordinating>& coordinator) = 0;
};

class NotificationDetailsInteracting {
public:
    virtual ~NotificationDetailsInteracting() noexcept = default;
    virtual void loadImage() = 0;
    virtual void performCallToAction() = 0;
};

/// One text of the details' column.
class NotificationDetailsContentItemTextViewModel {
public:
    enum class ItemType { headline, bodyText };
    struct DTO {
        ItemType type;
        std::string text;
    };
    explicit NotificationDetailsContentItemTextViewModel(DTO value) : dto(std::move(value)) {}
    Observable<DTO> dto;
};

/// The details of one rich notification: its hero image, its texts and its call to action.
class NotificationDetailsViewModel final : public NotificationDetailsInteracting,
                                           public std::enable_shared_from_this<NotificationDetailsViewModel> {
public:
    using Ptr = std::shared_ptr<NotificationDetailsViewModel>;
    struct DTO {
        std::string imageName;
        std::optional<std::string> actionButtonTitle;
    };
    struct Services {
        ImageProviding::Ptr imagesProvider;
        /// Adds the tracking items to the link of the call to action.
        std::function<platform::URL(const platform::URL&)> trackingParameters = addTrackingParameters;
        std::shared_ptr<UserNotificationEventsTracking> eventsTracker;
    };

    /// None without attributes, content or a text element.
    static Ptr make(Services services, core::MQTTNotification notification,
                    std::shared_ptr<NotificationDetailsCoordinating> coordinator);

    void loadImage() override;
    void performCallToAction() override;

    Observable<DTO> dto;
    Observable<std::vector<std::shared_ptr<NotificationDetailsContentItemTextViewModel>>> content;
    Observable<std::optional<QImage>> image;
    const core::MQTTNotification& notification() const { return notification_; }

    NotificationDetailsViewModel(Services services, core::MQTTNotification notification,
                                 std::shared_ptr<NotificationDetailsCoordinating> coordinator);

private:
    Services services_;
    core::MQTTNotification notification_;
    /// Held strongly: the window's controller holds this model, which keeps the coordinator.
    std::shared_ptr<NotificationDetailsCoordinating> coordinator_;
};

/// One text item: a 34 px bold headline or a 14 px body text.
class NotificationDetailsContentItemTextView : public QWidget {
public:
    explicit NotificationDetailsContentItemTextView(QWidget* parent = nullptr);
    void configure(const NotificationDetailsContentItemTextViewModel::DTO& dto);
    std::shared_ptr<NotificationDetailsContentItemTextViewModel> viewModel;
    QLabel* textLabel() const { return textLabel_; }

private:
    QLabel* textLabel_;
};

/// The details screen: the hero image on the left, the texts and the button on the right.
class NotificationDetailsController : public QWidget {
public:
    explicit NotificationDetailsController(NotificationDetailsViewModel::Ptr viewModel, QWidget* parent = nullptr);

    void configure(const NotificationDetailsViewModel::DTO& dto);
    void showContent(const std::vector<std::shared_ptr<NotificationDetailsContentItemTextViewModel>>& items);

    std::weak_ptr<NotificationDetailsInteracting> interactor;
    const NotificationDetailsViewModel::Ptr& viewModel() const { return viewModel_; }
    QLabel* imageView() const { return imageView_; }
    ZelkButton* button() const { return button_; }
    std::vector<NotificationDetailsContentItemTextView*> contentViews() const;

    /// Installs the listeners and asks for the image; the constructor's caller sets the interactor first.
    void viewDidLoad();

private:
    NotificationDetailsViewModel::Ptr viewModel_;
    QLabel* imageView_;
    QVBoxLayout* contentStackView_;
    ZelkButton* button_;
};

/// Opens a notification's details in the details window, which it reuses.
class NotificationDetailsCoordinator final : public NotificationDetailsCoordinating,
                                             public std::enable_shared_from_this<NotificationDetailsCoordinator> {
public:
    NotificationDetailsCoordinator(std::shared_ptr<NotificationDetailsWindowProviding> windowFactory,
                                   std::shared_ptr<NotificationDetailsControllerProviding> viewControllerFactory,
                                   core::MQTTNotification notification, NotificationLinkOpener::Ptr links = nullptr);

    void start();
    void open(const platform::URL& url) override;
    void close() override;
    const std::shared_ptr<NotificationDetailsWindow>& window() const { return window_; }

private:
    std::shared_ptr<NotificationDetailsWindowProviding> windowFactory_;
    std::shared_ptr<NotificationDetailsControllerProviding> viewControllerFactory_;
    core::MQTTNotification notification_;
    NotificationLinkOpener::Ptr links_;
    std::shared_ptr<NotificationDetailsWindow> window_;
};

/// The application's details window and screen makers.
class NotificationDetailsFactory final : public NotificationDetailsWindowProviding,
                                         public NotificationDetailsControllerProviding {
public:
    explicit NotificationDetailsFactory(NotificationDetailsViewModel::Services services)
        : services_(std::move(services)) {}
    std::shared_ptr<NotificationDetailsWindow> makeNotificationDetailsWindow() override;
    QWidget* makeNotificationDetailsController(
        const core::MQTTNotification& notification,
        const std::shared_ptr<NotificationDetailsCoordinating>& coordinator) override;

private:
    NotificationDetailsViewModel::Services services_;
};

}  // namespace zelk::app
