/*
 * Carries calls and replies over a session, pairing each reply with its call by serial number and
 * checking both against declared interfaces. A proxy's call goes through sendCall, which
 * validates, encodes and records it before the session gets the frame. Incoming messages arrive
 * through the events built in makeSession, run as work of the connection's serial queue, and go
 * either to the exported object or to the recorded call. State, current session and pending calls
 * share one mutex, so events of a replaced session can be recognised and dropped. User handlers
 * are called with that mutex released.
 */
#include "platform/ipc/Connection.h"

#include <unistd.h>
#include <atomic>
#include <future>

#include "platform/ipc/Frame.h"
#include "platform/ipc/Message.h"
#include "platform/ipc/Session.h"

namespace zelk::platform {

using detail::CloseReason;
using detail::Session;

// A code that matches no case still gives an error object with its number, but the text stays
// empty, so a new enumerator needs a case here.
ErrorObject makeIPCError(IPCErrorCode code) {
    const char* text = "";
    switch (code) {
        case IPCErrorCode::connectionInterrupted: text = "The connection to the service was interrupted."; break;
        case IPCErrorCode::connectionInvalid: text = "The connection is invalid."; break;
        case IPCErrorCode::messageRefused: text = "The peer refused the message."; break;
        case IPCErrorCode::replyDropped: text = "The peer did not reply to the message."; break;
        case IPCErrorCode::messageTooLarge: text = "The message is too large to send."; break;
        case IPCErrorCode::timedOut: text = "The peer did not reply in time."; break;
        case IPCErrorCode::notAuthorized: text = "The peer is not allowed to make this call."; break;
    }
    return ErrorObject{kIPCErrorDomain, static_cast<std::int64_t>(code), text};
}

// The base class is built before error_, so the description is copied out before the error object
// is moved from.
IPCError::IPCError(ErrorObject error) : std::runtime_error(error.localizedDescription), error_(std::move(error)) {}

// ---- Reply ----

struct Reply::State {
    // Weak, so that an exported object holding a Reply for a long time does not keep an ended
    // session alive. An answer given after that is dropped.
    std::weak_ptr<Session> session;
    std::uint64_t serial = 0;
    std::atomic<bool> answered{false};

    State(std::weak_ptr<Session> s, std::uint64_t n) : session(std::move(s)), serial(n) {}
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    void send(const Message& message) {
        // The exchange lets exactly one caller through, even when two threads answer at once. The
        // flag is set before the session is looked up, so an answer to a vanished session also
        // uses up the channel.
        if (answered.exchange(true)) return;
        auto target = session.lock();
        if (!target) return;
        Bytes frame;
        try {
            frame = encodeMessageFrame(message);
        } catch (const std::length_error&) {
            // The values did not fit in a frame, so a short error goes out under the same serial.
            // Without it the caller would wait for a reply that was already marked as given.
            Message failure{
                .kind = Message::Kind::reply, .serial = serial, .failure = makeIPCError(IPCErrorCode::messageTooLarge)};
            frame = encodeMessageFrame(failure);
        }
        target->send(std::move(frame));
    }

