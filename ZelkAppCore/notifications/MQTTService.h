#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ZelkAppCore/api/LoggerDescriber.h"
#include "ZelkAppCore/api/ReachabilityNotifying.h"
#include "ZelkAppCore/api/ZelkAPI.h"
#include "ZelkAppCore/database/DBHelper.h"
#include "ZelkAppCore/notifications/AckMessage.h"
#include "ZelkAppCore/notifications/MQTTConnectObserver.h"
#include "ZelkAppCore/notifications/MQTTCredentials.h"
#include "ZelkAppCore/notifications/MQTTFlow.h"
#include "ZelkAppCore/notifications/MQTTListener.h"
#include "ZelkAppCore/notifications/RetryPolicy.h"

namespace zelk::core {

/// Keeps one connection to the notification broker while a user is signed in:
/// opts in for broker credentials (kept for a day), connects on network, wake
/// and application-state changes, retries after growing random delays and
/// publishes acknowledgements. All of its work runs on the main queue; set the
/// callbacks, then call start() there.
class MQTTService : public std::enable_shared_from_this<MQTTService> {
public:
    using Ptr = std::shared_ptr<MQTTService>;
    using ReceiveCallback = MQTTListener::ReceiveCallback;
    using DisconnectCallback = MQTTListener::DisconnectCallback;

    MQTTService(MQTTFlowPresenting::Ptr flow, DBHelper::Ptr dbHelper, MQTTPlatformDetails platformDetails,
                LoggerDescriber::Ptr logger);
    ~MQTTService();
    MQTTService(const MQTTService&) = delete;
    MQTTService& operator=(const MQTTService&) = delete;

    /// A received message: the notification, or none and why it did not decode.
    /// A listener takes the value current when it is made.
    ReceiveCallback didReceiveMessage;
    std::function<void()> didConnect;
    DisconnectCallback didDisconnect;

    /// Observes the network and registers with the application state manager,
    /// whose first report (on a later turn of the main queue) starts the first attempt.
    void start();
    /// With a listener, subscribes every topic at QoS 1; otherwise nothing.
    void subscribe(const std::vector<std::string>& topics);
    void unsubscribe(const std::string& topic);
    /// With a listener, publishes and stores the acknowledgement; otherwise nothing.
    void publish(const AckMessage& ackMessage);
    /// The application stored the notification of this message: its acknowledgements
    /// published so far are stored beside it now.
    void notificationStored(const std::string& messageID);
    /// The application will not store the notification of this message: its
    /// acknowledgements published so far are not kept.
    void notificationDropped(const std::string& messageID);

    const MQTTListener::Ptr& listener() const { return listener_; }
    const Retrier::Ptr& retrier() const { return retrier_; }
    const MQTTConnectObserver::Ptr& connectObserver() const { return connectObserver_; }
    const AckMessageStore::Ptr& ackStore() const { return ackStore_; }
    bool isConnecting() const { return isConnecting_; }
    static constexpr double credentialsValidityPeriod = 86400.0;

private:
    friend struct MQTTFactory;

    void checkCredentialsAndConnect();
    void requestCredentials(std::function<void(const MQTTCredentials&)> completion);
    void performConnection(const MQTTCredentials& credentials);
    void createListener(const MQTTCredentials& credentials);
    bool hasStoredUser() const;
    void handleRefusal();
    /// Runs `work` with the service on the main queue, unless it is gone by then.
    std::function<void()> onMain(std::function<void(MQTTService&)> work);

    MQTTFlowPresenting::Ptr flow_;
    DBHelper::Ptr dbHelper_;
    MQTTPlatformDetails platformDetails_;
    LoggerDescriber::Ptr logger_;
    /// The client id of the signed-in user now; set by the factory.
    std::function<std::string()> appHashClosure_;
    AckMessageStore::Ptr ackStore_;
    MQTTConnectObserver::Ptr connectObserver_;
    MQTTListener::Ptr listener_;
    Retrier::Ptr retrier_;
    bool isConnecting_ = false;
    /// A broker refused credentials and has not accepted any since.
    bool refusedSinceAccepted_ = false;
    /// The current listener's credentials were fetched after a refusal.
    bool listenerAfterRefusal_ = false;
};

struct MQTTFactory {
    /// The service, its retrier and its connect observer; starts nothing.
    /// `logger` none: the core's logger.
    static MQTTService::Ptr createService(API::Ptr api, DBHelper::Ptr dbHelper,
                                          std::weak_ptr<AppStateManagerPresentable> appStateManager,
                                          MQTTPlatformDetails platformDetails,
                                          ReachabilityNotifying::Ptr reachabilityNotifying,
                                          WakeNotifying::Ptr wakeNotifying, LoggerDescriber::Ptr logger,
                                          std::function<std::string()> appHashClosure);
};

}  // namespace zelk::core
