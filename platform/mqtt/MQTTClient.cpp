/*
 * Runs an MQTT 3.1.1 client over TLS on top of libmosquitto. connect() starts a thread that drives
 * the network loop in State::run(); the library's callbacks arrive there and are posted as events
 * to the main queue. The trust question is different: its handler is called directly on the
 * connection thread, which waits for the answer. Other threads steer the connection through atomic
 * flags, while one mutex guards the handlers, the credentials and the requests awaiting an
 * acknowledgement. The client and its running thread share the State, so a connection can still
 * close after the client is destroyed.
 */
#include "platform/mqtt/MQTTClient.h"

#include <mosquitto.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include "platform/dispatch/DispatchQueue.h"

namespace zelk::platform {

namespace {

using Clock = std::chrono::steady_clock;
// No answer within this time counts as a refusal.
constexpr auto trustDecisionTimeout = std::chrono::seconds(60);
// How long the loop may go on after the disconnect request, so that outgoing data can leave
// without a silent server holding the thread.
constexpr auto disconnectFlushTimeout = std::chrono::seconds(2);
// Also the step in which a waiting trust decision looks at the stop flags, so it bounds how late a
// disconnect request is noticed in either wait.
constexpr int loopTimeoutMilliseconds = 100;

bool isValidUTF8(const std::string& text) {
    try {
        // The JSON writer refuses text that is not UTF-8 (overlong forms and surrogates included).
        (void)nlohmann::json(text).dump();
        return true;
    } catch (const nlohmann::json::exception&) {
        return false;
    }
}

// The library must be initialised before its other functions are used. Clients constructed at the
// same time wait here until the one call has finished.
void initializeLibrary() {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

}  // namespace

std::string_view description(MQTTConnState state) {
    switch (state) {
        case MQTTConnState::disconnected: return "disconnected";
        case MQTTConnState::connecting: return "connecting";
        case MQTTConnState::connected: return "connected";
    }
    return "disconnected";
}

MQTTConnAck connAck(int code) {
    // Codes 0 to 6 are cast directly, so the enumerators must keep the numeric values of the
    // protocol. Codes such as -1 or 7 become reserved.
    if (code < 0 || code > 6) return MQTTConnAck::reserved;
    return static_cast<MQTTConnAck>(code);
}

std::string_view description(MQTTConnAck ack) {
    switch (ack) {
        case MQTTConnAck::accept: return "accept";
        case MQTTConnAck::unacceptableProtocolVersion: return "unacceptableProtocolVersion";
        case MQTTConnAck::identifierRejected: return "identifierRejected";
        case MQTTConnAck::serverUnavailable: return "serverUnavailable";
        case MQTTConnAck::badUsernameOrPassword: return "badUsernameOrPassword";
        case MQTTConnAck::notAuthorized: return "notAuthorized";
        case MQTTConnAck::reserved: return "reserved";
    }
    return "reserved";
}

// An empty payload gives an empty string; none means that the bytes are not valid UTF-8.
std::optional<std::string> MQTTMessage::string() const {
    std::string text(payload.begin(), payload.end());
    if (!isValidUTF8(text)) return std::nullopt;
    return text;
}

// Client id, host and port are set before a thread exists and only read afterwards, so they need
// no lock. The thread handle is used only by the client's own connect() and destructor.
struct MQTTClient::State : std::enable_shared_from_this<MQTTClient::State> {
    std::string clientID;
    std::string host;
    std::uint16_t port = 0;
    std::string username;
    std::string password;
    mosquitto* mosq = nullptr;

    std::mutex mutex;
    std::condition_variable changed;
    Events events;
    // Keyed by the message id that libmosquitto gave the request. The acknowledgement carries only
    // that id, so the topics are kept here for the event.
    std::map<int, std::vector<std::string>> pendingSubscriptions;
    std::map<int, std::string> pendingUnsubscriptions;
    std::thread thread;

    std::atomic<std::size_t> maxPayloadBytes{std::numeric_limits<std::size_t>::max()};
    std::atomic<MQTTConnState> connState{MQTTConnState::disconnected};
    // True from an accepted connect() until run() is nearly over; it keeps a second connection
    // thread from starting.
    std::atomic<bool> running{false};
    std::atomic<bool> stopRequested{false};
    /// The owner is gone: no more events.
    std::atomic<bool> detached{false};