    // Runs once no Reply copy is left, so no other answer can be under way. Going through send
    // keeps the one-answer rule in a single place.
    ~State() {
        if (!answered) {
            send(Message{
                .kind = Message::Kind::reply, .serial = serial, .failure = makeIPCError(IPCErrorCode::replyDropped)});
        }
    }
};

void Reply::operator()(std::vector<ArchiveValue> values) const {
    // One-way calls have no state, so an exported object may answer without first asking whether a
    // reply is wanted.
    if (!state_) return;
    state_->send(Message{.kind = Message::Kind::reply, .serial = state_->serial, .arguments = std::move(values)});
}

void Reply::fail(const ErrorObject& error) const {
    if (!state_) return;
    state_->send(Message{.kind = Message::Kind::reply, .serial = state_->serial, .failure = error});
}

// ---- RemoteObjectProxy ----

void RemoteObjectProxy::send(std::string_view selector, std::vector<ArchiveValue> arguments) const {
    if (!connection_) throw std::logic_error("empty remote object proxy");
    connection_->sendCall(selector, std::move(arguments), false, nullptr, errorHandler_);
}

void RemoteObjectProxy::send(std::string_view selector, std::vector<ArchiveValue> arguments, ReplyHandler reply) const {
    if (!connection_) throw std::logic_error("empty remote object proxy");
    connection_->sendCall(selector, std::move(arguments), true, std::move(reply), errorHandler_);
}

std::vector<ArchiveValue> RemoteObjectProxy::sendSynchronously(std::string_view selector,
                                                               std::vector<ArchiveValue> arguments,
                                                               std::chrono::milliseconds timeout) const {
    if (!connection_) throw std::logic_error("empty remote object proxy");
    // Reply and error handlers run as work of this queue. Waiting here would block the very work
    // that is to end the wait.
    if (connection_->queue()->isCurrent()) {
        throw std::logic_error("synchronous IPC call on the connection's own queue");
    }
    // Shared by both handlers and the waiting caller, because a reply may still arrive after the
    // wait has timed out and this function has returned.
    struct Outcome {
        std::promise<std::vector<ArchiveValue>> promise;
        std::atomic<bool> settled{false};
    };
    auto outcome = std::make_shared<Outcome>();
    auto future = outcome->promise.get_future();
    connection_->sendCall(
        selector, std::move(arguments), true,
        [outcome](std::vector<ArchiveValue> values) {
            // A promise throws when it is set a second time, so the first of the two handlers to
            // get here wins and a later one leaves it alone.
            if (!outcome->settled.exchange(true)) outcome->promise.set_value(std::move(values));
        },
        [outcome, handler = errorHandler_](const ErrorObject& error) {
            if (!outcome->settled.exchange(true))
                outcome->promise.set_exception(std::make_exception_ptr(IPCError(error)));
            // The proxy's own handler hears of the failure as well as the waiting caller, and it
            // is still called if the error comes after the timeout.
            if (handler) handler(error);
        });
    // A timeout does not withdraw the call: its entry stays pending until a reply arrives or the
    // connection ends, and a late result settles a promise that nobody reads.
    if (future.wait_for(timeout) != std::future_status::ready) {
        throw IPCError(makeIPCError(IPCErrorCode::timedOut));
    }
    // Returns the values, or rethrows the IPCError that the error handler stored.
    return future.get();
}

// ---- Connection ----

Connection::Connection(Tag, bool isClient, std::string serviceName, std::filesystem::path socketPath)
    : isClient_(isClient),
      serviceName_(std::move(serviceName)),
      socketPath_(std::move(socketPath)),
      queue_(DispatchQueue::serial("com.zelkvpn.ipc." + serviceName_ + (isClient ? ".client" : ".peer"))) {}

Connection::Ptr Connection::forService(std::string serviceName, const std::filesystem::path& directory) {
    // Worked out first, because the name is moved into the connection on the next line.
    auto path = serviceSocketPath(serviceName, directory);
    auto connection = std::make_shared<Connection>(Tag{}, true, std::move(serviceName), std::move(path));
    // Has to follow make_shared: makeSession takes a weak reference to the connection, which would
    // be empty inside the constructor. The session is not started until resume.
    connection->session_ = connection->makeSession(-1);
    return connection;
}

Connection::Ptr Connection::accepted(int fd, const PeerCredentials& peer, std::string serviceName,
                                     std::shared_ptr<AcceptQuota::Ticket> ticket) {
    try {
        auto connection = std::make_shared<Connection>(Tag{}, false, std::move(serviceName), std::filesystem::path());
        connection->peer_ = peer;
        // The ticket is held twice: here until it is decided, and by the session as its hold.
        connection->ticket_ = ticket;
        connection->session_ = connection->makeSession(fd, std::move(ticket));
        return connection;
    } catch (...) {
        // The session takes the descriptor only once it is made.
        ::close(fd);
        throw;
    }
}

Connection::~Connection() {
    // The session's events refer to the connection weakly, so this close reaches no handler. The
    // session is already gone after an interruption or invalidation.
    if (session_) session_->close();
}

std::shared_ptr<Session> Connection::makeSession(int fd, std::shared_ptr<void> hold) {
    // The session keeps these events and the connection keeps the session. A strong reference here
    // would form a cycle, and dropping the last outside reference would no longer end the
    // connection.
    std::weak_ptr<Connection> weak = weak_from_this();
    Session::Events events;
    std::shared_ptr<Session> created;
    // The events find their session through this weak reference, set below.
    auto self = std::make_shared<std::weak_ptr<Session>>();
    events.connected = [weak](const PeerCredentials& peer) {
        if (auto connection = weak.lock()) {
            std::lock_guard lock(connection->mutex_);
            connection->peer_ = peer;
        }
    };
    events.message = [weak, self](Message message) {
        auto connection = weak.lock();
        auto session = self->lock();
        if (!connection || !session) return;
        // Handled on this thread when the connection's queue is idle (a hand-off
        // to the queue's thread would only add a wake-up), else in turn there.
        // The work that runs here refers to this frame's values: small enough
        // for the work object to hold without an allocation.
        struct Here {
            Connection& connection;
            const std::shared_ptr<Session>& session;
            Message& message;
        } here{*connection, session, message};
        if (connection->queue_->runIfIdle([&here] {
                here.connection.handleMessage(here.session, here.message);
                here.session->messageHandled();
            })) {
            return;
        }
        // runIfIdle returned false, so the message has not been used and can be moved. The queued
        // work holds strong references, since the connection or session could otherwise go before
        // its turn.
        connection->queue_->async([connection, session, message = std::move(message)]() mutable {
            connection->handleMessage(session, message);
            session->messageHandled();
        });
    };
    events.closed = [weak, self](CloseReason reason) {
        auto connection = weak.lock();
        auto session = self->lock();
        if (!connection || !session) return;
        // Queued behind messages that are already waiting, so replies received before the close
        // still reach their callers. It is a named, copyable object because the fallback may need
        // it again.
        auto closed = [connection, session, reason] { connection->handleClosed(session, reason); };
        try {
            connection->queue_->async(closed);
        } catch (const std::exception&) {
            // No thread for the queue (so nothing queued on it): the end is
            // handled here, as the queue's work.
            connection->queue_->runIfIdle(closed);
        }
    };
    // A descriptor of zero or more is an accepted socket. Clients pass -1 and connect to
    // socketPath_ instead.
    created = fd >= 0 ? Session::accepted(fd, std::move(events), std::move(hold))
                      : Session::connecting(socketPath_, std::move(events));
    *self = created;
    return created;
}

void Connection::setExportedInterface(Interface interface) {
    // Interfaces are replaced whole and never altered in place, so a call that already took the
    // old one can finish with it outside the lock.
    auto shared = std::make_shared<const Interface>(std::move(interface));
    std::lock_guard lock(mutex_);
    exportedInterface_ = std::move(shared);
}

void Connection::setExportedObject(ExportedObject::Ptr object) {
    ExportedObject::Ptr previous;
    std::lock_guard lock(mutex_);
    previous = std::exchange(exportedObject_, std::move(object));
    // `previous` is released after the lock (it may hold replies that send).
    (void)previous;
}

void Connection::setRemoteObjectInterface(Interface interface) {
    auto shared = std::make_shared<const Interface>(std::move(interface));
    std::lock_guard lock(mutex_);
    remoteInterface_ = std::move(shared);
}

void Connection::setInterruptionHandler(Handler handler) {
    // Declared before the lock, so it is destroyed after the unlock. What the old handler captured
    // may call into this connection as it goes, and mutex_ cannot be locked twice by one thread.
    Handler previous;
    std::lock_guard lock(mutex_);
    previous = std::exchange(interruptionHandler_, std::move(handler));
}

void Connection::setInvalidationHandler(Handler handler) {
    Handler previous;
    std::lock_guard lock(mutex_);
    previous = std::exchange(invalidationHandler_, std::move(handler));
}

void Connection::setAuthorizationHandler(AuthorizationHandler handler) {
    AuthorizationHandler previous;
    std::lock_guard lock(mutex_);
    previous = std::exchange(authorizationHandler_, std::move(handler));
}

void Connection::resume() {
    std::shared_ptr<Session> session;
    std::shared_ptr<AcceptQuota::Ticket> ticket;
    {
        std::lock_guard lock(mutex_);
        // Only the first call passes. An interrupted connection is not revived here; sendCall does
        // that.
        if (state_ != State::initial) return;
        state_ = State::active;
        session = session_;
        ticket = std::move(ticket_);
    }
    if (ticket) ticket->decide();
    if (session) session->start();
}

bool Connection::isInvalidated() const {
    std::lock_guard lock(mutex_);
    return state_ == State::invalidated;
}

void Connection::invalidate() {
    std::shared_ptr<Session> session;
    std::map<std::uint64_t, Pending> pending;
    Handler handler;
    Handler interruption;
    ExportedObject::Ptr exported;
    std::shared_ptr<AcceptQuota::Ticket> ticket;
    {
        std::lock_guard lock(mutex_);
        // Whoever sets this state first, here or in handleClosed, takes the invalidation handler,
        // which is why it runs at most once.
        if (state_ == State::invalidated) return;
        state_ = State::invalidated;
        // With session_ empty, messages still queued from the old session no longer match and are
        // dropped, and so is the close event that follows.
        session = std::move(session_);
        pending = std::move(pending_);
        pending_.clear();
        handler = std::move(invalidationHandler_);
        interruption = std::move(interruptionHandler_);
        exported = std::move(exportedObject_);
        ticket = std::move(ticket_);
    }
    if (ticket) ticket->decide();
    if (session) session->close();
    // Nothing to tell: the socket goes with the last reference, without a turn of the queue.
    if (pending.empty() && !handler) return;
    // The strong reference keeps the connection alive until its handlers have run. Waiting calls
    // are failed first, in the order of their serials, then the invalidation handler runs.
    queue_->async([self = shared_from_this(), pending = std::move(pending), handler = std::move(handler)]() mutable {
        for (auto& [serial, call] : pending) {
            if (call.error) call.error(makeIPCError(IPCErrorCode::connectionInvalid));
        }
        if (handler) handler();
    });
}

RemoteObjectProxy Connection::remoteObjectProxy() { return RemoteObjectProxy(shared_from_this(), nullptr); }

// The proxy holds a strong reference, so the connection stays open for as long as any proxy to it
// exists.
RemoteObjectProxy Connection::remoteObjectProxyWithErrorHandler(ErrorHandler handler) {
    return RemoteObjectProxy(shared_from_this(), std::move(handler));
}

pid_t Connection::processIdentifier() const {
    // The connected event writes peer_ from the session's side, hence the lock even for a single
    // field.
    std::lock_guard lock(mutex_);
    return peer_.pid;
}

uid_t Connection::effectiveUserIdentifier() const {
    std::lock_guard lock(mutex_);
    return peer_.uid;
}

gid_t Connection::effectiveGroupIdentifier() const {
    std::lock_guard lock(mutex_);
    return peer_.gid;
}

PeerCredentials Connection::peerCredentials() const {
    std::lock_guard lock(mutex_);
    return peer_;
}

// Reports through the queue, so error handlers are not called from inside sendCall while the
// caller may be holding locks of its own.
void Connection::failAsync(ErrorHandler handler, IPCErrorCode code) {
    if (!handler) return;
    queue_->async([handler = std::move(handler), code] { handler(makeIPCError(code)); });
}

void Connection::sendCall(std::string_view selector, std::vector<ArchiveValue> arguments, bool wantsReply,
                          ReplyHandler reply, ErrorHandler error) {
    std::shared_ptr<const Interface> interface;
    {
        std::lock_guard lock(mutex_);
        interface = remoteInterface_;
    }
    if (!interface) throw std::logic_error("connection to " + serviceName_ + " has no remote interface");
    // Misuse by the caller is thrown from here on the calling thread, while trouble with the
    // connection or the frame size goes to the error handler.
    const MethodSpec* method = interface->method(selector);
    if (!method) {
        throw std::invalid_argument("interface " + interface->name() + " has no method " + std::string(selector));
    }
    // For example, a method that declares a reply but is sent one-way compares true with false and
    // throws "needs a reply".
    if (method->reply.has_value() != wantsReply) {
        throw std::invalid_argument(std::string(selector) + (wantsReply ? " takes no reply" : " needs a reply"));
    }
    if (!Interface::matches(method->arguments, arguments)) {
        throw std::invalid_argument("arguments do not fit " + std::string(selector));
    }

    std::shared_ptr<Session> session;
    Bytes frame;
    {
        std::unique_lock lock(mutex_);
        if (state_ == State::invalidated) {
            lock.unlock();
            failAsync(std::move(error), IPCErrorCode::connectionInvalid);
            return;
        }
        // Serial 0 marks a one-way call. A call with reply, a one-way call and another with reply
        // carry 1, 0 and 2 on a fresh connection. Numbers go on across reconnects.
        const std::uint64_t serial = wantsReply ? nextSerial_++ : 0;
        try {
            // Encoded before any reconnect, so a call that is too large does not open a new
            // session. Its serial is simply skipped.
            frame = encodeCallFrame(serial, selector, arguments);
        } catch (const std::length_error&) {
            lock.unlock();
            failAsync(std::move(error), IPCErrorCode::messageTooLarge);
            return;
        }
        if (state_ == State::interrupted) {
            // The service went away earlier: connect again for this call.
            session_ = makeSession(-1);
            state_ = State::active;
            session = session_;
            session->start();
        }
        session = session_;
        if (wantsReply) {
            // Recorded before the frame is sent, since the reply could otherwise arrive first and
            // find no entry. The entry holds the interface because method points into it, and
            // setRemoteObjectInterface may replace it meanwhile.
            pending_.emplace(serial, Pending{interface, method, std::move(reply), std::move(error)});
        }
    }
    // A refused frame means the session is ending; its end fails the pending call.
    session->send(std::move(frame));
}

void Connection::handleMessage(const std::shared_ptr<Session>& session, Message& message) {
    {
        std::lock_guard lock(mutex_);
        if (session != session_) return;  // from a session that has ended
    }
    if (message.kind == Message::Kind::call) {
        handleCall(session, message);
    } else {
        handleReply(message);
    }
}

void Connection::handleCall(const std::shared_ptr<Session>& session, Message& message) {
    std::shared_ptr<const Interface> interface;
    ExportedObject::Ptr object;
    AuthorizationHandler authorize;
    PeerCredentials peer;
    {
        // Copies are taken so that the authorization handler and the object run unlocked and may
        // use this connection themselves.
        std::lock_guard lock(mutex_);
        interface = exportedInterface_;
        object = exportedObject_;
        authorize = authorizationHandler_;
        peer = peer_;
    }
    Reply reply;
    if (message.serial != 0) reply = Reply(std::make_shared<Reply::State>(session, message.serial));
    const MethodSpec* method = interface ? interface->method(message.selector) : nullptr;
    // The serial must agree with the declaration too: a call with serial 0 to a method that has a
    // reply is refused. For one-way calls the refusal below sends nothing, as their Reply is
    // empty.
    if (!object || !method || method->reply.has_value() != (message.serial != 0) ||
        !Interface::matches(method->arguments, message.arguments)) {
        reply.fail(makeIPCError(IPCErrorCode::messageRefused));
        return;
    }
    // Asked after the shape check, so the handler only sees selectors that the exported interface
    // declares.
    if (authorize && !authorize(peer, method->selector)) {
        reply.fail(makeIPCError(IPCErrorCode::notAuthorized));
        return;
    }
    // The invocation gets a copy of the reply, leaving one here for the catch below. If the object
    // neither answers nor keeps a copy, both go at the end of this function and the caller gets
    // replyDropped.
    Invocation invocation{std::move(message.selector), std::move(message.arguments), reply};
    try {
        object->invoke(invocation);
    } catch (const ArchiveError&) {
        // Has no effect if the object had already answered before it threw.
        reply.fail(makeIPCError(IPCErrorCode::messageRefused));
    }
}

void Connection::handleReply(Message& message) {
    Pending call;
    {
        std::lock_guard lock(mutex_);
        auto it = pending_.find(message.serial);
        // A serial that is unknown, or was answered before, has no entry and is ignored. Removing
        // the entry below is what limits a call to one reply.
        if (it == pending_.end()) return;
        call = std::move(it->second);
        pending_.erase(it);
    }
    if (message.failure) {
        if (call.error) call.error(*message.failure);
        return;
    }
    // The declared reply is present here, because sendCall records only calls whose method has
    // one.
    if (!Interface::matches(*call.method->reply, message.arguments)) {
        if (call.error) call.error(makeIPCError(IPCErrorCode::messageRefused));
        return;
    }
    try {
        if (call.reply) call.reply(std::move(message.arguments));
    } catch (const ArchiveError&) {
        // The reply handler could not read the values, so the call ends as a refused one. The
        // error handler may therefore run after the reply handler has started.
        if (call.error) call.error(makeIPCError(IPCErrorCode::messageRefused));
    }
}

void Connection::handleClosed(const std::shared_ptr<Session>& session, CloseReason reason) {
    std::map<std::uint64_t, Pending> pending;
    Handler handler;
    Handler released;
    ExportedObject::Ptr exported;
    IPCErrorCode code;
    {
        std::lock_guard lock(mutex_);
        // A session that was replaced or invalidated no longer matches, so its late close cannot
        // end the session that followed it.
        if (session != session_ || state_ == State::invalidated) return;
        session_.reset();
        pending = std::move(pending_);
        pending_.clear();
        // Only a client whose peer closed can connect again. A failed connect, a bad frame or a
        // lost accepted socket is final.
        if (isClient_ && reason == CloseReason::peerClosed) {
            state_ = State::interrupted;
            // Copied rather than moved, because the connection may be interrupted again after a
            // reconnect.
            handler = interruptionHandler_;
            code = IPCErrorCode::connectionInterrupted;
        } else {
            state_ = State::invalidated;
            handler = std::move(invalidationHandler_);
            // Moved into locals declared before the lock, so the handler and the object are
            // destroyed after the unlock, at the end of this function.
            released = std::move(interruptionHandler_);
            exported = std::move(exportedObject_);
            code = IPCErrorCode::connectionInvalid;
        }
    }
    // Each waiting call fails before the connection's own handler runs. A call made from one of
    // these error handlers after an interruption already connects again.
    for (auto& [serial, call] : pending) {
        if (call.error) call.error(makeIPCError(code));
    }
    if (handler) handler();
}

}  // namespace zelk::platform
