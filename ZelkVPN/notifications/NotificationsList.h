#pragma once

#include <QWidget>

#include <memory>

#include "ZelkAppCore/database/DBHelper.h"
#include "ZelkVPN/analytics/UserNotificationEventsTracker.h"

namespace zelk::app {

/// Opens the screens a notification leads to.
class NotificationsCoordinator {
public:
    using Ptr = std::shared_ptr<NotificationsCoordinator>;
};

/// The stored notifications the list shows.
class NotificationsProvider {
public:
    using Ptr = std::shared_ptr<NotificationsProvider>;
    explicit NotificationsProvider(core::DBHelper::Ptr dbHelper_) : dbHelper(std::move(dbHelper_)) {}
    const core::DBHelper::Ptr dbHelper;
};

/// The notification list's model.
class NotificationsViewModel {
public:
    using Ptr = std::shared_ptr<NotificationsViewModel>;
    NotificationsViewModel(NotificationsCoordinator::Ptr coordinator_, NotificationsProvider::Ptr provider_,
                           UserNotificationEventsTracker eventsTracker_)
        : coordinator(std::move(coordinator_)),
          provider(std::move(provider_)),
          eventsTracker(std::move(eventsTracker_)) {}

    const NotificationsCoordinator::Ptr coordinator;
    const NotificationsProvider::Ptr provider;
    const UserNotificationEventsTracker eventsTracker;
};

/// The notification list of the main pane: empty, and taking no room, until
/// the notification centre shows its notifications in it.
class NotificationsController : public QWidget {
public:
    explicit NotificationsController(NotificationsViewModel::Ptr viewModel);

    std::weak_ptr<NotificationsViewModel> interactor;

private:
    NotificationsViewModel::Ptr viewModel_;
};

}  // namespace zelk::app
