#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/ipc/AcceptQuota.h"
#include "platform/ipc/Archive.h"
#include "platform/ipc/Interface.h"
#include "platform/ipc/Service.h"

namespace zelk::platform {

namespace detail {
class Session;
enum class CloseReason : std::uint8_t;
}  // namespace detail
struct Message;

/// The IPC layer's own failures, as error objects of this domain.
inline constexpr const char* kIPCErrorDomain = "com.zelkvpn.ipc";

enum class IPCErrorCode : std::int64_t {
    connectionInterrupted = 1,  ///< the service went away; the connection may be used again
    connectionInvalid = 2,      ///< the connection has ended for good (or never started)
    messageRefused = 3,         ///< the peer refused the message (unknown selector, arguments it does not accept)
    replyDropped = 4,           ///< the peer finished with the call without replying
    messageTooLarge = 5,        ///< the message does not fit in one frame
    timedOut = 6,               ///< a synchronous call got no reply in time
    notAuthorized = 7,          ///< the peer's authorization handler refused the call
};

ErrorObject makeIPCError(IPCErrorCode code);

/// Thrown by synchronous calls that do not get their reply.
class IPCError : public std::runtime_error {
public:
    explicit IPCError(ErrorObject error);
    const ErrorObject& error() const { return error_; }

private:
    ErrorObject error_;
};

/// The answer channel of one incoming call. Copies share it; only the first
/// answer is sent. When the last copy goes away unanswered, the caller learns
/// that no reply will come (its error handler gets replyDropped).
class Reply {
public:
    struct State;

    Reply() = default;
    explicit Reply(std::shared_ptr<State> state) : state_(std::move(state)) {}

    /// Whether the caller waits for an answer.
    explicit operator bool() const { return state_ != nullptr; }
    /// Sends the reply's values; callable from any thread.
    void operator()(std::vector<ArchiveValue> values) const;
    /// Tells the caller that no reply will come, with this error.
    void fail(const ErrorObject& error) const;

private:
    std::shared_ptr<State> state_;
};

/// One incoming call, as an exported object receives it.
struct Invocation {
    std::string selector;
    std::vector<ArchiveValue> arguments;  // already checked against the exported interface
    Reply reply;                          // empty for calls without reply
};

/// The object that serves the exported interface of a connection.
class ExportedObject {
public:
    using Ptr = std::shared_ptr<ExportedObject>;
    virtual ~ExportedObject() noexcept = default;
    /// Serves one call, on the connection's queue. Throwing ArchiveError
    /// refuses the call (a waiting caller gets messageRefused).
    virtual void invoke(Invocation& invocation) = 0;
};

using ReplyHandler = std::function<void(std::vector<ArchiveValue> values)>;
using ErrorHandler = std::function<void(const ErrorObject& error)>;

class Connection;

/// Sends calls of the remote interface over a connection. Replies and errors
/// arrive on the connection's queue.
class RemoteObjectProxy {
public:
    RemoteObjectProxy() = default;

    explicit operator bool() const { return connection_ != nullptr; }
    const std::shared_ptr<Connection>& connection() const { return connection_; }

    /// A call without reply. Throws std::invalid_argument when the remote
    /// interface has no such one-way method or the arguments do not fit it.
    void send(std::string_view selector, std::vector<ArchiveValue> arguments) const;
    /// A call with reply: `reply` gets the reply's values, checked against the
    /// interface; when none will come, the proxy's error handler (if any) is
    /// called instead, once.
    void send(std::string_view selector, std::vector<ArchiveValue> arguments, ReplyHandler reply) const;
    /// A call with reply that waits for it. Throws IPCError when no reply
    /// comes (timedOut after `timeout`), std::logic_error on the connection's own queue.
    std::vector<ArchiveValue> sendSynchronously(std::string_view selector, std::vector<ArchiveValue> arguments,
                                                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    friend class Connection;
    RemoteObjectProxy(std::shared_ptr<Connection> connection, ErrorHandler errorHandler)
        : connection_(std::move(connection)), errorHandler_(std::move(errorHandler)) {}

    std::shared_ptr<Connection> connection_;
    ErrorHandler errorHandler_;
};

/// A bidirectional message channel over a Unix-domain stream socket.
///
/// A client connection is made for a service name and connects when resumed;
/// when the service goes away it is interrupted (interruption handler; calls
/// still waiting get connectionInterrupted) and the next call connects again.
/// A connection that cannot connect, that the listener side loses, that
/// receives a bad frame, or that is invalidated ends for good (invalidation
/// handler, once; waiting calls get connectionInvalid; later calls fail at
/// once). After its invalidation handler the connection lets go of its
/// handlers and exported object.
///
/// Incoming calls, replies, error handlers and both handlers run on the
/// connection's serial queue. The connection lives as long as someone holds
/// it; dropping the last reference closes the socket without calling handlers.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    using Ptr = std::shared_ptr<Connection>;
    using Handler = std::function<void()>;
    /// Decides, on the connection's queue, whether an incoming call of the
    /// exported interface may run; takes the peer's credentials from the kernel.
    using AuthorizationHandler = std::function<bool(const PeerCredentials& peer, std::string_view selector)>;

