#pragma once

#include <QImage>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ZelkAppCore/database/DBHelper.h"
#include "ZelkAppCore/notifications/MQTTNotification.h"
#include "ZelkVPN/analytics/UserNotificationEventsTracker.h"
#include "ZelkVPN/base/DefaultsKeys.h"
#include "ZelkVPN/notifications/NotificationsProcessor.h"
#include "ZelkVPN/notifications/UserNotificationCenter.h"
#include "ZelkVPN/uikit/ViewHelpers.h"
#include "platform/dispatch/DispatchQueue.h"

namespace zelk::app {

/// The message id of a notification.
const std::string& notificationID(const core::MQTTNotification& notification);

/// The picture `name` names: the application's own image of that name, else the one
/// downloaded from the notification images' folder (under the push side's names rule)
/// through `imagesProvider`'s downloader. `completion` gets none when there is no such
/// picture, the download fails or its data does not decode; on the main queue, or at
/// once for an image of the application's.
void loadNotificationImage(const ImageProviding::Ptr& imagesProvider, const std::string& name,
                           std::function<void(std::optional<QImage>)> completion);

/// The parent of the screens the notification centre opens.
class NotificationsCoordinating {
public:
    virtual ~NotificationsCoordinating() noexcept = default;
};

class NotificationsCoordinator final : public NotificationsCoordinating {
public:
    using Ptr = std::shared_ptr<NotificationsCoordinator>;
    std::weak_ptr<void> parentCoordinator;
};

/// Stored notifications, read off the main thread.
class NotificationsProviding {
public:
    using Ptr = std::shared_ptr<NotificationsProviding>;
    using Completion = std::function<void(std::vector<core::MQTTNotification>)>;
    virtual ~NotificationsProviding() noexcept = default;
    /// Every live notification, newest received first (expired ones are deleted first);
    /// `completion` on the main queue.
    virtual void activeNotifications(Completion completion) = 0;
    /// The live notifications not yet closed, prompted or read, in stored order.
    virtual void awaitingNotifications(Completion completion) = 0;
    /// On the calling thread: the live notifications neither prompted nor read.
    virtual std::int64_t unpromptedAndUnreadCount() = 0;
};

class NotificationsProvider final : public NotificationsProviding,
                                    public std::enable_shared_from_this<NotificationsProvider> {
public:
    using Ptr = std::shared_ptr<NotificationsProvider>;
    explicit NotificationsProvider(core::DBHelper::Ptr dbHelper_) : dbHelper(std::move(dbHelper_)) {}
    /// Waits for the reads under way.
    ~NotificationsProvider() override;

    void activeNotifications(Completion completion) override;
    void awaitingNotifications(Completion completion) override;
    std::int64_t unpromptedAndUnreadCount() override;

    const core::DBHelper::Ptr dbHelper;

private:
    void read(std::vector<core::MQTTNotification> (core::DBHelper::*query)(), Completion completion);
    WorkInFlight work_;
};

class NotificationsSingleViewStateInteracting {
public:
    virtual ~NotificationsSingleViewStateInteracting() noexcept = default;
    virtual void loadImage() = 0;
};

class NotificationsListCellStateInteracting {
public:
    virtual ~NotificationsListCellStateInteracting() noexcept = default;
    virtual void loadImage() = 0;
};

/// One banner of the notification centre.
class NotificationsSingleViewModel final : public NotificationsSingleViewStateInteracting,
                                           public std::enable_shared_from_this<NotificationsSingleViewModel> {
public:
    using Ptr = std::shared_ptr<NotificationsSingleViewModel>;
    struct DTO {
        std::string imageName;
        std::string title;
        std::string subtitle;
        std::optional<std::string> actionButtonTitle;
    };

    /// None for a notification without an event or without icon name, short title or short body.
    static Ptr make(core::MQTTNotification notification, ImageProviding::Ptr imagesProvider);

    void loadImage() override;

    const core::MQTTNotification notification;
    /// When the banner was made (the dispatch clock's date): its life counts from here.
    const std::chrono::system_clock::time_point createdAt;
    Observable<DTO> dto;
    Observable<std::optional<QImage>> image;
    const ImageProviding::Ptr imagesProvider;

    NotificationsSingleViewModel(core::MQTTNotification notification, DTO dto, ImageProviding::Ptr imagesProvider);
};

/// One row of the notification list.
class NotificationsListCellViewModel final : public NotificationsListCellStateInteracting,
                                             public std::enable_shared_from_this<NotificationsListCellViewModel> {
public:
    using Ptr = std::shared_ptr<NotificationsListCellViewModel>;
    struct DTO {
        std::string imageName;
        std::string title;
        std::string subtitle;
        std::optional<std::string> actionButtonTitle;
        std::string timeAgo;
        bool isPrompted = false;
        bool isRead = false;
    };

    /// None under the same rule as a banner's.
    static Ptr make(core::MQTTNotification notification, ImageProviding::Ptr imagesProvider);

    void loadImage() override;

    const core::MQTTNotification notification;
    Observable<DTO> dto;
    Observable<std::optional<QImage>> image;
    const ImageProviding::Ptr imagesProvider;

    NotificationsListCellViewModel(core::MQTTNotification notification, DTO dto, ImageProviding::Ptr imagesProvider);
};

class NotificationsSingleViewActionsInteracting {
public:
    virtual ~NotificationsSingleViewActionsInteracting() noexcept = default;
    virtual void performAction(const NotificationsSingleViewModel::Ptr& viewModel) = 0;
    virtual void closeSingle(const NotificationsSingleViewModel::Ptr& viewModel) = 0;
};

class NotificationsListCellActionsInteracting {
public:
    virtual ~NotificationsListCellActionsInteracting() noexcept = default;
    virtual void performListAction(const NotificationsListCellViewModel::Ptr& viewModel) = 0;
};

/// What the notification centre's panel shows.
struct NotificationsState {
    enum class Case { single, closed, list };
    Case case_ = Case::closed;
    /// The banners of `single`, never empty there; empty otherwise.
    std::vector<NotificationsSingleViewModel::Ptr> singles;