    ~State() {
        if (mosq) mosquitto_destroy(mosq);
    }

    /// Runs the handler picked by `select` on the main queue, unless the owner is gone by then.
    template <class Select, class... Args>
    void post(Select select, Args... args) {
        // A queued event holds the state weakly, so it does not keep a released connection alive.
        std::weak_ptr<State> weak = shared_from_this();
        DispatchQueue::main()->async([weak, select, ... args = std::move(args)] {
            auto state = weak.lock();
            if (!state || state->detached.load()) return;
            Events current;
            {
                std::lock_guard lock(state->mutex);
                // The handlers are copied and then called without the lock, so a handler may call
                // back into the client, for example setEvents() or subscribe(). They are read when
                // the event runs, so handlers replaced in the meantime already apply.
                current = state->events;
            }
            if (auto& handler = select(current)) handler(args...);
        });
    }

    void setConnState(MQTTConnState value) {
        // The exchange reports a state only when it differs from the last one, so setting
        // disconnected twice makes one event.
        if (connState.exchange(value) == value) return;
        post(
            [](Events & e) -> auto& { return e.didStateChange; }, value);
    }

    // Called during the TLS handshake, so the network loop stands still until this returns. No
    // handler, a stop request, a destroyed client or a timeout all refuse the server.
    bool decideTrust(const std::shared_ptr<ServerTrust>& trust) {
        std::function<void(std::shared_ptr<ServerTrust>, TrustDecision)> handler;
        {
            std::lock_guard lock(mutex);
            handler = events.didReceiveTrust;
        }
        if (!handler || detached.load() || stopRequested.load()) return false;
        struct Decision {
            std::mutex mutex;
            std::condition_variable decided;
            std::optional<bool> accepted;
        };
        // Shared with the answer function, which the handler may keep and call after this method
        // has given up waiting.
        auto decision = std::make_shared<Decision>();
        // No lock is held during this call, so the handler may answer before it returns; the wait
        // below then ends at once.
        handler(trust, [decision](bool accepted) {
            std::lock_guard lock(decision->mutex);
            // The first answer counts and later ones are ignored.
            if (decision->accepted) return;
            decision->accepted = accepted;
            decision->decided.notify_all();
        });
        const auto deadline = Clock::now() + trustDecisionTimeout;
        std::unique_lock lock(decision->mutex);
        // Waits in short steps because disconnect() and the destructor only set flags and do not
        // signal this condition.
        while (!decision->accepted && Clock::now() < deadline) {
            if (stopRequested.load() || detached.load()) return false;
            decision->decided.wait_for(lock, std::chrono::milliseconds(loopTimeoutMilliseconds));
        }
        return decision->accepted.value_or(false);
    }

    void run() {
        // Blocks while the connection is opened. A failure skips the loop and goes straight to the
        // reporting below.
        int rc = mosquitto_connect(mosq, host.c_str(), port, keepAlive);
        bool disconnectSent = false;
        Clock::time_point flushDeadline{};
        while (rc == MOSQ_ERR_SUCCESS) {
            // The request is turned into a DISCONNECT here, on the connection thread, and only
            // once. The loop keeps running so that the packet is sent, and ends when the library
            // reports the closed connection or the two seconds are over.
            if (stopRequested.load() && !disconnectSent) {
                mosquitto_disconnect(mosq);
                disconnectSent = true;
                flushDeadline = Clock::now() + disconnectFlushTimeout;
            }
            rc = mosquitto_loop(mosq, loopTimeoutMilliseconds, 1);
            if (disconnectSent && Clock::now() > flushDeadline) break;
        }
        if (!disconnectSent && rc != MOSQ_ERR_SUCCESS) {
            // Drops the socket of a connection that failed half-way.
            mosquitto_disconnect(mosq);
        }
        std::optional<MQTTError> error;
        // An ending that was asked for is reported without an error, whatever code the loop
        // returned.
        if (!stopRequested.load() && rc != MOSQ_ERR_SUCCESS) {
            // The library's text for MOSQ_ERR_ERRNO comes from errno, which the disconnect call
            // above may have changed, so a fixed text is used.
            error = MQTTError{rc, rc == MOSQ_ERR_ERRNO ? std::string("The connection failed or was closed.")
                                                       : std::string(mosquitto_strerror(rc))};
        }
        setConnState(MQTTConnState::disconnected);
        // Cleared before the event, so that whoever hears of the disconnect can connect again
        // (connect() waits for this thread to end).
        running.store(false);
        post(
            [](Events & e) -> auto& { return e.didDisconnect; }, error);
    }

