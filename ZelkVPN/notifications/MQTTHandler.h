#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ZelkAppCore/api/JSONCodable.h"
#include "ZelkAppCore/api/LoggerDescriber.h"
#include "ZelkAppCore/api/ReachabilityNotifying.h"
#include "ZelkAppCore/api/ZelkAPI.h"
#include "ZelkAppCore/database/DBHelper.h"
#include "ZelkAppCore/notifications/MQTTService.h"
#include "platform/notifications/NotificationCenter.h"
#include "platform/workspace/Workspace.h"

namespace zelk::app {

/// The topic categories of the remote configuration's "mqtt_topics": all three keys
/// required, a null entry of either list absent.
struct MQTT {
    struct Category {
        enum class ActionType { afterLogin, general, unknown };
        struct Topic {
            std::string title;
            static Topic decode(const core::Decoder& decoder);
        };
        ActionType actionType = ActionType::unknown;
        std::vector<std::optional<Topic>> topics;
        static Category decode(const core::Decoder& decoder);
    };
    std::vector<std::optional<Category>> categories;
    static MQTT decode(const core::Decoder& decoder);
};

std::string rawValue(MQTT::Category::ActionType type);
/// Any text but the three raw values is `unknown`.
MQTT::Category::ActionType mqttActionType(const std::string& rawValue);

/// The machine's sleep and wake from the workspace, for the notification channel.
class MQTTWakeObserver final : public core::WakeNotifying, public std::enable_shared_from_this<MQTTWakeObserver> {
public:
    MQTTWakeObserver(platform::Workspace::Ptr workspace, core::LoggerDescriber::Ptr logger)
        : workspace_(std::move(workspace)), logger_(std::move(logger)) {}

    void startObserving();
    void didWakeNotification();
    void willSleepNotification();

    Callback didWakeNotificationCallback() const override { return didWake_; }
    void setDidWakeNotificationCallback(Callback callback) override { didWake_ = std::move(callback); }
    Callback willSleepNotificationCallback() const override { return willSleep_; }
    void setWillSleepNotificationCallback(Callback callback) override { willSleep_ = std::move(callback); }

private:
    platform::Workspace::Ptr workspace_;
    core::LoggerDescriber::Ptr logger_;
    Callback didWake_;
    Callback willSleep_;
    platform::NotificationObservation wakeObservation_;
    platform::NotificationObservation sleepObservation_;
};

/// The application's side of the notification channel: makes and starts the
/// channel, subscribes the topics of the categories asked for on every
/// connection, publishes the application's acknowledgements and hands every
/// received notification to one receiver. Main thread.
class MQTTHandler final : public std::enable_shared_from_this<MQTTHandler> {
public:
    using Ptr = std::shared_ptr<MQTTHandler>;
    using ListeningType = MQTT::Category::ActionType;

    struct Dependencies {
        core::API::Ptr api;
        core::DBHelper::Ptr dbHelper;
        std::weak_ptr<core::AppStateManagerPresentable> appStateManager;
        core::LoggerDescriber::Ptr logger;
        core::ReachabilityNotifying::Ptr reachabilityNotifying;
        /// Sleep and wake; none: logind's, made at start.
        platform::Workspace::Ptr workspace;
        /// The text of "mqtt_topics"; none: the shared remote configuration's.
        std::function<std::optional<std::string>()> topicsText;
        /// The application's version, the common topic; none: the main bundle's.
        std::optional<std::string> version;
    };

    /// Builds and starts the channel (main thread).
    static Ptr make(Dependencies dependencies);
    /// Builds and starts the channel; once only, on the main thread. Until then the
    /// types asked for are recorded and acknowledgements dropped.
    void start();

    /// Given every received notification; the notifications processor installs it.
    std::function<void(const core::MQTTNotification&)> didReceiveNotification;

    void startListening(ListeningType type);
    /// Forgets the type and unsubscribes the topics of its first category (sign-out).
    void stopListening(ListeningType type);
    /// "delivered" with track type processed; nothing for a local notification.
    void acknowledgeDelivery(const std::optional<core::MQTTNotification>& notification);
    void acknowledge(const std::optional<core::MQTTNotification>& notification,
                     core::AckMessage::Payload::TrackType trackType, core::AckMessage::Topic topic);
    /// Publishes again the acknowledgements on "ack", in order.
    void republishAcks(const std::vector<core::AckMessage>& acks);
    /// The notification of this message is stored now: its acknowledgements are stored beside it.
    void notificationStored(const std::string& messageID);
    /// The notification of this message will not be stored: its acknowledgements are not kept.
    void notificationDropped(const std::string& messageID);

    void didReceiveMessage(const std::optional<core::MQTTNotification>& notification,
                           const std::optional<std::string>& error);
    void didConnect();
    void didDisconnect(const std::optional<platform::MQTTError>& error);

    /// HMAC-SHA-256 of the installation's UUID keyed with the stored user's id.
    std::string appHash() const;

    const std::set<ListeningType>& listeningTypes() const { return listeningTypes_; }
    const std::vector<MQTT::Category>& categories() const { return categories_; }
    /// Replaces the categories and renews the subscriptions of the types asked for: only
    /// topics no longer in them are unsubscribed, so that the broker keeps queueing the others.
    void setCategories(std::vector<MQTT::Category> categories);
    const core::MQTTService::Ptr& mqttService() const { return mqttService_; }
    const std::shared_ptr<MQTTWakeObserver>& wakeObserver() const { return wakeObserver_; }

    explicit MQTTHandler(Dependencies dependencies);

private:
    Dependencies dependencies_;
    core::MQTTService::Ptr mqttService_;
    std::shared_ptr<MQTTWakeObserver> wakeObserver_;
    std::set<ListeningType> listeningTypes_;
    std::vector<MQTT::Category> categories_;
};

}  // namespace zelk::app
