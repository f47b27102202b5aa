/*
 * Keeps one user's MQTT connection up: it reuses or requests credentials, builds a listener for
 * them, and tries again through a retrier when the link fails or the broker refuses. A check leads
 * to stored or fresh credentials, then to performConnection, and the listener's callbacks report
 * back into the same state. isConnecting_ stops a second attempt from starting beside a running
 * one, so a path that ends an attempt clears it before asking for a retry. createService wires up
 * the retrier and the observer, and start() has to follow to switch the observation on.
 */
#include "ZelkAppCore/notifications/MQTTService.h"

#include "ZelkAppCore/api/CoreLogger.h"
#include "platform/dispatch/DispatchQueue.h"

namespace zelk::core {

// A null logger falls back to the core logger. ackStore_ is built from the member dbHelper_, since
// the parameter has already been moved from, so dbHelper_ must be declared before ackStore_.
MQTTService::MQTTService(MQTTFlowPresenting::Ptr flow, DBHelper::Ptr dbHelper, MQTTPlatformDetails platformDetails,
                         LoggerDescriber::Ptr logger)
    : flow_(std::move(flow)),
      dbHelper_(std::move(dbHelper)),
      platformDetails_(std::move(platformDetails)),
      logger_(logger ? std::move(logger) : asLoggerDescriber(coreLogger())),
      ackStore_(std::make_shared<AckMessageStore>(dbHelper_)) {}

// By now the weak pointers held by the connection callbacks no longer lock, so this disconnect
// does not start a retry.
MQTTService::~MQTTService() {
    if (listener_ && listener_->mqtt()) listener_->mqtt()->disconnect();
}

// The returned function only queues the work; whether the service still exists is tested when the
// main queue runs it. weak_from_this works only once a shared_ptr owns the service, so this must
// not be called from the constructor.
std::function<void()> MQTTService::onMain(std::function<void(MQTTService&)> work) {
    std::weak_ptr<MQTTService> weak = weak_from_this();
    return [weak, work = std::move(work)] {
        platform::DispatchQueue::main()->async([weak, work] {
            if (auto service = weak.lock()) work(*service);
        });
    };
}

void MQTTService::start() {
    if (!connectObserver_) return;
    connectObserver_->observeNetworkChanges();
    if (auto manager = connectObserver_->appStateManager().lock()) manager->registerAppStateDelegate(connectObserver_);
}

void MQTTService::subscribe(const std::vector<std::string>& topics) {
    if (listener_) listener_->subscribe(topics);
}

void MQTTService::unsubscribe(const std::string& topic) {
    if (listener_ && listener_->mqtt()) listener_->mqtt()->unsubscribe(topic);
}

void MQTTService::publish(const AckMessage& ackMessage) {
    if (listener_) listener_->publish(ackMessage);
}

void MQTTService::notificationStored(const std::string& messageID) { ackStore_->notificationStored(messageID); }

void MQTTService::notificationDropped(const std::string& messageID) { ackStore_->notificationDropped(messageID); }

void MQTTService::checkCredentialsAndConnect() {
    if (isConnecting_) return;
    if (listener_ && listener_->mqtt() && listener_->mqtt()->connState() == platform::MQTTConnState::connected) return;
    isConnecting_ = true;
    logger_->info("[MQTT] Trying to connect...");
    const auto stored = dbHelper_->mqttCredentials();
    // The client id names the broker's session of one user on this installation: credentials
    // opted in for another user would hand this one that user's waiting messages.
    const bool sameUser = stored && (!appHashClosure_ || stored->clientId == appHashClosure_());
    if (stored && !sameUser) logger_->info("[MQTT] Stored credentials are another user's.");
    // sameUser is true only with stored credentials, so the order of the tests guards the
    // dereference. An age equal to the validity period already counts as expired.
    if (sameUser && stored->ageInSeconds() < credentialsValidityPeriod) {
        logger_->info("[MQTT] Current credentials still valid.");
        performConnection(*stored);
        return;
    }
    // Capturing this is enough because requestCredentials calls the completion only while it holds
    // a strong reference.
    requestCredentials([this](const MQTTCredentials& credentials) { performConnection(credentials); });
}

void MQTTService::requestCredentials(std::function<void(const MQTTCredentials&)> completion) {
    logger_->info("[MQTT] Requesting new credentials.");
    std::weak_ptr<MQTTService> weak = weak_from_this();
    const bool afterRefusal = refusedSinceAccepted_;
    flow_->setOptInCompletion(
        [weak, afterRefusal, completion = std::move(completion)](std::optional<MQTTCredentials> credentials) {
            auto service = weak.lock();
            if (!service) return;
            if (!credentials) {
                service->isConnecting_ = false;
                service->logger_->error("[MQTT] Can't get listener DTO. Retrying");
                service->retrier_->retry();
                return;
            }
            service->dbHelper_->setMqttCredentials(credentials);
            // Credentials fetched while the broker refuses us prove nothing yet:
            // resetting here would let a refusing broker drive an undelayed loop.
            if (!afterRefusal) service->retrier_->setAttempt(0);
            // Set before completion, which builds the listener whose refusal handleRefusal judges
            // by this flag.
            service->listenerAfterRefusal_ = afterRefusal;
            completion(*credentials);
        });
    flow_->callOptInRequest(platformDetails_);
}

void MQTTService::performConnection(const MQTTCredentials& credentials) {
    logger_->info("[MQTT] Performing connection...");
    createListener(credentials);
    // When connect() succeeds isConnecting_ stays set, and the listener's callbacks clear it
    // later.
    if (!listener_->mqtt() || !listener_->mqtt()->connect()) {
        logger_->error("[MQTT] Connection was unsuccessful. Retrying");
        isConnecting_ = false;
        retrier_->retry();
    }
}

void MQTTService::createListener(const MQTTCredentials& credentials) {
    // The listener being replaced disconnects as it goes, and no callback of it
    // reaches the service any more.
    listener_ = MQTTListener::make(credentials, dbHelper_, logger_, ackStore_);
    std::weak_ptr<MQTTService> weak = weak_from_this();
    std::weak_ptr<MQTTListener> weakListener = listener_;
    // Gives the service only while this listener is the one in use. Weak pointers are captured
    // because the listener holds these callbacks: a strong one to itself would keep it alive for
    // good.
    auto current = [weak, weakListener]() -> std::shared_ptr<MQTTService> {
        auto service = weak.lock();
        if (!service || service->listener_ != weakListener.lock()) return nullptr;
        return service;
    };
    // Shared by the disconnect and refusal callbacks of this listener and made new for the next,
    // so one refusal does not silence the disconnects of a later listener.
    auto refused = std::make_shared<bool>(false);
    listener_->didConnectCallback = [current] {
        auto service = current();
        if (!service) return;
        if (service->didConnect) service->didConnect();
        service->isConnecting_ = false;
        if (service->refusedSinceAccepted_) {
            service->refusedSinceAccepted_ = false;
            service->retrier_->setAttempt(0);
        }
    };
    // Copied now, so a handler assigned later reaches only the next listener; didConnect and
    // didDisconnect are looked up when they are called.
    listener_->didReceiveMessageCallback = didReceiveMessage;
    listener_->didDisconnectCallback = [current, refused](const std::optional<platform::MQTTError>& error) {
        auto service = current();
        if (!service) return;
        if (service->didDisconnect) service->didDisconnect(error);
        // After a refusal the refusal's own path decides what comes next.
        if (*refused) return;
        service->isConnecting_ = false;
        if (service->hasStoredUser()) {
            service->logger_->info("[MQTT] Disconnected from NC server. Retrying connection");
            service->retrier_->retry();
        } else {
            service->logger_->info("[MQTT] Disconnected from NC server. User not found. Not retrying");
        }
    };
    // The mark is set before handleRefusal so that a disconnect following the refusal is reported
    // but does not schedule a second retry.
    listener_->reconnectCallback = [current, refused] {
        auto service = current();
        if (!service) return;
        *refused = true;
        service->handleRefusal();
    };
}

// Allows one immediate new login, then slows down. The first refusal finds listenerAfterRefusal_
// false and requests credentials at once; with refusedSinceAccepted_ set, the answer marks the
// next listener as coming after a refusal. If that one is refused too, the retrier decides when to
// go on.
void MQTTService::handleRefusal() {
    logger_->info("[MQTT] reconnectCallback");
    const bool alreadyRefusedOnce = listenerAfterRefusal_;
    refusedSinceAccepted_ = true;
    // Refused credentials are of no further use; the next attempt fetches new ones.
    dbHelper_->setMqttCredentials(std::nullopt);
    if (alreadyRefusedOnce) {
        isConnecting_ = false;
        retrier_->retry();
        return;
    }
    isConnecting_ = true;
    requestCredentials([this](const MQTTCredentials& credentials) { performConnection(credentials); });
}

bool MQTTService::hasStoredUser() const { return dbHelper_->getUser().has_value(); }

MQTTService::Ptr MQTTFactory::createService(API::Ptr api, DBHelper::Ptr dbHelper,
                                            std::weak_ptr<AppStateManagerPresentable> appStateManager,
                                            MQTTPlatformDetails platformDetails,
                                            ReachabilityNotifying::Ptr reachabilityNotifying,
                                            WakeNotifying::Ptr wakeNotifying, LoggerDescriber::Ptr logger,
                                            std::function<std::string()> appHashClosure) {
    auto flow = std::make_shared<MQTTFlow>(std::move(api), appHashClosure);
    auto service =
        std::make_shared<MQTTService>(flow, std::move(dbHelper), std::move(platformDetails), std::move(logger));
    service->appHashClosure_ = std::move(appHashClosure);
    std::weak_ptr<MQTTService> weak = service;
    // The service holds the retrier, so a strong capture would form a cycle and neither would be
    // freed.
    service->retrier_ = Retrier::make(std::make_shared<RetryPolicy>(), [weak] {
        auto strong = weak.lock();
        if (!strong) return;
        // Scheduled before a sign-out, a retry would log the next user in with the old one's broker login.
        if (!strong->hasStoredUser()) {
            strong->logger_->info("[MQTT] Retry skipped: user not found");
            return;
        }
        strong->checkCredentialsAndConnect();
    });
    service->connectObserver_ = MQTTConnectObserver::make(std::move(appStateManager), std::move(reachabilityNotifying),
                                                          std::move(wakeNotifying), service->onMain([](MQTTService& s) {
                                                              if (s.hasStoredUser()) s.checkCredentialsAndConnect();
                                                          }),
                                                          service->onMain([](MQTTService& s) {
                                                              // Cleared so that the next check can connect, even
                                                              // if an attempt was under way.
                                                              s.isConnecting_ = false;
                                                              if (s.listener_ && s.listener_->mqtt())
                                                                  s.listener_->mqtt()->disconnect();
                                                          }),
                                                          service->onMain([](MQTTService& s) {
                                                              s.isConnecting_ = false;
                                                              if (s.listener_ && s.listener_->mqtt())
                                                                  s.listener_->mqtt()->disconnect();
                                                              // Unlike the callback before it, this one also
                                                              // forgets the credentials, so the next check has to
                                                              // request new ones.
                                                              s.dbHelper_->setMqttCredentials(std::nullopt);
                                                          }));
    return service;
}

}  // namespace zelk::core
