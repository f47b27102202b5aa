/*
 * Admits peers to the helper's service and passes the helper's reports on to them. A new
 * connection stays suspended while its check runs on checks_; if it passes, the connection is
 * configured, added to connections_ and resumed, otherwise it is invalidated. The connection set
 * is touched only on the serial connectionHelperQueue_, which takes the place of a lock. Reports
 * go through the same queue and reach only connections of the user who owns the VPN connection.
 * Requests that change that connection are decided by mayChangeConnection.
 */
#include "helper/ConnectionHandler.h"

#include <fstream>
#include <sstream>

#include "ZelkXPCDataStructures/OvpnHelperServiceConnection.h"
#include "helper/CodesignValidator.h"
#include "helper/SystemLog.h"
#include "platform/process/Process.h"

namespace zelk::helper {

namespace {

// The effective user id of a process, from /proc.
std::optional<uid_t> effectiveUid(pid_t pid) {
    // The Uid line lists the real id first and the effective one second, so "Uid: 1000 0 0 0"
    // gives 0. For a process that has ended the file does not open and the result is empty, which
    // never equals a peer's user id.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Uid:", 0) == 0) {
            std::istringstream fields(line.substr(4));
            uid_t real = 0, effective = 0;
            if (fields >> real >> effective) return effective;
        }
    }
    return std::nullopt;
}

}  // namespace

// Has two ways to refuse: false for different certificates or a process that has changed, and an
// exception when the check itself fails. Signal 0 delivers nothing and only tests whether the
// process behind the handle still exists.
bool CodesignPeerVerifier::isSignedLikeDaemon(const platform::PeerCredentials& peer, platform::CodeDeadline deadline) {
    // Opened before the check, so that a recycled process id is noticed after it.
    auto handle = platform::ProcessHandle::open(peer.pid);
    const bool valid = CodesignValidator::validate(CodeCertificates::process(peer.pid), deadline);
    // The executable that was checked must still be that of the process
    // which connected, under the user the kernel saw at connection time.
    return valid && handle && handle->signal(0) && effectiveUid(peer.pid) == peer.uid;
}

// The delegate is set here because no shared pointer to the handler exists yet inside its
// constructor. A handler built without make() would get no reports.
ConnectionHandler::Ptr ConnectionHandler::make(HelperPaths paths, const Options& options) {
    auto handler = std::make_shared<ConnectionHandler>(std::move(paths), options);
    handler->helper_->setDelegate(handler);
    return handler;
}

ConnectionHandler::Ptr ConnectionHandler::make(HelperPaths paths) { return make(std::move(paths), Options{}); }

// Without a verifier in the options, peers are checked by their code signature.
ConnectionHandler::ConnectionHandler(HelperPaths paths, const Options& options)
    : helper_(Helper::make(std::move(paths), options.transformLimits)),
      verifier_(options.verifier ? options.verifier : std::make_shared<CodesignPeerVerifier>()),
      checkTimeout_(options.checkTimeout),
      maxConnectionsPerUser_(options.maxConnectionsPerUser),
      connectionHelperQueue_(platform::DispatchQueue::serial(connectionHelperQueueLabel)),
      checks_(options.checks) {}

// Returns the answer of submit(), so true does not mean that the peer has passed; one that fails
// is invalidated later, from the check.
bool ConnectionHandler::shouldAcceptNewConnection(platform::Listener&, const platform::Connection::Ptr& newConnection) {
    // The connection stays unresumed until its check has passed: what the
    // peer sends meanwhile waits in the socket.
    return checks_.submit(newConnection->effectiveUserIdentifier(), [weak = weak_from_this(), newConnection] {
        // The weak pointer keeps a waiting check from holding the handler alive. Room is tested
        // before the peer, so a user at the limit does not cost a signature check.
        auto self = weak.lock();
        // A user's checks run one at a time, so the count cannot change
        // between this look and the add() below.
        if (!self || !self->hasRoomFor(newConnection->effectiveUserIdentifier()) || !self->isValidPeer(newConnection)) {
            newConnection->invalidate();
            return;
        }
        // Must come before add(), which may already send through the remote interface set here.
        self->configure(newConnection);
        // Kept, and told the state of its user's connection, before it is
        // served: a report sent later could pass a request of its own.
        self->add(newConnection);
        newConnection->resume();
    });
}

