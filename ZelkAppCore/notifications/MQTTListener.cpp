/*
 * Runs the client side of one broker session. make builds the client and hooks its events; the
 * owner then connects through mqtt(). The broker's certificate is checked first, the connect
 * answer then leads to the owner's callbacks or the retrier, and each received message is decoded,
 * handed to the owner and acknowledged through publish, which also passes the acknowledgement to
 * the store. Events hold the listener weakly, so late ones find it gone and do nothing beyond
 * refusing trust.
 */
#include "ZelkAppCore/notifications/MQTTListener.h"

#include <limits>

#include "ZelkAppCore/api/CoreBundle.h"
#include "platform/dispatch/DispatchQueue.h"

namespace zelk::core {

using platform::MQTTConnAck;

// The fallback store is built from the member dbHelper_, as the parameter has been moved from by
// then. This relies on dbHelper_ being declared before ackStore_ in the class.
MQTTListener::MQTTListener(DBHelper::Ptr dbHelper, LoggerDescriber::Ptr logger, AckMessageStore::Ptr ackStore)
    : dbHelper_(std::move(dbHelper)),
      ackStore_(ackStore ? std::move(ackStore) : std::make_shared<AckMessageStore>(dbHelper_)),
      logger_(std::move(logger)) {
    // Keeps certificate evaluation off the main queue, where the listener's callbacks run.
    validator_.trustEvaluateQueue = platform::DispatchQueue::global();
}

MQTTListener::~MQTTListener() {
    // A dropped listener's connection must not knock off its successor, which
    // uses the same client id.
    if (mqtt_) mqtt_->disconnect();
}

MQTTListener::Ptr MQTTListener::make(const MQTTCredentials& credentials, DBHelper::Ptr dbHelper,
                                     LoggerDescriber::Ptr logger, AckMessageStore::Ptr ackStore) {
    Ptr listener(new MQTTListener(std::move(dbHelper), std::move(logger), std::move(ackStore)));
    // Must follow the construction of the shared pointer: inside the constructor weak_from_this
    // would still be empty, and every event would find no listener.
    listener->install(credentials);
    return listener;
}

void MQTTListener::install(const MQTTCredentials& credentials) {
    // The listener owns the client and the retrier, which hold these closures. A strong capture
    // would keep the listener alive for ever, and its destructor would never disconnect.
    std::weak_ptr<MQTTListener> weak = weak_from_this();
    // Checked before the cast to 16 bits, which would wrap: 70000 would silently become port 4464.
    if (credentials.port >= 0 && credentials.port <= std::numeric_limits<std::uint16_t>::max()) {
        try {
            // Not a clean session: what is published while the client is away (asleep, offline,
            // the broker restarting) waits at the broker. The client id is the user's on this
            // installation, so another user never takes this session over.
            mqtt_ = std::make_shared<platform::MQTTClient>(credentials.clientId, credentials.host,
                                                           static_cast<std::uint16_t>(credentials.port), false);
        } catch (const std::exception& error) {
            logger_->error(std::string("[MQTT] Can't make the client: ") + error.what());
        }
    } else {
        logger_->error("[MQTT] Broker port out of range: " + std::to_string(credentials.port));
    }
    if (mqtt_) {
        mqtt_->setUsername(credentials.username);
        mqtt_->setPassword(credentials.password);
        // The same limit is used in the refusal text below and in decoding, so the three must
        // change together.
        mqtt_->setMaximumPayloadSize(MQTTNotification::maxMessageBytes);
        platform::MQTTClient::Events events;
        auto logged = [weak](std::string line) {
            if (auto listener = weak.lock()) listener->logger_->info(line);
        };
        events.didConnectAck = [weak](MQTTConnAck ack) {
            auto listener = weak.lock();
            if (!listener) return;
            listener->logger_->info("[MQTT] didConnectAck: " + listener->mqtt_->description() + " " +
                                    std::string(platform::description(ack)));
            listener->handleConnectAck(ack);
        };
        events.didPublishMessage = [logged](const platform::MQTTMessage& message, std::uint16_t id) {
            logged("[MQTT] didPublishMessage, id: " + std::to_string(id) +
                   ", dup: " + (message.duplicated ? "true" : "false"));
        };
        events.didPublishAck = [logged](std::uint16_t id) {
            logged("[MQTT] didPublishAck id: " + std::to_string(id));
            logged("[MQTT] didCompletePublish");
        };
        events.didReceiveMessage = [weak](const platform::MQTTMessage& message, std::uint16_t id) {
            auto listener = weak.lock();
            if (!listener) return;
            // The client cannot see the DUP flag of what it receives: always "false".
            listener->logger_->info("[MQTT] didReceiveMessage, id: " + std::to_string(id) +
                                    ", dup: " + (message.duplicated ? "true" : "false"));
            listener->handleMessage(message);
        };
        // An oversized message reaches the owner as an error text without a notification, and no
        // delivery acknowledgement is published for it.
        events.didRefuseMessage = [weak](const std::string&, std::size_t size, std::uint16_t id) {
            auto listener = weak.lock();
            if (!listener) return;
            listener->logger_->info("[MQTT] didReceiveMessage, id: " + std::to_string(id) + ", dup: false");
            if (listener->didReceiveMessageCallback) {
                listener->didReceiveMessageCallback(
                    std::nullopt, "The message of " + std::to_string(size) + " bytes is larger than the " +
                                      std::to_string(MQTTNotification::maxMessageBytes) +
                                      " bytes a notification may have");
            }
        };
        events.didSubscribeTopics = [logged](const std::vector<std::string>& topics) {
            std::string list = "[";
            // Topics a and b are logged as ["a", "b"]; an empty list gives [].
            for (std::size_t i = 0; i < topics.size(); ++i) list += (i ? ", \"" : "\"") + topics[i] + "\"";
            logged("[MQTT] didSubscribeTopic to: " + list + "]");
        };
        events.didUnsubscribeTopic = [logged](const std::string& topic) {
            logged("[MQTT] didUnsubscribeTopic to: " + topic);
        };
        events.didDisconnect = [weak](const std::optional<platform::MQTTError>& error) {
            auto listener = weak.lock();
            if (!listener) return;
            listener->logger_->info("[MQTT] didDisconnect");
            // Nothing here reconnects after a lost connection; that is left to the owner's
            // callback.
            if (listener->didDisconnectCallback) listener->didDisconnectCallback(error);
        };
        events.didStateChange = [logged](platform::MQTTConnState state) {
            logged("[MQTT] didStateChange " + std::string(platform::description(state)));
        };
        events.didReceiveTrust = [weak](std::shared_ptr<platform::ServerTrust> trust,
                                        platform::MQTTClient::TrustDecision decide) {
            auto listener = weak.lock();
            if (!listener) {
                // The decision has to be answered even without a listener, and the answer is then
                // a refusal.
                decide(false);
                return;
            }
            listener->validateServerTrust(std::move(trust), std::move(decide));
        };
        mqtt_->setEvents(std::move(events));
    }
    // Made even when there is no client, so handleConnectAck can use the retrier without a null
    // check. The user is looked up when the retry fires, not when it is scheduled, so a retry that
    // comes due after the user has gone does not connect.
    retrier_ = Retrier::make(std::make_shared<RetryPolicy>(), [weak] {
        auto listener = weak.lock();
        if (listener && listener->mqtt_ && listener->dbHelper_->getUser()) listener->mqtt_->connect();
    });
}

void MQTTListener::subscribe(const std::vector<std::string>& topics) {
    // Without a client the request is dropped, not remembered for later.
    if (!mqtt_) return;
    std::vector<std::pair<std::string, platform::MQTTQoS>> pairs;
    for (const auto& topic : topics) pairs.emplace_back(topic, platform::MQTTQoS::qos1);
    mqtt_->subscribe(pairs);
}

void MQTTListener::publish(const AckMessage& ackMessage) {
    Data payload;
    // An acknowledgement that cannot be encoded is neither published nor stored.
    try {
        payload = ackMessage.payloadData();
    } catch (const std::exception& error) {
        logger_->error(std::string("[MQTT] ACK Can't encode payload error: ") + error.what());
        return;
    }
    // Having no client only skips the publishing; the acknowledgement is still stored.
    if (mqtt_) {
        mqtt_->publish(std::string(rawValue(ackMessage.topic)), std::string(payload.begin(), payload.end()),
                       platform::MQTTQoS::qos1, false, false);
    }
    ackStore_->add(ackMessage);
}

void MQTTListener::handleConnectAck(MQTTConnAck ack) {
    switch (ack) {
        case MQTTConnAck::accept:
            // A later run of refusals starts counting from zero again, not from where the last one
            // stopped.
            retrier_->setAttempt(0);
            if (didConnectCallback) didConnectCallback();
            break;
        case MQTTConnAck::identifierRejected:
        case MQTTConnAck::badUsernameOrPassword:
        case MQTTConnAck::notAuthorized:
            // These refusals concern the login itself. The retrier would present the same
            // credentials again, so the owner is asked to act instead.
            if (reconnectCallback) reconnectCallback();
            break;
        case MQTTConnAck::serverUnavailable: retrier_->retry(); break;
        case MQTTConnAck::unacceptableProtocolVersion:
        case MQTTConnAck::reserved:
            // Logged only: neither a retry nor a callback follows, so the owner is not told
            // through this path.
            logger_->error("[MQTT] connect ack error: " + std::string(platform::description(ack)));
            break;
    }
}

void MQTTListener::validateServerTrust(std::shared_ptr<platform::ServerTrust> trust,
                                       std::function<void(bool)> completion) {
    const auto path = bundle()->path(certificateName, "crt");
    if (!path) {
        logger_->info("[MQTT] failed to get certificate's path");
        // The completion is answered on this path too, otherwise the connection would be left
        // waiting for a decision. On the other path the validator takes it over.
        completion(false);
        return;
    }
    logger_->info("[MQTT] Validating NC server's certificate");
    validator_.validate(*path, std::move(trust), std::move(completion));
}

void MQTTListener::handleMessage(const platform::MQTTMessage& message) {
    // Opened before decoding, so the store is already open when the owner's callback and publish
    // write to it.
    if (!store_) store_ = dbHelper_->realmHelper()->realm();
    std::optional<MQTTNotification> notification;
    try {
        notification =
            JSONCodable::decodeString<MQTTNotification>(message.string(), true, MQTTNotification::maxMessageBytes);
    } catch (const std::exception& error) {
        // An unreadable message has no identifier to acknowledge, so the owner gets the error text
        // and nothing is published.
        if (didReceiveMessageCallback) didReceiveMessageCallback(std::nullopt, std::string(error.what()));
        return;
    }
    // The application stores the notification, at once or once its images are in; the
    // acknowledgement is stored beside it then.
    if (didReceiveMessageCallback) didReceiveMessageCallback(notification, std::nullopt);
    // Comes after the callback: if the owner stored the notification there, the acknowledgement is
    // written at once, otherwise it waits. With no track type, message "m1" gets the key
    // "delivered:m1".
    publish(AckMessage{.topic = AckMessage::Topic::delivered,
                       .payload = {.messageID = notification->message().data.metadata.messageID, .trackType = {}}});
}

}  // namespace zelk::core
