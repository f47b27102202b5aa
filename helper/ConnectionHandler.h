#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ZelkXPCDataStructures/OvpnHelperAppConnection.h"
#include "helper/Helper.h"
#include "platform/codesign/CodeSignature.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/ipc/Listener.h"
#include "platform/ipc/PeerCheckQueue.h"

namespace zelk::helper {

/// Decides whether the process at the other end of a new connection runs
/// code signed like the daemon.
class PeerVerifying {
public:
    using Ptr = std::shared_ptr<PeerVerifying>;
    virtual ~PeerVerifying() noexcept = default;
    /// Whether the process `peer` names runs code signed with the daemon's own
    /// certificates and is still the process that connected. Throws what the
    /// check ran into; gives up (throws) once `deadline` has passed.
    virtual bool isSignedLikeDaemon(const platform::PeerCredentials& peer, platform::CodeDeadline deadline) = 0;
};

/// The daemon's verifier: CodesignValidator on the executable that the peer
/// process runs.
class CodesignPeerVerifier final : public PeerVerifying {
public:
    bool isSignedLikeDaemon(const platform::PeerCredentials& peer, platform::CodeDeadline deadline) override;
};

/// The listener's delegate. A new peer is checked off the listener's queue
/// (PeerCheckQueue: fair between users, bounded per user); one signed like
/// the daemon is configured with its own HelperSession, resumed and kept,
/// any other is dropped unread; a user holds at most
/// `maxConnectionsPerUser` peers. Every call of a peer passes `isAuthorized`,
/// and a connect or disconnect `mayChangeConnection`. The driver's reports
/// go to the connected peers of the connection's owner only.
class ConnectionHandler final : public platform::ListenerDelegate,
                                public ConnectionStateDelegate,
                                public std::enable_shared_from_this<ConnectionHandler> {
public:
    using Ptr = std::shared_ptr<ConnectionHandler>;

    static constexpr const char* connectionHelperQueueLabel = "com.zelkvpn.osx.helper.HelperSyncQueue";
    static constexpr const char* validationFailedMessage =
        "shouldAcceptNewConnection codesign validation failed with error: ";
    static constexpr const char* notValidMessage = "shouldAcceptNewConnection codesign is not valid";

    struct Options {
        /// Null: CodesignPeerVerifier.
        PeerVerifying::Ptr verifier;
        platform::PeerCheckQueue::Options checks;
        /// How long one peer's check may take before the peer is refused.
        std::chrono::milliseconds checkTimeout = std::chrono::seconds(10);
        /// Peers one user may hold at a time (root: no bound).
        std::size_t maxConnectionsPerUser = 8;
        /// Bounds of the child that applies a template.
        TemplateTransform::Limits transformLimits = Helper::transformLimits;
    };

    /// Creates the handler and its Helper, and becomes the helper's delegate.
    static Ptr make(HelperPaths paths, const Options& options);
    static Ptr make(HelperPaths paths = {});
    ConnectionHandler(HelperPaths paths, const Options& options);

    const Helper::Ptr& helper() const { return helper_; }

    // ListenerDelegate, on the listener's queue: queues the peer's check;
    // false (the peer is dropped) when its user has too many checks queued.
    bool shouldAcceptNewConnection(platform::Listener& listener,
                                   const platform::Connection::Ptr& newConnection) override;
    /// Whether the peer is signed with the daemon's own certificates; logs
    /// why not. Also refuses a peer that is gone or replaced meanwhile.
    bool isValidPeer(const platform::Connection::Ptr& connection);
    /// The daemon's policy for every call of a peer (the connection's
    /// authorization handler): the calls of the service interface, whose
    /// answers concern the peer's own user's connection only.
    bool isAuthorized(const platform::PeerCredentials& peer, std::string_view selector);
    /// Whether `user` may start or stop the connection: root, the owner, any
    /// user when there is no owner or the owner has no peer connected any
    /// more, and else only the user of the seat's active session (the user at
    /// the computer).
    bool mayChangeConnection(uid_t user);
    /// The user of the seat's active session, from logind's seat state.
    std::optional<uid_t> activeSeatUser() const;

    /// Sets the peer's interfaces, session and handlers; the caller resumes it.
    void configure(const platform::Connection::Ptr& connection);
    /// Keeps the peer and tells it the state of its user's connection; returns once done.
    void add(const platform::Connection::Ptr& connection);
    void remove(const platform::Connection::Ptr& connection);
    // On connectionHelperQueue: to the connected peers of `owner`.
    void sendState(std::int64_t state, const std::string& identifier, uid_t owner);
    void sendDataUsage(std::int64_t bytesIn, std::int64_t bytesOut, uid_t owner);
    void sendAssignedIp(const std::string& ip, const std::string& identifier, uid_t owner);
    void sendRawOutput(const std::string& output, uid_t owner);

    // ConnectionStateDelegate, on the driver's threads.
    void stateChanged(std::int64_t state, const std::string& identifier, uid_t owner) override;
    void dataUsageChanged(std::int64_t bytesIn, std::int64_t bytesOut, uid_t owner) override;
    void ipAssigned(const std::string& ip, const std::string& identifier, uid_t owner) override;
    void rawOutputReceived(const std::string& output, uid_t owner) override;

    /// The number of open connections (read on the queue).
    std::size_t connectionCount();

private:
    std::vector<xpc::OvpnHelperAppConnectionProxy> appConnections(uid_t owner) const;
    bool hasConnectionOf(uid_t user);

    bool hasRoomFor(uid_t user);

    const Helper::Ptr helper_;
    const PeerVerifying::Ptr verifier_;
    const std::chrono::milliseconds checkTimeout_;
    const std::size_t maxConnectionsPerUser_;
    std::set<platform::Connection::Ptr> connections_;  // on connectionHelperQueue_ only
    const platform::DispatchQueue::Ptr connectionHelperQueue_;
    platform::PeerCheckQueue checks_;
};

}  // namespace zelk::helper
