#pragma once

#include <sys/stat.h>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/ipc/AcceptQuota.h"
#include "platform/ipc/Connection.h"
#include "platform/ipc/Service.h"

namespace zelk::platform {

class Listener;

/// Decides about every new peer of a listener.
class ListenerDelegate {
public:
    using Ptr = std::shared_ptr<ListenerDelegate>;
    virtual ~ListenerDelegate() noexcept = default;
    /// Called on the listener's queue with a connection whose peer credentials
    /// are known and that is not yet resumed. An answer of false invalidates
    /// it. An answer of true leaves it to the delegate, which keeps a
    /// reference to it and either configures and resumes it (now or once a
    /// check made elsewhere has passed) or invalidates it; until it is
    /// resumed, whatever the peer sends waits in the socket unread.
    virtual bool shouldAcceptNewConnection(Listener& listener, const Connection::Ptr& newConnection) = 0;
};

struct ListenerOptions {
    /// Directory of the socket. It is created (mode 0755) when missing and must
    /// be a real directory owned by this process's user and writable by no one else.
    std::filesystem::path directory = defaultServiceDirectory();
    /// Mode of the socket file. Connecting needs write permission, so the
    /// default admits only the owner; 0660 with `socketGroup` admits the
    /// members of that group too.
    mode_t socketMode = 0600;
    /// Group of the socket file; none keeps this process's group. The socket
    /// gets its group and mode before it appears under its name.
    std::optional<gid_t> socketGroup;
    /// Take the listening socket that a service manager passed to this
    /// process (LISTEN_PID, LISTEN_FDS) instead of binding one; without such a
    /// socket the listener binds its own. The passed socket must be the only
    /// one, a listening Unix stream socket bound to the socket path, whose
    /// file belongs to this process's user and admits no one that
    /// `socketMode` and `socketGroup` would not; else resume() throws.
    bool adoptInheritedSocket = false;
    /// Bounds on the accepted sockets, applied on the accepting thread as
    /// soon as the peer's user is known, before anything is built for the
    /// peer. `open` is lowered further to the sockets (two descriptors each)
    /// that fit in three quarters of the descriptor limit that the process
    /// has when the listener is resumed, keeping at least 32 descriptors free.
    AcceptLimits limits;
};

/// Accepts connections on "<directory>/<serviceName>.sock". Running out of
/// descriptors, memory or threads while accepting costs the peer at hand its
/// connection (closed unread) and pauses accepting briefly; it never ends the
/// process.
class Listener : public std::enable_shared_from_this<Listener> {
public:
    using Ptr = std::shared_ptr<Listener>;

    static Ptr forService(std::string serviceName, ListenerOptions options = {});
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    /// The delegate is held strongly, for the listener's life.
    void setDelegate(ListenerDelegate::Ptr delegate);
    /// Creates the socket and starts accepting. Throws std::system_error when
    /// the directory is unsafe or the socket cannot be made. Later calls do nothing.
    void resume();
    /// Stops accepting and removes the socket file; accepted connections go on.
    void invalidate();

    const std::string& serviceName() const { return serviceName_; }
    const std::filesystem::path& socketPath() const { return socketPath_; }
    /// The queue on which the delegate is asked.
    const DispatchQueue::Ptr& queue() const { return queue_; }

    struct Tag {};
    Listener(Tag, std::string serviceName, ListenerOptions options);

private:
    struct Acceptor;
    void offer(int fd, const PeerCredentials& peer, std::shared_ptr<AcceptQuota::Ticket> ticket);

    const std::string serviceName_;
    const ListenerOptions options_;
    const std::filesystem::path socketPath_;
    const DispatchQueue::Ptr queue_;

    std::mutex mutex_;
    ListenerDelegate::Ptr delegate_;
    std::shared_ptr<Acceptor> acceptor_;
    bool resumed_ = false;
    dev_t socketDevice_ = 0;
    ino_t socketInode_ = 0;
};

}  // namespace zelk::platform
