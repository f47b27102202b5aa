#include "platform/ipc/Listener.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

namespace zelk::platform {

namespace {

[[noreturn]] void fail(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

/// Makes sure `directory` exists and that only this process's user can change what is in it.
void prepareDirectory(const std::filesystem::path& directory) {
    struct stat info {};
    if (::lstat(directory.c_str(), &info) != 0) {
        if (errno != ENOENT) fail(errno, "service directory " + directory.native());
        if (::mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) fail(errno, "create " + directory.native());
        if (::lstat(directory.c_str(), &info) != 0) fail(errno, "service directory " + directory.native());
        if (S_ISDIR(info.st_mode) && info.st_uid == ::geteuid()) ::chmod(directory.c_str(), 0755);
        if (::lstat(directory.c_str(), &info) != 0) fail(errno, "service directory " + directory.native());
    }
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        fail(EPERM, "unsafe service directory " + directory.native());
    }
}

/// The listening socket that a service manager passed to this process for
/// `path`, or -1 when none was passed to it (no LISTEN_PID, or another
/// process's). Throws when what was passed is not that socket.
int takeInheritedSocket(const std::filesystem::path& path, const ListenerOptions& options) {
    const char* pidText = std::getenv("LISTEN_PID");
    const char* countText = std::getenv("LISTEN_FDS");
    if (!pidText || !countText) return -1;
    const std::string pid = pidText;
    const std::string count = countText;
    if (pid.empty() || pid.size() > 10 || pid.find_first_not_of("0123456789") != std::string::npos ||
        std::stoull(pid) != static_cast<unsigned long long>(::getpid())) {
        return -1;
    }
    // Meant for this process only: nothing it starts inherits them.
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    if (count != "1") fail(EINVAL, "expected one inherited socket, got LISTEN_FDS=" + count);
    constexpr int fd = 3;  // the first passed descriptor
    auto option = [&](int name) {
        int value = -1;
        socklen_t length = sizeof value;
        if (::getsockopt(fd, SOL_SOCKET, name, &value, &length) != 0) fail(errno, "inherited socket");
        return value;
    };
    if (option(SO_DOMAIN) != AF_UNIX || option(SO_TYPE) != SOCK_STREAM || option(SO_ACCEPTCONN) != 1) {
        fail(EINVAL, "the inherited descriptor is no listening Unix stream socket");
    }
    sockaddr_un address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) fail(errno, "inherited socket");
    const std::size_t header = offsetof(sockaddr_un, sun_path);
    const std::size_t pathLength = length > header ? length - header : 0;
    const std::string bound(address.sun_path, ::strnlen(address.sun_path, pathLength));
    if (bound.empty() || bound != path.native()) fail(EINVAL, "the inherited socket is not bound to " + path.native());
    // Who may connect is decided by the file: no one more than this
    // listener's own socket would admit.
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) fail(errno, "inherited socket " + path.native());
    const gid_t group = options.socketGroup.value_or(::getegid());
    if (!S_ISSOCK(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 0222 & ~options.socketMode) != 0 ||
        ((info.st_mode & S_IWGRP) != 0 && info.st_gid != group)) {
        fail(EPERM, "the inherited socket's file admits more peers than it should: " + path.native());
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 || ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
        fail(errno, "inherited socket");
    }
    return fd;
}

/// The soft limit of descriptors of this process; none when unlimited or unknown.
std::optional<std::size_t> descriptorLimit() {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return std::nullopt;
    return static_cast<std::size_t>(files.rlim_cur);
}

/// `limits` with `open` lowered to the sockets, two descriptors each, that
/// fit in three quarters of `descriptors`, keeping at least 32 free for the
/// rest of the process.
AcceptLimits limitsWithin(AcceptLimits limits, std::optional<std::size_t> descriptors) {
    if (!descriptors) return limits;
    constexpr std::size_t kPerSocket = 2;  // the socket and its session's eventfd
    const std::size_t reserve = std::max<std::size_t>(*descriptors / 4, 32);
    const std::size_t fit = *descriptors > reserve + kPerSocket ? (*descriptors - reserve) / kPerSocket : 1;
    limits.open = std::min(limits.open, fit);
    return limits;
}

}  // namespace