    static NotificationsState single(std::vector<NotificationsSingleViewModel::Ptr> banners) {
        return {Case::single, std::move(banners)};
    }
    static NotificationsState closed() { return {Case::closed, {}}; }
    static NotificationsState list() { return {Case::list, {}}; }
};

/// What the list shows.
struct NotificationsListState {
    enum class Case { ok, empty, loading };
    Case case_ = Case::empty;
    /// The rows of `ok`, never empty there; empty otherwise.
    std::vector<NotificationsListCellViewModel::Ptr> rows;
};

class NotificationsInteracting {
public:
    virtual ~NotificationsInteracting() noexcept = default;
    virtual void viewDidAppear() = 0;
    virtual void viewWillDisappear() = 0;
    virtual void openList() = 0;
    virtual void closeList() = 0;
    virtual void didFinishStateTransition(const NotificationsState& to) = 0;
};

/// The notification centre of the main window: which stored notifications show as
/// banners and for how long, what the list shows, when a notification counts as
/// prompted, read or closed, the unread indicator and the badge, and what the
/// user's clicks on banners and rows do. Main thread.
class NotificationsViewModel final : public NotificationsInteracting,
                                     public NotificationsSingleViewActionsInteracting,
                                     public NotificationsListCellActionsInteracting,
                                     public std::enable_shared_from_this<NotificationsViewModel> {
public:
    using Ptr = std::shared_ptr<NotificationsViewModel>;
    using State = NotificationsState;
    using ListState = NotificationsListState;

    static constexpr double singleNotificationDTOExpirationTime = 30.0;
    static constexpr double expirationTimerInterval = 1.0;

    NotificationsViewModel(std::shared_ptr<NotificationsCoordinating> coordinator,
                           NotificationsProviding::Ptr notificationsProvider,
                           NotificationsProcessor::Ptr notificationsProcessor,
                           std::shared_ptr<UserNotificationCenter> userNotificationCenter,
                           ImageProviding::Ptr imagesProvider,
                           std::shared_ptr<UserNotificationEventsTracking> eventsTracker);
    ~NotificationsViewModel() override;

    Observable<State> state{State::closed()};
    Observable<ListState> listState;
    Observable<bool> hasUnpromptedAndUnreadNotifications{false};

    const std::shared_ptr<NotificationsCoordinating> coordinator;
    const NotificationsProviding::Ptr notificationsProvider;
    const NotificationsProcessor::Ptr notificationsProcessor;
    const std::shared_ptr<UserNotificationCenter> userNotificationCenter;
    const ImageProviding::Ptr imagesProvider;
    const std::shared_ptr<UserNotificationEventsTracking> eventsTracker;
    /// Shows the count on the application's launcher icon; the session bus's by default.
    std::function<void(std::int64_t count)> setDockBadge = [](std::int64_t count) {
        UserNotificationCenter::setDockBadge(count);
    };

    void viewDidAppear() override;
    void viewWillDisappear() override;
    void openList() override;
    void closeList() override;
    void didFinishStateTransition(const State& to) override;

    void performAction(const NotificationsSingleViewModel::Ptr& viewModel) override;
    void closeSingle(const NotificationsSingleViewModel::Ptr& viewModel) override;
    void performListAction(const NotificationsListCellViewModel::Ptr& viewModel) override;

    /// The expiry timer's tick: banners older than their lifetime go and their notifications are closed.
    void removeExpiredSingleNotifications();
    bool hasExpirationTimer() const { return singleNotificationExpirationTimer_ != nullptr; }

private:
    void refreshSingles();
    void refreshUnreadState();
    void showSingles(const std::vector<core::MQTTNotification>& notifications);
    void removeSingle(const std::string& withID);
    void listDidLoad(const std::vector<core::MQTTNotification>& notifications);
    void markReadWithoutAction(const std::vector<core::MQTTNotification>& notifications);
    void open(const core::MQTTNotification& notification);

    platform::DispatchTimer::Ptr singleNotificationExpirationTimer_;
    /// Counts the changes that make a banner read in flight out of date.
    std::uint64_t singlesGeneration_ = 0;
};

}  // namespace zelk::app
