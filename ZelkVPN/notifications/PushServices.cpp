#include "ZelkVPN/notifications/PushServices.h"

#include "ZelkVPN/base/AppBundle.h"
#include "ZelkVPN/base/PlainText.h"
#include "platform/desktop/DesktopServices.h"

namespace zelk::app {

AccountAlertsUpdater::Ptr AccountAlertsUpdater::make(const core::AppStateManager::Ptr& appStateManager,
                                                     core::UserSession::Ptr userSession,
                                                     core::LoggerDescriber::Ptr logger) {
    auto updater = std::make_shared<AccountAlertsUpdater>(std::move(userSession), std::move(logger));
    appStateManager->registerAppStateDelegate(updater);
    return updater;
}

AccountAlertsUpdater::AccountAlertsUpdater(core::UserSession::Ptr userSession, core::LoggerDescriber::Ptr logger)
    : userSession_(std::move(userSession)), logger_(std::move(logger)) {}

void AccountAlertsUpdater::updateAccountAlerts() {
    if (requesting_ || !userSession_->isUserLoggedIn()) return;
    requesting_ = true;
    std::weak_ptr<AccountAlertsUpdater> weakSelf = weak_from_this();
    userSession_->requestAccountAlerts([weakSelf](core::APIResult<core::AccountAlerts> result) {
        auto self = weakSelf.lock();
        if (!self) return;
        self->requesting_ = false;
        if (!result.isSuccess())
            self->logger_->error(std::string("Account alerts request failed: ") + result.error().what());
    });
}

void MQTTHandler::startListening(ListeningType type) {
    listeningType_ = type;
    logger_->info(std::string("MQTT listening type: ") +
                  (type == ListeningType::afterLogin ? "afterLogin" : "general"));
}

}  // namespace zelk::app

namespace zelk::app {

const std::shared_ptr<UserNotificationCenter>& UserNotificationCenter::shared() {
    static const auto* const center = new std::shared_ptr<UserNotificationCenter>(new UserNotificationCenter);
    return *center;
}

UserNotificationCenter::UserNotificationCenter(std::shared_ptr<platform::DesktopServices> desktop)
    : desktop_(std::move(desktop)) {}

void UserNotificationCenter::observeSleep(const platform::Workspace::Ptr& workspace) {
    asleep_ = false;
    const auto& center = workspace->notificationCenter();
    std::weak_ptr<UserNotificationCenter> weak = weak_from_this();
    sleepObservation_ =
        center->addObserver(platform::NSWorkspaceWillSleepNotification, nullptr, [weak](const platform::Notification&) {
            if (auto self = weak.lock()) self->asleep_ = true;
        });
    wakeObservation_ =
        center->addObserver(platform::NSWorkspaceDidWakeNotification, nullptr, [weak](const platform::Notification&) {
            if (auto self = weak.lock()) self->asleep_ = false;
        });
}

void UserNotificationCenter::notify(const std::string& title, const std::string& informativeText) {
    if (asleep_) return;
    if (!desktop_) desktop_ = std::make_shared<platform::DesktopServices>(applicationName);
    // Pushed texts and server names come from outside.
    desktop_->notify(plainText(title).toStdString(), plainText(informativeText).toStdString());
}

const std::shared_ptr<NotificationsProcessor>& NotificationsProcessor::shared() {
    static const auto* const processor = new std::shared_ptr<NotificationsProcessor>(new NotificationsProcessor);
    return *processor;
}

}  // namespace zelk::app
