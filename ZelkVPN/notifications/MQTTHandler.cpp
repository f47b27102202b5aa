/*
 * Keeps the MQTT service subscribed to the topics the application listens to, and passes messages,
 * acknowledgements and connection changes between the two. make() builds a handler and starts it.
 * Each connect reads the topic categories on a background queue and hands them to setCategories on
 * the main queue. Wanted listening types and known categories are kept apart, so startListening
 * may come before or after the categories. A separate observer turns the workspace's sleep and
 * wake notifications into callbacks and is given to the service.
 */
#include "ZelkVPN/notifications/MQTTHandler.h"

#include "ZelkAppCore/api/Digest.h"
#include "ZelkAppCore/connection/UUID.h"
#include "ZelkVPN/base/DefaultsKeys.h"
#include "ZelkVPN/base/RemoteConfigHelper.h"
#include "platform/bundle/Bundle.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/workspace/LogindWorkspace.h"

namespace zelk::app {

namespace {

constexpr const char* appHashKey = "mqttAppHash";
constexpr const char* sideloadTopic = "sideload";

}  // namespace

std::string rawValue(MQTT::Category::ActionType type) {
    switch (type) {
        case MQTT::Category::ActionType::afterLogin: return "afterLogin";
        case MQTT::Category::ActionType::general: return "general";
        case MQTT::Category::ActionType::unknown: break;
    }
    return "unknown";
}

MQTT::Category::ActionType mqttActionType(const std::string& raw) {
    if (raw == "afterLogin") return MQTT::Category::ActionType::afterLogin;
    if (raw == "general") return MQTT::Category::ActionType::general;
    // An unfamiliar text gives unknown instead of a failure, so a category of a new type does not
    // spoil the rest of the list.
    return MQTT::Category::ActionType::unknown;
}

MQTT::Category::Topic MQTT::Category::Topic::decode(const core::Decoder& decoder) {
    return {decoder.decode<std::string>("title")};
}

MQTT::Category MQTT::Category::decode(const core::Decoder& decoder) {
    Category category;
    category.actionType = mqttActionType(decoder.decode<std::string>("actionType"));
    // Entries may be empty, so code that walks the topics tests each one first.
    category.topics = decoder.decode<std::vector<std::optional<Topic>>>("topics");
    return category;
}

MQTT MQTT::decode(const core::Decoder& decoder) {
    return {decoder.decode<std::vector<std::optional<Category>>>("categories")};
}

void MQTTWakeObserver::startObserving() {
    if (!workspace_) return;
    // The closures given to the notification center hold the observer weakly. A shared_ptr must
    // already own the object, or the weak pointer is empty and nothing is passed on.
    std::weak_ptr<MQTTWakeObserver> weak = weak_from_this();
    const auto& center = workspace_->notificationCenter();
    wakeObservation_ =
        center->addObserver(platform::NSWorkspaceDidWakeNotification, nullptr, [weak](const platform::Notification&) {
            if (auto self = weak.lock()) self->didWakeNotification();
        });
    sleepObservation_ =
        center->addObserver(platform::NSWorkspaceWillSleepNotification, nullptr, [weak](const platform::Notification&) {
            if (auto self = weak.lock()) self->willSleepNotification();
        });
}

void MQTTWakeObserver::didWakeNotification() {
    logger_->info("[MQTT] didWakeNotification");
    if (didWake_) didWake_();
}

void MQTTWakeObserver::willSleepNotification() {
    logger_->info("[MQTT] willSleepNotification");
    if (willSleep_) willSleep_();
}

MQTTHandler::MQTTHandler(Dependencies dependencies) : dependencies_(std::move(dependencies)) {}

MQTTHandler::Ptr MQTTHandler::make(Dependencies dependencies) {
    auto handler = std::make_shared<MQTTHandler>(std::move(dependencies));
    handler->start();
    return handler;
}

// A second call returns at once, since mqttService_ is set by then. The constructor cannot do this
// work, because weak_from_this() gives an empty pointer until a shared_ptr owns the handler.
void MQTTHandler::start() {
    if (mqttService_) return;
    if (!dependencies_.workspace) dependencies_.workspace = platform::LogindWorkspace::make();
    const auto& d = dependencies_;
    wakeObserver_ = std::make_shared<MQTTWakeObserver>(d.workspace, d.logger);
    wakeObserver_->startObserving();
    std::weak_ptr<MQTTHandler> weak = weak_from_this();
    mqttService_ = core::MQTTFactory::createService(d.api, d.dbHelper, d.appStateManager,
                                                    core::MQTTPlatformDetails{.platformId = 100},
                                                    d.reachabilityNotifying, wakeObserver_, d.logger, [weak] {
                                                        auto self = weak.lock();
                                                        return self ? self->appHash() : std::string();
                                                    });
    // The channel's connect observer starts the notifier (and logs a failure) itself.
    mqttService_->didReceiveMessage = [weak](const std::optional<core::MQTTNotification>& notification,
                                             const std::optional<std::string>& error) {
        if (auto self = weak.lock()) self->didReceiveMessage(notification, error);
    };
    mqttService_->didConnect = [weak] {
        if (auto self = weak.lock()) self->didConnect();
    };
    mqttService_->didDisconnect = [weak](const std::optional<platform::MQTTError>& error) {
        if (auto self = weak.lock()) self->didDisconnect(error);
    };
    // Started last, once the three callbacks are in place, so that no early message or connect
    // goes unheard.
    mqttService_->start();
}

std::string MQTTHandler::appHash() const {
    const auto user = dependencies_.dbHelper->getUser();
    const std::string userID = user ? std::to_string(user->id) : std::string();
    const auto defaults = DefaultsKeys::userDefaults();
    std::string uuid;
    // The UUID is made once and stored, so the hash stays the same between runs for the same user.
    // An empty stored value counts as missing and is replaced.
    if (auto stored = defaults->value<std::string>(appHashKey); stored && !stored->empty()) {
        uuid = *stored;
    } else {
        uuid = core::UUID().uuidString();
        defaults->set(uuid, appHashKey);
    }
    return core::hmac(uuid, userID);
}

void MQTTHandler::stopListening(ListeningType type) {
    // Forgotten first, even with no category or service to act on, so that a later setCategories
    // does not subscribe this type again.
    listeningTypes_.erase(type);
    const auto category = std::find_if(categories_.begin(), categories_.end(),
                                       [type](const MQTT::Category& c) { return c.actionType == type; });
    if (category == categories_.end() || !mqttService_) return;
    for (const auto& topic : category->topics) {
        if (topic) mqttService_->unsubscribe(topic->title);
    }
}

void MQTTHandler::startListening(ListeningType type) {
    // Recorded before the checks, so a call made too early still counts: with no categories yet it
    // only logs, and setCategories subscribes the type once they arrive.
    listeningTypes_.insert(type);
    const auto& logger = dependencies_.logger;
    if (categories_.empty()) {
        logger->info("[MQTT] Categories not yet fetched.");
        return;
    }
    const auto category = std::find_if(categories_.begin(), categories_.end(),
                                       [type](const MQTT::Category& c) { return c.actionType == type; });
    if (category == categories_.end()) {
        logger->error("[MQTT] No category matching type: " + rawValue(type));
        return;
    }
    // A category with the topics a, an empty entry and b gives the list a, b, the version text and
    // then the sideload topic. A version set in the dependencies wins over the bundle's, and with
    // neither that entry is left out.
    std::vector<std::string> topics;
    for (const auto& topic : category->topics) {
        if (topic) topics.push_back(topic->title);
    }
    std::optional<std::string> version = dependencies_.version;
    if (!version) {
        if (const auto bundle = platform::Bundle::main()) version = bundle->shortVersion();
    }
    if (version) topics.push_back(*version);
    topics.emplace_back(sideloadTopic);
    if (mqttService_) mqttService_->subscribe(topics);
}

// Swaps in a new list and moves the subscriptions over to it. For a listened type with old topics
// a and b and new topics b and c, kept holds b, a is unsubscribed, and startListening then
// subscribes b and c. An empty new list keeps nothing, so the old topics of the listened types are
// unsubscribed.
void MQTTHandler::setCategories(std::vector<MQTT::Category> categories) {
    const auto previous = std::exchange(categories_, std::move(categories));
    // A copy, because startListening inserts into listeningTypes_ while the last loop runs.
    const auto types = listeningTypes_;
    const auto firstOfType = [](const std::vector<MQTT::Category>& list, ListeningType type) {
        return std::find_if(list.begin(), list.end(), [type](const MQTT::Category& c) { return c.actionType == type; });
    };
    // A topic that stays is subscribed again below, never dropped in between: a message
    // published in that gap would be lost.
    std::set<std::string> kept;
    // Gathered over all listened types before anything is dropped, so a topic that moved from one
    // of them to another is kept too.
    for (const auto type : types) {
        const auto current = firstOfType(categories_, type);
        if (current == categories_.end()) continue;
        for (const auto& topic : current->topics) {
            if (topic) kept.insert(topic->title);
        }
    }
    for (const auto type : types) {
        const auto old = firstOfType(previous, type);
        if (old == previous.end()) continue;
        for (const auto& topic : old->topics) {
            if (topic && !kept.count(topic->title) && mqttService_) mqttService_->unsubscribe(topic->title);
        }
    }
    for (const auto type : types) startListening(type);
}

void MQTTHandler::acknowledgeDelivery(const std::optional<core::MQTTNotification>& notification) {
    acknowledge(notification, core::AckMessage::Payload::TrackType::processed, core::AckMessage::Topic::delivered);
}

void MQTTHandler::acknowledge(const std::optional<core::MQTTNotification>& notification,
                              core::AckMessage::Payload::TrackType trackType, core::AckMessage::Topic topic) {
    // Nothing is sent for a missing notification, for one marked local, or before start() has made
    // the service.
    if (!notification || notification->isLocal || !mqttService_) return;
    mqttService_->publish(core::AckMessage{
        .topic = topic,
        .payload = {.messageID = notification->message().data.metadata.messageID, .trackType = trackType}});
}

void MQTTHandler::republishAcks(const std::vector<core::AckMessage>& acks) {
    for (const auto& ack : acks) {
        // Delivery receipts are passed over: only entries with the ack topic go out again.
        if (ack.topic != core::AckMessage::Topic::ack) continue;
        dependencies_.logger->info(
            "[MQTT] Republishing ack with type: " +
            (ack.payload.trackType ? std::string(core::rawValue(*ack.payload.trackType)) : std::string("nil")));
        if (mqttService_) mqttService_->publish(ack);
    }
}

void MQTTHandler::notificationStored(const std::string& messageID) {
    if (mqttService_) mqttService_->notificationStored(messageID);
}

void MQTTHandler::notificationDropped(const std::string& messageID) {
    if (mqttService_) mqttService_->notificationDropped(messageID);
}

void MQTTHandler::didReceiveMessage(const std::optional<core::MQTTNotification>& notification,
                                    const std::optional<std::string>& error) {
    // A notification that comes with an error counts as failed: the error is logged and the
    // notification is not passed on. With neither, the log says "nil".
    if (notification && !error) {
        if (didReceiveNotification) didReceiveNotification(*notification);
        return;
    }
    dependencies_.logger->error("[MQTT] App notification error: " + error.value_or("nil"));
}

namespace {

/// "mqtt_topics" decoded; none (logged) when it does not decode.
std::optional<MQTT> readTopics(const std::function<std::optional<std::string>()>& topicsText,
                               const core::LoggerDescriber::Ptr& logger) {
    if (!topicsText) {
        return RemoteConfigHelper::make(nullptr, logger)->get<MQTT>(RemoteConfigHelper::RemoteParam::mqttTopics);
    }
    // topicsText() is called inside the try, so a std::exception it throws ends the same way as
    // text that does not decode: logged, with no value.
    try {
        return core::JSONCodable::decodeString<MQTT>(topicsText(), false, RemoteConfigClient::maxConfigurationBytes);
    } catch (const std::exception& error) {
        logger->error("Remote config error: " + std::string(error.what()) +
                      ", decoding: " + RemoteConfigHelper::caseName(RemoteConfigHelper::RemoteParam::mqttTopics));
        return std::nullopt;
    }
}

}  // namespace

// Runs at each connect, so a reconnect reads the topics again and, through setCategories,
// subscribes them again. The text source and the logger are copied into the closure, so the
// reading needs nothing from the handler.
void MQTTHandler::didConnect() {
    dependencies_.logger->info("[MQTT] didConnect");
    std::weak_ptr<MQTTHandler> weak = weak_from_this();
    // The reading holds no handler: the last holder must not let go of it on this queue.
    platform::DispatchQueue::global()->async(
        [weak, topicsText = dependencies_.topicsText, logger = dependencies_.logger] {
            if (weak.expired()) return;
            logger->info("[MQTT] Fetching remote");
            auto value = readTopics(topicsText, logger);
            platform::DispatchQueue::main()->async([weak, value = std::move(value)] {
                // Locked only here on the main queue, where setCategories then changes categories_
                // and the subscriptions.
                auto handler = weak.lock();
                if (!handler) return;
                std::vector<MQTT::Category> categories;
                if (value) {
                    for (const auto& category : value->categories) {
                        if (category) categories.push_back(*category);
                    }
                }
                handler->setCategories(std::move(categories));
            });
        });
}

// Only logs: categories_ and listeningTypes_ stay as they are, ready for the next didConnect.
void MQTTHandler::didDisconnect(const std::optional<platform::MQTTError>& error) {
    dependencies_.logger->info("[MQTT] didDisconnect with error: " + (error ? error->message : std::string("nil")));
}

}  // namespace zelk::app