/// The accepting thread's state; shared with the thread, which outlives nothing else.
struct Listener::Acceptor {
    int listenFd = -1;
    int wakeFd = -1;
    // Given up when descriptors run out, to take one waiting peer off the
    // backlog and close it: the peer learns at once, and poll() does not
    // report the same peer again and again.
    int spareFd = -1;
    std::atomic<bool> stop{false};
    std::shared_ptr<AcceptQuota> quota;

    ~Acceptor() {
        if (listenFd >= 0) ::close(listenFd);
        if (wakeFd >= 0) ::close(wakeFd);
        if (spareFd >= 0) ::close(spareFd);
    }

    void wake() const {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(wakeFd, &one, sizeof one);
        quota->wake();
    }

    void run(const std::weak_ptr<Listener>& weak);

private:
    static constexpr auto kPause = std::chrono::milliseconds(100);
    void pause() { quota->wait(kPause, stop, false); }
    void dropWaitingPeer();
};

void Listener::Acceptor::dropWaitingPeer() {
    if (spareFd >= 0) ::close(spareFd);
    const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) ::close(fd);
    spareFd = ::open("/", O_PATH | O_CLOEXEC);
}

void Listener::Acceptor::run(const std::weak_ptr<Listener>& weak) {
    while (!stop) {
        if (!quota->hasRoom()) {
            // As many sockets open as the descriptors allow: new peers wait
            // in the backlog until one of them closes.
            quota->wait(std::chrono::seconds(1), stop, true);
            continue;
        }
        pollfd fds[2] = {{.fd = listenFd, .events = POLLIN, .revents = 0},
                         {.fd = wakeFd, .events = POLLIN, .revents = 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno != EINTR) pause();
            continue;
        }
        if (stop) return;
        if (!(fds[0].revents & POLLIN)) continue;
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE) {
                dropWaitingPeer();
                pause();
            } else if (errno == ENOBUFS || errno == ENOMEM) {
                pause();
            }
            continue;
        }
        ucred credentials{};
        socklen_t length = sizeof credentials;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
            ::close(fd);
            continue;
        }
        std::shared_ptr<AcceptQuota::Ticket> ticket;
        try {
            ticket = quota->admit(credentials.uid);
        } catch (const std::exception&) {
            ::close(fd);
            pause();
            continue;
        }
        if (!ticket) {
            // Beyond a bound of its user or of all: closed before anything is built for it.
            ::close(fd);
            continue;
        }
        auto listener = weak.lock();
        if (!listener) {
            ::close(fd);
            return;
        }
        try {
            listener->offer(fd, PeerCredentials{.pid = credentials.pid, .uid = credentials.uid, .gid = credentials.gid},
                            std::move(ticket));
        } catch (const std::exception&) {
            // The connection could not be built (its socket is closed): out of
            // descriptors, memory or threads.
            pause();
        }
    }
}

Listener::Listener(Tag, std::string serviceName, ListenerOptions options)
    : serviceName_(std::move(serviceName)),
      options_(std::move(options)),
      socketPath_(serviceSocketPath(serviceName_, options_.directory)),
      queue_(DispatchQueue::serial("com.zelkvpn.ipc." + serviceName_ + ".listener")) {}

Listener::Ptr Listener::forService(std::string serviceName, ListenerOptions options) {
    return std::make_shared<Listener>(Tag{}, std::move(serviceName), std::move(options));
}

Listener::~Listener() { invalidate(); }