    static State* of(void* object) { return static_cast<State*>(object); }

    static void onConnect(mosquitto*, void* object, int code) {
        auto* state = of(object);
        // The state is posted before the acknowledgement, so on the main queue the handlers hear
        // of connected first. A refusal code posts only the acknowledgement and leaves the state
        // at connecting until the loop ends.
        if (code == 0) state->setConnState(MQTTConnState::connected);
        state->post(
            [](Events & e) -> auto& { return e.didConnectAck; }, connAck(code));
    }

    // MQTT packet ids have 16 bits, so the cast loses nothing, and the value matches the id that
    // publish() returned.
    static void onPublish(mosquitto*, void* object, int mid) {
        of(object)->post(
            [](Events & e) -> auto& { return e.didPublishAck; }, static_cast<std::uint16_t>(mid));
    }

    // The library frees the message after this callback, so topic and payload are copied before
    // they are posted. With a limit of 1024, a payload of 1024 bytes is delivered and one of 1025
    // is refused with its topic, size and id only.
    static void onMessage(mosquitto*, void* object, const mosquitto_message* message) {
        auto* state = of(object);
        const auto id = static_cast<std::uint16_t>(message->mid);
        const std::string topic = message->topic ? message->topic : "";
        const auto size = static_cast<std::size_t>(std::max(message->payloadlen, 0));
        // Before anything of it is copied: the payload stays in libmosquitto's buffer.
        if (size > state->maxPayloadBytes.load()) {
            state->post(
                [](Events & e) -> auto& { return e.didRefuseMessage; }, topic, size, id);
            return;
        }
        MQTTMessage copy;
        copy.topic = topic;
        const auto* bytes = static_cast<const std::uint8_t*>(message->payload);
        // An empty message can come with a null payload pointer; the copy then stays empty.
        if (bytes && message->payloadlen > 0) copy.payload.assign(bytes, bytes + message->payloadlen);
        copy.qos = static_cast<MQTTQoS>(message->qos);
        copy.retained = message->retain;
        state->post(
            [](Events & e) -> auto& { return e.didReceiveMessage; }, std::move(copy), id);
    }

    static void onSubscribe(mosquitto*, void* object, int mid, int, const int*) {
        auto* state = of(object);
        std::vector<std::string> topics;
        {
            std::lock_guard lock(state->mutex);
            auto found = state->pendingSubscriptions.find(mid);
            // An acknowledgement without a recorded request makes no event.
            if (found == state->pendingSubscriptions.end()) return;
            // The entry is moved out and erased under the lock, so each request is reported at
            // most once.
            topics = std::move(found->second);
            state->pendingSubscriptions.erase(found);
        }
        state->post(
            [](Events & e) -> auto& { return e.didSubscribeTopics; }, topics);
    }

    static void onUnsubscribe(mosquitto*, void* object, int mid) {
        auto* state = of(object);
        std::string topic;
        {
            std::lock_guard lock(state->mutex);
            auto found = state->pendingUnsubscriptions.find(mid);
            if (found == state->pendingUnsubscriptions.end()) return;
            topic = std::move(found->second);
            state->pendingUnsubscriptions.erase(found);
        }
        state->post(
            [](Events & e) -> auto& { return e.didUnsubscribeTopic; }, topic);
    }

