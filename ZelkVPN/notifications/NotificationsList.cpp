/*
 * Stores the model and gives the widget a name and no height.
 */
#include "ZelkVPN/notifications/NotificationsList.h"

namespace zelk::app {

NotificationsController::NotificationsController(NotificationsViewModel::Ptr viewModel)
    : viewModel_(std::move(viewModel)) {
    setObjectName("notificationsList");
    setFixedHeight(0);
}

}  // namespace zelk::app