// Turns each outcome of the verifier into a plain answer. Exceptions stop here, so one bad peer
// cannot throw out of the running check.
bool ConnectionHandler::isValidPeer(const platform::Connection::Ptr& connection) {
    bool valid = false;
    try {
        // The time allowed counts from the start of this check, not from its submission, so
        // waiting behind other checks does not use it up. The steady clock ignores changes of the
        // system time.
        valid = verifier_->isSignedLikeDaemon(connection->peerCredentials(),
                                              std::chrono::steady_clock::now() + checkTimeout_);
    } catch (const std::exception& error) {
        SystemLog::write(std::string(validationFailedMessage) + optionalQuotedForm(std::string(error.what())));
        return false;
    } catch (...) {
        SystemLog::write(std::string(validationFailedMessage) + "nil");
        return false;
    }
    if (!valid) {
        SystemLog::write(notValidMessage);
        return false;
    }
    return true;
}

// A selector for which access() gives nothing is refused, whoever the caller is.
bool ConnectionHandler::isAuthorized(const platform::PeerCredentials&, std::string_view selector) {
    // Reads answer about the peer's own user's connection only; changes pass
    // mayChangeConnection in the peer's session, which can answer why not.
    return xpc::OvpnHelperServiceConnection::access(selector).has_value();
}

// The tests run from the plainest right to the weakest. If user 1000 owns the connection and still
// has a peer, user 1001 may change it only while the seat file names 1001 as active. The lookup of
// the owner's peers waits on connectionHelperQueue_, so this must not be called from a block on
// that queue.
bool ConnectionHandler::mayChangeConnection(uid_t user) {
    if (user == 0) return true;
    const auto owner = helper_->owner();
    if (!owner || *owner == user) return true;
    // A connection left by a user who has no peer connected any more may be taken over.
    if (!hasConnectionOf(*owner)) return true;
    // An empty result equals no user, so a missing or malformed seat file means refusal.
    return activeSeatUser() == user;
}

std::optional<uid_t> ConnectionHandler::activeSeatUser() const {
    std::ifstream state(helper_->paths().seatStatePath);
    std::string line;
    while (std::getline(state, line)) {
        if (line.rfind("ACTIVE_UID=", 0) != 0) continue;
        // 11 is the length of "ACTIVE_UID=". The first such line decides; if its value is bad,
        // later lines are not tried.
        const std::string number = line.substr(11);
        // Ten digits are enough for a 32-bit id and keep stoull from overflowing. A sign or a
        // space is refused too, which stoull alone would accept.
        if (number.empty() || number.size() > 10 || number.find_first_not_of("0123456789") != std::string::npos) {
            return std::nullopt;
        }
        const unsigned long long value = std::stoull(number);
        // The highest value conventionally means "no user". With a 32-bit uid_t, 4294967294 still
        // passes, while 4294967295 and 9999999999 stop here, before the cast could cut them down
        // to some other user's id.
        if (value >= static_cast<uid_t>(-1)) return std::nullopt;
        return static_cast<uid_t>(value);
    }
    return std::nullopt;
}

// Counts the connections already admitted, without the one being checked: with a limit of 3, a
// user holding 2 gets another and a user holding 3 does not. Root has no limit.
bool ConnectionHandler::hasRoomFor(uid_t user) {
    if (user == 0) return true;
    std::size_t held = 0;
    connectionHelperQueue_->sync([&] {
        for (const auto& connection : connections_) held += connection->effectiveUserIdentifier() == user ? 1 : 0;
    });
    return held < maxConnectionsPerUser_;
}

void ConnectionHandler::configure(const platform::Connection::Ptr& connection) {
    const auto peer = connection->peerCredentials();
    connection->setExportedInterface(xpc::OvpnHelperServiceConnection::interface());
    // The session gets the right to change as a function and asks at the time of a request, since
    // owner and active seat may change while the peer is connected. If the handler is gone, the
    // answer is no.
    auto session = std::make_shared<HelperSession>(helper_, peer, [weak = weak_from_this()](uid_t user) {
        auto self = weak.lock();
        return self && self->mayChangeConnection(user);
    });
    connection->setExportedObject(std::make_shared<xpc::OvpnHelperServiceConnectionExporter>(std::move(session)));
    connection->setRemoteObjectInterface(xpc::OvpnHelperAppConnection::interface());
    connection->setAuthorizationHandler(
        [weak = weak_from_this()](const platform::PeerCredentials& caller, std::string_view selector) {
            auto self = weak.lock();
            return self && self->isAuthorized(caller, selector);
        });
    // Holds the connection itself, so that it still exists when the queued block removes it.
    connection->setInvalidationHandler([weak = weak_from_this(), connection] {
        auto self = weak.lock();
        if (!self) return;
        self->connectionHelperQueue_->async([weak, connection] {
            if (auto handler = weak.lock()) handler->remove(connection);
            // Drops the handler and with it the reference it holds. The erase that remove() queued
            // runs after this block, so the set still holds the connection here.
            connection->setInvalidationHandler(nullptr);
        });
    });
}

