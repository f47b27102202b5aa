#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/HTTPTypes.h"
#include "platform/http/ServerTrust.h"

namespace zelk::platform {

enum class MQTTQoS : int { qos0 = 0, qos1 = 1, qos2 = 2 };

enum class MQTTConnState { disconnected, connecting, connected };
/// "disconnected", "connecting" or "connected".
std::string_view description(MQTTConnState state);

/// The result code of an MQTT 3.1.1 CONNACK. Codes above 6 are not defined by
/// the protocol and count as `reserved`.
enum class MQTTConnAck : int {
    accept = 0,
    unacceptableProtocolVersion = 1,
    identifierRejected = 2,
    serverUnavailable = 3,
    badUsernameOrPassword = 4,
    notAuthorized = 5,
    reserved = 6,
};
MQTTConnAck connAck(int code);
/// "accept", "unacceptableProtocolVersion", ... "reserved".
std::string_view description(MQTTConnAck ack);

struct MQTTMessage {
    std::string topic;
    Bytes payload;
    MQTTQoS qos = MQTTQoS::qos0;
    bool retained = false;
    /// libmosquitto does not report the DUP flag of a received message, so a
    /// received message always says false here.
    bool duplicated = false;

    /// The payload as text; none when it is not valid UTF-8.
    std::optional<std::string> string() const;
};

/// Why a connection ended, when it did not end on our request.
struct MQTTError {
    int code = 0;
    std::string message;
    const std::string& localizedDescription() const { return message; }
};

/// One MQTT 3.1.1 session over TLS. With a clean session the broker forgets the
/// client's subscriptions and queued messages when it goes; without, it keeps them
/// for the client id and sends what was published meanwhile (QoS 1 and 2) when
/// the next connection of that id starts. The TLS context is our own: the
/// server's certificates go to `didReceiveTrust`, and the handshake (so the
/// CONNECT packet with the user name and password) waits for its decision. A
/// connection that ends is not restarted: the owner calls `connect()` again.
///
/// MQTT 3.1.1 cannot tell the broker the largest packet the client takes. A
/// received message above `setMaximumPayloadSize` has been read by libmosquitto
/// (the packet and the message it makes of it, freed when its callback returns) but
/// goes no further: its payload is never copied, and only `didRefuseMessage` hears of it.
///
/// Events reach the handler on the main queue, except `didReceiveTrust`, which
/// runs on the client's network thread. Once the client is destroyed no event
/// reaches anyone.
class MQTTClient {
public:
    using Ptr = std::shared_ptr<MQTTClient>;
    using TrustDecision = std::function<void(bool accepted)>;

    struct Events {
        std::function<void(MQTTConnAck)> didConnectAck;
        std::function<void(const MQTTMessage&, std::uint16_t id)> didPublishMessage;
        /// The broker acknowledged a QoS 1 publish.
        std::function<void(std::uint16_t id)> didPublishAck;
        std::function<void(const MQTTMessage&, std::uint16_t id)> didReceiveMessage;
        /// A received message larger than the maximum payload size, in place of
        /// `didReceiveMessage`: only its topic and size.
        std::function<void(const std::string& topic, std::size_t size, std::uint16_t id)> didRefuseMessage;
        std::function<void(const std::vector<std::string>& topics)> didSubscribeTopics;
        std::function<void(const std::string& topic)> didUnsubscribeTopic;
        /// None when the connection ended on our request.
        std::function<void(const std::optional<MQTTError>&)> didDisconnect;
        std::function<void(MQTTConnState)> didStateChange;
        /// Decide once, from any thread; no decision within a minute refuses.
        /// Without a handler every server is refused.
        std::function<void(std::shared_ptr<ServerTrust>, TrustDecision)> didReceiveTrust;
    };

    /// Keep-alive of every connection, in seconds.
    static constexpr int keepAlive = 60;

    /// `cleanSession` false needs a client id that is not empty.
    MQTTClient(std::string clientID, std::string host, std::uint16_t port, bool cleanSession = true);
    ~MQTTClient();
    MQTTClient(const MQTTClient&) = delete;
    MQTTClient& operator=(const MQTTClient&) = delete;

    const std::string& clientID() const;
    const std::string& host() const;
    std::uint16_t port() const;
    /// "MQTTClient(<client id>@<host>:<port>)": never the password.
    std::string description() const;

    void setUsername(std::string username);
    void setPassword(std::string password);
    void setEvents(Events events);
    /// The largest payload passed on to `didReceiveMessage`; none at first.
    void setMaximumPayloadSize(std::size_t bytes);

    /// Starts connecting on a thread of its own; false when a connection is
    /// already running or starting failed.
    bool connect();
    void disconnect();
    MQTTConnState connState() const;

    void subscribe(const std::vector<std::pair<std::string, MQTTQoS>>& topics);
    void unsubscribe(const std::string& topic);
    /// The message id, or none when the message could not be queued.
    std::optional<std::uint16_t> publish(const std::string& topic, const std::string& payload, MQTTQoS qos,
                                         bool retained = false, bool duplicated = false);

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace zelk::platform