    /// A client connection to "<directory>/<serviceName>.sock" (not yet resumed).
    static Ptr forService(std::string serviceName, const std::filesystem::path& directory = defaultServiceDirectory());

    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void setExportedInterface(Interface interface);
    void setExportedObject(ExportedObject::Ptr object);
    void setRemoteObjectInterface(Interface interface);
    /// Handlers may be replaced or cleared at any time; the one set when the
    /// event is handled is called.
    void setInterruptionHandler(Handler handler);
    void setInvalidationHandler(Handler handler);
    /// Every incoming call that fits the exported interface passes this
    /// handler before it runs; a refused call does not run, and a caller that
    /// waits for a reply gets notAuthorized. Without a handler every call runs.
    void setAuthorizationHandler(AuthorizationHandler handler);

    /// Starts the connection (a client connects, a listener's connection
    /// starts serving); calls made before are sent then. Later calls do nothing.
    void resume();
    /// Ends the connection for good; the invalidation handler runs once on the queue.
    void invalidate();
    bool isInvalidated() const;

    RemoteObjectProxy remoteObjectProxy();
    RemoteObjectProxy remoteObjectProxyWithErrorHandler(ErrorHandler handler);

    /// The peer's identity from the kernel (SO_PEERCRED); 0 and -1 until connected.
    pid_t processIdentifier() const;
    uid_t effectiveUserIdentifier() const;
    gid_t effectiveGroupIdentifier() const;
    PeerCredentials peerCredentials() const;

    const std::string& serviceName() const { return serviceName_; }
    const DispatchQueue::Ptr& queue() const { return queue_; }

    /// Used by Listener: a connection over an accepted socket. Takes the
    /// descriptor, and closes it also when it throws. The ticket is decided
    /// when the connection is resumed or invalidated, and let go once the
    /// socket is closed.
    static Ptr accepted(int fd, const PeerCredentials& peer, std::string serviceName,
                        std::shared_ptr<AcceptQuota::Ticket> ticket = {});

    struct Tag {};
    Connection(Tag, bool isClient, std::string serviceName, std::filesystem::path socketPath);

private:
    friend class RemoteObjectProxy;
    struct Pending {
        std::shared_ptr<const Interface> interface;
        const MethodSpec* method = nullptr;
        ReplyHandler reply;
        ErrorHandler error;
    };
    enum class State : std::uint8_t { initial, active, interrupted, invalidated };

    std::shared_ptr<detail::Session> makeSession(int fd, std::shared_ptr<void> hold = {});
    void sendCall(std::string_view selector, std::vector<ArchiveValue> arguments, bool wantsReply, ReplyHandler reply,
                  ErrorHandler error);
    void handleMessage(const std::shared_ptr<detail::Session>& session, Message& message);
    void handleCall(const std::shared_ptr<detail::Session>& session, Message& message);
    void handleReply(Message& message);
    void handleClosed(const std::shared_ptr<detail::Session>& session, detail::CloseReason reason);
    void failAsync(ErrorHandler handler, IPCErrorCode code);

    const bool isClient_;
    const std::string serviceName_;
    const std::filesystem::path socketPath_;
    const DispatchQueue::Ptr queue_;

    mutable std::mutex mutex_;
    State state_ = State::initial;
    std::shared_ptr<detail::Session> session_;
    std::map<std::uint64_t, Pending> pending_;
    std::uint64_t nextSerial_ = 1;
    std::shared_ptr<const Interface> exportedInterface_;
    std::shared_ptr<const Interface> remoteInterface_;
    ExportedObject::Ptr exportedObject_;
    Handler interruptionHandler_;
    Handler invalidationHandler_;
    AuthorizationHandler authorizationHandler_;
    PeerCredentials peer_;
    std::shared_ptr<AcceptQuota::Ticket> ticket_;  // until decided
};

}  // namespace zelk::platform