// Waits for the block, so the peer is in the set and has its first state before the caller resumes
// it. As reports use the same serial queue, none can fall between the insertion and that first
// state.
void ConnectionHandler::add(const platform::Connection::Ptr& connection) {
    connectionHelperQueue_->sync([this, &connection] {
        connections_.insert(connection);
        // Only the owner's peers learn of the running connection.
        if (auto driver = helper_->ovpnDriverOf(connection->effectiveUserIdentifier())) {
            xpc::OvpnHelperAppConnectionProxy proxy(connection->remoteObjectProxy());
            proxy.ovpnStateChangedWithState(rawValue(driver->state()), driver->identifier());
        }
    });
}

// Queued rather than waited for, because the invalidation block calls this while running on the
// same queue. Removing a connection that was never added has no effect.
void ConnectionHandler::remove(const platform::Connection::Ptr& connection) {
    connectionHelperQueue_->async([weak = weak_from_this(), connection] {
        if (auto self = weak.lock()) self->connections_.erase(connection);
    });
}

std::size_t ConnectionHandler::connectionCount() {
    std::size_t count = 0;
    connectionHelperQueue_->sync([&] { count = connections_.size(); });
    return count;
}

bool ConnectionHandler::hasConnectionOf(uid_t user) {
    bool found = false;
    // Capturing a local by reference works because sync() returns only after the block has run.
    connectionHelperQueue_->sync([&] {
        for (const auto& connection : connections_) found = found || connection->effectiveUserIdentifier() == user;
    });
    return found;
}

// Reads connections_ without going through the queue, so it must be called from a block that is
// already on it, as the send methods are.
std::vector<xpc::OvpnHelperAppConnectionProxy> ConnectionHandler::appConnections(uid_t owner) const {
    std::vector<xpc::OvpnHelperAppConnectionProxy> proxies;
    for (const auto& connection : connections_) {
        if (connection->effectiveUserIdentifier() == owner) proxies.emplace_back(connection->remoteObjectProxy());
    }
    return proxies;
}

// Each peer has its own try block, so a broken connection does not keep the report from the peers
// after it.
void ConnectionHandler::sendState(std::int64_t state, const std::string& identifier, uid_t owner) {
    for (auto& proxy : appConnections(owner)) {
        try {
            proxy.ovpnStateChangedWithState(state, identifier);
        } catch (const std::exception&) {
            // A failed delivery is not noticed.
        }
    }
}

void ConnectionHandler::sendDataUsage(std::int64_t bytesIn, std::int64_t bytesOut, uid_t owner) {
    for (auto& proxy : appConnections(owner)) {
        try {
            proxy.ovpnDataUsageWithBytesIn(bytesIn, bytesOut);
        } catch (const std::exception&) {
            // A failed delivery is not noticed.
        }
    }
}

void ConnectionHandler::sendAssignedIp(const std::string& ip, const std::string& identifier, uid_t owner) {
    for (auto& proxy : appConnections(owner)) {
        try {
            proxy.ovpnAssignIpWithIp(ip, identifier);
        } catch (const std::exception&) {
            // A failed delivery is not noticed.
        }
    }
}

void ConnectionHandler::sendRawOutput(const std::string& output, uid_t owner) {
    for (auto& proxy : appConnections(owner)) {
        try {
            proxy.ovpnRawOutputWithOutput(output);
        } catch (const std::exception&) {
            // A failed delivery is not noticed.
        }
    }
}

// Returns without waiting for any delivery. The block outlives the call and therefore copies its
// arguments. The owner is fixed at the time of the report, so a later change of owner does not
// send it to another user, and the serial queue keeps reports in the order in which they were
// queued.
void ConnectionHandler::stateChanged(std::int64_t state, const std::string& identifier, uid_t owner) {
    connectionHelperQueue_->async([weak = weak_from_this(), state, identifier, owner] {
        if (auto self = weak.lock()) self->sendState(state, identifier, owner);
    });
}

void ConnectionHandler::dataUsageChanged(std::int64_t bytesIn, std::int64_t bytesOut, uid_t owner) {
    connectionHelperQueue_->async([weak = weak_from_this(), bytesIn, bytesOut, owner] {
        if (auto self = weak.lock()) self->sendDataUsage(bytesIn, bytesOut, owner);
    });
}

void ConnectionHandler::ipAssigned(const std::string& ip, const std::string& identifier, uid_t owner) {
    connectionHelperQueue_->async([weak = weak_from_this(), ip, identifier, owner] {
        if (auto self = weak.lock()) self->sendAssignedIp(ip, identifier, owner);
    });
}

// Shares the queue with the state reports, so output stays in its place relative to them.
void ConnectionHandler::rawOutputReceived(const std::string& output, uid_t owner) {
    connectionHelperQueue_->async([weak = weak_from_this(), output, owner] {
        if (auto self = weak.lock()) self->sendRawOutput(output, owner);
    });
}

}  // namespace zelk::helper