void Listener::setDelegate(ListenerDelegate::Ptr delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

void Listener::resume() {
    std::lock_guard lock(mutex_);
    if (resumed_) return;
    prepareDirectory(options_.directory);

    auto acceptor = std::make_shared<Acceptor>();
    acceptor->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (acceptor->wakeFd < 0) fail(errno, "eventfd");
    if (options_.adoptInheritedSocket) acceptor->listenFd = takeInheritedSocket(socketPath_, options_);
    if (acceptor->listenFd < 0) {
        acceptor->listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (acceptor->listenFd < 0) fail(errno, "socket");

        // Bind under a private name, give it its mode, start listening, then move
        // it into place: peers never see the socket with a mode it should not have,
        // and a stale socket of an earlier run is replaced in one step.
        const std::filesystem::path staging =
            options_.directory / ("." + serviceName_ + "." + std::to_string(::getpid()) + ".tmp");
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (staging.native().size() >= sizeof address.sun_path) fail(ENAMETOOLONG, staging.native());
        std::memcpy(address.sun_path, staging.c_str(), staging.native().size() + 1);
        ::unlink(staging.c_str());
        if (::bind(acceptor->listenFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            fail(errno, "bind " + staging.native());
        }
        auto unlinkStaging = [&](int error, const std::string& what) {
            ::unlink(staging.c_str());
            fail(error, what);
        };
        if (options_.socketGroup && ::lchown(staging.c_str(), static_cast<uid_t>(-1), *options_.socketGroup) != 0) {
            unlinkStaging(errno, "chown " + staging.native());
        }
        if (::chmod(staging.c_str(), options_.socketMode) != 0) unlinkStaging(errno, "chmod " + staging.native());
        if (::listen(acceptor->listenFd, SOMAXCONN) != 0) unlinkStaging(errno, "listen");

        struct stat existing {};
        if (::lstat(socketPath_.c_str(), &existing) == 0 && !S_ISSOCK(existing.st_mode)) {
            unlinkStaging(EEXIST, "not a socket: " + socketPath_.native());
        }
        if (::rename(staging.c_str(), socketPath_.c_str()) != 0) {
            unlinkStaging(errno, "rename to " + socketPath_.native());
        }
        struct stat bound {};
        if (::lstat(socketPath_.c_str(), &bound) == 0) {
            socketDevice_ = bound.st_dev;
            socketInode_ = bound.st_ino;
        }
    }

    acceptor->spareFd = ::open("/", O_PATH | O_CLOEXEC);
    acceptor->quota = std::make_shared<AcceptQuota>(limitsWithin(options_.limits, descriptorLimit()));
    std::weak_ptr<Listener> weak = weak_from_this();
    std::thread([acceptor, weak] { acceptor->run(weak); }).detach();
    acceptor_ = acceptor;
    resumed_ = true;
}

void Listener::offer(int fd, const PeerCredentials& peer, std::shared_ptr<AcceptQuota::Ticket> ticket) {
    auto connection = Connection::accepted(fd, peer, serviceName_, std::move(ticket));
    queue_->async([weak = weak_from_this(), connection] {
        bool accepted = false;
        try {
            auto listener = weak.lock();
            ListenerDelegate::Ptr delegate;
            if (listener) {
                std::lock_guard lock(listener->mutex_);
                delegate = listener->delegate_;
            }
            accepted = listener && delegate && delegate->shouldAcceptNewConnection(*listener, connection);
        } catch (const std::exception&) {
            // The delegate could not decide (out of memory or threads): the peer goes.
        }
        if (accepted) return;
        try {
            connection->invalidate();
        } catch (const std::exception&) {
            // Its handler cannot be queued; the socket closes with the last reference.
        }
    });
}

void Listener::invalidate() {
    std::shared_ptr<Acceptor> acceptor;
    {
        std::lock_guard lock(mutex_);
        acceptor = std::move(acceptor_);
        if (!acceptor) return;
        // Remove the socket file only while it is still the one this listener made.
        struct stat info {};
        if (::lstat(socketPath_.c_str(), &info) == 0 && info.st_dev == socketDevice_ && info.st_ino == socketInode_) {
            ::unlink(socketPath_.c_str());
        }
    }
    acceptor->stop = true;
    acceptor->wake();
}

}  // namespace zelk::platform