    // OpenSSL calls this in place of its own chain verification, so the result rests on the helper
    // and the trust decision. The plain pointer stays valid because the connection thread holds
    // the state during the handshake.
    static int verifyServer(X509_STORE_CTX* context, void* object) {
        auto* state = of(object);
        return detail::verifyPresentedChain(context, [state](std::vector<Bytes> chain) {
            return state->decideTrust(std::make_shared<ServerTrust>(std::move(chain), state->host));
        });
    }
};

MQTTClient::MQTTClient(std::string clientID, std::string host, std::uint16_t port, bool cleanSession)
    : state_(std::make_shared<State>()) {
    initializeLibrary();
    state_->clientID = std::move(clientID);
    state_->host = std::move(host);
    state_->port = port;
    // The callbacks get the state as a plain pointer. It cannot outlive its target, since the
    // state owns the handle and destroys it.
    state_->mosq = mosquitto_new(state_->clientID.c_str(), cleanSession, state_.get());
    // When this or a later step throws, the state is released with the constructor and frees the
    // handle if one was made.
    if (!state_->mosq) throw std::runtime_error("libmosquitto could not make a client");
    // Needed because the loop runs on a thread of our own while publish() and subscribe() are
    // called from others; the library then locks its data and wakes the loop.
    mosquitto_threaded_set(state_->mosq, true);
    mosquitto_int_option(state_->mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_connect_callback_set(state_->mosq, &State::onConnect);
    mosquitto_publish_callback_set(state_->mosq, &State::onPublish);
    mosquitto_message_callback_set(state_->mosq, &State::onMessage);
    mosquitto_subscribe_callback_set(state_->mosq, &State::onSubscribe);
    mosquitto_unsubscribe_callback_set(state_->mosq, &State::onUnsubscribe);

    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    if (!context) throw std::runtime_error("OpenSSL could not make a TLS context");
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    // Peer verification makes a refusal by the callback end the handshake.
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(context, &State::verifyServer, state_.get());
    // libmosquitto takes its own reference. It turns TLS on only when told where
    // anchors come from; with a context of ours it loads none and our callback decides.
    const int rc = mosquitto_void_option(state_->mosq, MOSQ_OPT_SSL_CTX, context);
    // Released before the result is checked, so the error path below does not leak the context.
    SSL_CTX_free(context);
    if (rc != MOSQ_ERR_SUCCESS ||
        mosquitto_int_option(state_->mosq, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0) != MOSQ_ERR_SUCCESS ||
        mosquitto_int_option(state_->mosq, MOSQ_OPT_TLS_USE_OS_CERTS, 1) != MOSQ_ERR_SUCCESS) {
        throw std::runtime_error("libmosquitto refused the TLS context");
    }
}

MQTTClient::~MQTTClient() {
    // Set before the stop request, so the disconnect it causes posts no event to an owner that is
    // gone. The thread is detached, not joined, so destruction does not wait for the network.
    state_->detached.store(true);
    state_->stopRequested.store(true);
    // The thread keeps the state alive until it has closed the connection.
    if (state_->thread.joinable()) state_->thread.detach();
}

const std::string& MQTTClient::clientID() const { return state_->clientID; }
const std::string& MQTTClient::host() const { return state_->host; }
std::uint16_t MQTTClient::port() const { return state_->port; }

std::string MQTTClient::description() const {
    return "MQTTClient(" + state_->clientID + "@" + state_->host + ":" + std::to_string(state_->port) + ")";
}

// Credentials reach the library in connect(), so a change made during a connection applies from
// the next one. An empty text means none.
void MQTTClient::setUsername(std::string username) {
    std::lock_guard lock(state_->mutex);
    state_->username = std::move(username);
}

void MQTTClient::setPassword(std::string password) {
    std::lock_guard lock(state_->mutex);
    state_->password = std::move(password);
}

// Also applies to events already waiting in the main queue.
void MQTTClient::setEvents(Events events) {
    std::lock_guard lock(state_->mutex);
    state_->events = std::move(events);
}

void MQTTClient::setMaximumPayloadSize(std::size_t bytes) { state_->maxPayloadBytes.store(bytes); }

// True means only that an attempt was started; its outcome arrives as events. False means that a
// connection is still running or that the start failed.
bool MQTTClient::connect() {
    if (state_->running.exchange(true)) return false;
    // The previous thread has cleared running but may still be posting its last event. A joinable
    // handle must also be joined before another thread is assigned to it.
    if (state_->thread.joinable()) state_->thread.join();
    {
        std::lock_guard lock(state_->mutex);
        const char* username = state_->username.empty() ? nullptr : state_->username.c_str();
        const char* password = state_->password.empty() ? nullptr : state_->password.c_str();
        if (mosquitto_username_pw_set(state_->mosq, username, password) != MOSQ_ERR_SUCCESS) {
            state_->running.store(false);
            return false;
        }
    }
    state_->stopRequested.store(false);
    // Set before the thread starts, so it cannot overwrite a connected or disconnected state that
    // the new thread reports.
    state_->setConnState(MQTTConnState::connecting);
    try {
        // The captured pointer keeps the state alive for as long as the thread runs, even without
        // the client.
        state_->thread = std::thread([state = state_] { state->run(); });
    } catch (const std::system_error&) {
        // Undoes the two steps taken above. Listeners see connecting and then disconnected, but no
        // disconnect event.
        state_->setConnState(MQTTConnState::disconnected);
        state_->running.store(false);
        return false;
    }
    return true;
}

// Returns at once; the connection thread does the work and reports it.
void MQTTClient::disconnect() { state_->stopRequested.store(true); }

MQTTConnState MQTTClient::connState() const { return state_->connState.load(); }

void MQTTClient::subscribe(const std::vector<std::pair<std::string, MQTTQoS>>& topics) {
    if (topics.empty()) return;
    // The lock is held across the library call because the acknowledgement can arrive on the
    // connection thread before the id is stored. onSubscribe then waits for the lock and finds the
    // entry.
    auto subscribeGroup = [this](const std::vector<std::string>& names, MQTTQoS qos) {
        std::vector<char*> pointers;
        for (const auto& name : names) pointers.push_back(const_cast<char*>(name.c_str()));
        std::lock_guard lock(state_->mutex);
        int mid = 0;
        // A request the library refuses is not recorded, so no event follows for it.
        if (mosquitto_subscribe_multiple(state_->mosq, &mid, static_cast<int>(pointers.size()), pointers.data(),
                                         static_cast<int>(qos), 0, nullptr) == MOSQ_ERR_SUCCESS) {
            state_->pendingSubscriptions[mid] = names;
        }
    };
    // One library call carries a single QoS. Topics "a" and "b" both at 1 go out together and come
    // back as one event, while "a" at 0 and "b" at 1 need two requests and make two events.
    bool sameQoS = true;
    for (const auto& topic : topics) sameQoS = sameQoS && topic.second == topics.front().second;
    if (sameQoS) {
        std::vector<std::string> names;
        for (const auto& topic : topics) names.push_back(topic.first);
        subscribeGroup(names, topics.front().second);
        return;
    }
    for (const auto& topic : topics) subscribeGroup({topic.first}, topic.second);
}

void MQTTClient::unsubscribe(const std::string& topic) {
    // Held across the call for the same reason as in subscribe().
    std::lock_guard lock(state_->mutex);
    int mid = 0;
    if (mosquitto_unsubscribe(state_->mosq, &mid, topic.c_str()) == MOSQ_ERR_SUCCESS) {
        state_->pendingUnsubscriptions[mid] = topic;
    }
}

std::optional<std::uint16_t> MQTTClient::publish(const std::string& topic, const std::string& payload, MQTTQoS qos,
                                                 bool retained, bool duplicated) {
    // libmosquitto sets the DUP flag itself when it sends a message again.
    (void)duplicated;
    // Filled by the library and returned to the caller, who can match it with the later publish
    // acknowledgement.
    int mid = 0;
    if (mosquitto_publish(state_->mosq, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(),
                          static_cast<int>(qos), retained) != MOSQ_ERR_SUCCESS) {
        return std::nullopt;
    }
    MQTTMessage message{.topic = topic,
                        .payload = Bytes(payload.begin(), payload.end()),
                        .qos = qos,
                        .retained = retained,
                        .duplicated = false};
    const auto id = static_cast<std::uint16_t>(mid);
    // Reports that the library accepted the message, not that the server received it. A refused
    // message returns none and makes no event.
    state_->post(
        [](Events & e) -> auto& { return e.didPublishMessage; }, message, id);
    return id;
}

}  // namespace zelk::platform
