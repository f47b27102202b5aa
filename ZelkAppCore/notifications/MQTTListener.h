#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ZelkAppCore/api/CertificatePinning.h"
#include "ZelkAppCore/api/LoggerDescriber.h"
#include "ZelkAppCore/database/DBHelper.h"
#include "ZelkAppCore/notifications/AckMessage.h"
#include "ZelkAppCore/notifications/AckMessageStore.h"
#include "ZelkAppCore/notifications/MQTTCredentials.h"
#include "ZelkAppCore/notifications/MQTTNotification.h"
#include "ZelkAppCore/notifications/RetryPolicy.h"
#include "platform/mqtt/MQTTClient.h"

namespace zelk::core {

/// One MQTT client for one set of broker credentials: checks the broker's
/// certificate against the core's "ZelkVPNAPI.crt", turns received messages into
/// notifications and acknowledges their delivery, and retries while the broker
/// says it is unavailable. Its callbacks run on the main queue.
class MQTTListener : public std::enable_shared_from_this<MQTTListener> {
public:
    using Ptr = std::shared_ptr<MQTTListener>;
    using ReceiveCallback = std::function<void(const std::optional<MQTTNotification>& notification,
                                               const std::optional<std::string>& errorDescription)>;
    using DisconnectCallback = std::function<void(const std::optional<platform::MQTTError>& error)>;

    /// The resource the broker's chain must hold.
    static constexpr const char* certificateName = "ZelkVPNAPI";

    /// Makes the client (none when the port lies outside 0 to 65535); does not connect.
    /// The broker keeps the client's session (subscriptions, messages published while
    /// it is away) for its client id across connections. Acknowledgements go to
    /// `ackStore`; none: one of its own.
    static Ptr make(const MQTTCredentials& credentials, DBHelper::Ptr dbHelper, LoggerDescriber::Ptr logger,
                    AckMessageStore::Ptr ackStore = nullptr);
    virtual ~MQTTListener();

    /// The broker refused the client's identity, credentials or authorisation.
    std::function<void()> reconnectCallback;
    std::function<void()> didConnectCallback;
    DisconnectCallback didDisconnectCallback;
    ReceiveCallback didReceiveMessageCallback;

    /// The client; the owner connects, disconnects, unsubscribes and reads its
    /// state through it. None for credentials it cannot be made for.
    const platform::MQTTClient::Ptr& mqtt() const { return mqtt_; }
    const Retrier::Ptr& retrier() const { return retrier_; }

    /// One subscribe call with every topic at QoS 1, in order.
    virtual void subscribe(const std::vector<std::string>& topics);
    /// Publishes the acknowledgement (QoS 1, not retained) and stores it beside its
    /// notification (once that is stored).
    virtual void publish(const AckMessage& ackMessage);
    virtual void handleConnectAck(platform::MQTTConnAck ack);
    /// Decides with the validator when the core holds the certificate; refuses otherwise.
    virtual void validateServerTrust(std::shared_ptr<platform::ServerTrust> trust,
                                     std::function<void(bool)> completion);

protected:
    MQTTListener(DBHelper::Ptr dbHelper, LoggerDescriber::Ptr logger, AckMessageStore::Ptr ackStore);

private:
    void install(const MQTTCredentials& credentials);
    void handleMessage(const platform::MQTTMessage& message);

    platform::MQTTClient::Ptr mqtt_;
    DBHelper::Ptr dbHelper_;
    AckMessageStore::Ptr ackStore_;
    SSLCertificateValidator validator_;
    LoggerDescriber::Ptr logger_;
    Retrier::Ptr retrier_;
    /// The store, opened on the main queue by the first message and kept open
    /// while the listener lives: each message's writes then go to an open file
    /// instead of reopening it and checkpointing it when it closes again.
    platform::ObjectStore::Ptr store_;
};

}  // namespace zelk::core
