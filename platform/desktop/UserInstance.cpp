/*
 * Keeps one process per user in charge and lets later ones hand it their links. take() tries a
 * file lock; the process that gets it calls listen(), and one that finds it busy calls send(),
 * which connects to the holder's socket, writes a request, closes its writing side and waits for a
 * short reply. Server reads the requests in Qt's event loop, decodes them and passes the links on
 * before it replies. The lock guards the socket's name: it is removed and bound only by the
 * process that holds the lock.
 */
#include "platform/desktop/UserInstance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

#include "platform/files/PrivateFiles.h"

namespace zelk::platform {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kOpen = "open";
constexpr const char* kActivate = "activate";
constexpr const char* kReply = "ok\n";
/// How long the holder waits for a peer's whole request.
constexpr std::chrono::seconds kPeerBound{5};
/// Peers served at once; more are turned away.
constexpr std::size_t kMaximumPeers = 8;
// Pause between attempts to connect in send(): a bound of one second allows about 20 of them.
constexpr std::chrono::milliseconds kConnectRetry{50};

// The default reads errno at the call, so a caller that makes other system calls in between must
// save the code and pass it, as send() does.
std::string systemError(const std::string& what, int code = errno) { return what + ": " + std::strerror(code); }

/// The address of an entry of an open folder, short whatever the folder's path.
sockaddr_un addressIn(int directory, const std::string& name) {
    // With folder descriptor 7 and app.socket the path is /proc/self/fd/7/app.socket. It holds
    // only in this process and while the folder stays open. The zeroed structure and the copy of
    // one byte less than its size keep the path terminated.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = "/proc/self/fd/" + std::to_string(directory) + "/" + name;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return address;
}

/// Whether the other end of a connected socket is this process's user.
bool peerIsSameUser(int fd) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 && length == sizeof credentials &&
           credentials.uid == ::geteuid();
}

int remainingMilliseconds(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Never negative, since poll() takes a negative timeout as no limit at all.
    return left > 0 ? static_cast<int>(left) : 0;
}

/// Waits for `events` on `fd` until the deadline; false when the time ran out or it failed.
bool await(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd p{.fd = fd, .events = events, .revents = 0};
        // The time left is worked out again on each turn, so signals that interrupt the wait do
        // not lengthen it. A positive result can also mean an error or a hang-up, which the
        // caller's next read or send then reports.
        const int ready = ::poll(&p, 1, remainingMilliseconds(deadline));
        if (ready > 0) return true;
        if (ready == 0 || errno != EINTR) return false;
    }
}

}  // namespace

/// The listening socket and the peers being read, on the listening thread's event loop.
class UserInstance::Server final {
public:
    // Takes over `listening` and closes it at the end. The descriptor must be non-blocking,
    // because acceptAll() goes on until accept4() fails.
    Server(int listening, std::function<void(std::vector<std::string>)> deliver)
        : listening_(listening), deliver_(std::move(deliver)), notifier_(listening, QSocketNotifier::Read) {
        QObject::connect(&notifier_, &QSocketNotifier::activated, &context_, [this] { acceptAll(); });
    }

    ~Server() {
        notifier_.setEnabled(false);
        // The deferred deletions in drop() need no further turn of the event loop here: the
        // notifiers and timers are children of context_ and go with it.
        for (auto& [fd, peer] : peers_) drop(peer);
        ::close(listening_);
    }

private:
    // Closing is left to drop(), not to a destructor, so a Peer can be moved out of the map. The
    // two pointers belong to context_.
    struct Peer {
        int fd = -1;
        std::string received;
        QSocketNotifier* notifier = nullptr;
        QTimer* deadline = nullptr;
    };

    void acceptAll() {
        for (;;) {
            const int fd = ::accept4(listening_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) return;  // none waiting, or a failure that the next one may not have
            // With eight peers being read, a ninth is closed without a reply, which its send()
            // reports as a failure.
            if (!peerIsSameUser(fd) || peers_.size() >= kMaximumPeers) {
                ::close(fd);
                continue;
            }
            Peer& peer = peers_[fd];
            peer.fd = fd;
            peer.notifier = new QSocketNotifier(fd, QSocketNotifier::Read, &context_);
            // Captures the descriptor and not the Peer, as the entry may be gone by the time the
            // event is handled; read() and finish() look it up again.
            QObject::connect(peer.notifier, &QSocketNotifier::activated, &context_, [this, fd] { read(fd); });
            peer.deadline = new QTimer(&context_);
            peer.deadline->setSingleShot(true);
            QObject::connect(peer.deadline, &QTimer::timeout, &context_, [this, fd] { finish(fd, false); });
            // Started once and not renewed by incoming data, so a peer that trickles bytes is
            // still dropped after five seconds.
            peer.deadline->start(kPeerBound);
        }
    }

    void read(int fd) {
        const auto found = peers_.find(fd);
        if (found == peers_.end()) return;
        Peer& peer = found->second;
        char buffer[4096];
        for (;;) {
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got > 0) {
                peer.received.append(buffer, static_cast<std::size_t>(got));
                // Checked after each piece, so at most one buffer beyond the limit is held; a
                // request of exactly 65536 bytes passes.
                if (peer.received.size() > kMaximumRequestSize) return finish(fd, false);
                continue;
            }
            // Nothing more for now: the peer stays in the map and the notifier calls again when
            // there is data.
            if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
            // Zero means the sender has shut down its writing side, which is what marks the end of
            // a request.
            return finish(fd, got == 0);  // the whole request, or a failed read
        }
    }

    /// Ends a peer: with its whole request read, the links go on and the peer is told.
    void finish(int fd, bool complete) {
        const auto found = peers_.find(fd);
        if (found == peers_.end()) return;
        // Taken out of the map before deliver_ runs: if that call processes events, a timeout for
        // this peer finds no entry and does nothing.
        Peer peer = std::move(found->second);
        peers_.erase(found);
        if (complete) {
            if (auto urls = decodeRequest(peer.received)) {
                // The reply follows only after deliver_ has returned; a request that does not
                // decode is closed without one.
                deliver_(std::move(*urls));
                (void)::send(fd, kReply, std::strlen(kReply), MSG_NOSIGNAL);
            }
        }
        drop(peer);
    }

    /// Its notifier and timer go once the event that called here has been handled.
    static void drop(Peer& peer) {
        // Disabled before the close, because the system may give the same number to the next
        // accepted connection, which an old notifier would then be watching.
        peer.notifier->setEnabled(false);
        peer.deadline->stop();
        peer.notifier->deleteLater();
        peer.deadline->deleteLater();
        ::close(peer.fd);
    }

    int listening_;
    std::function<void(std::vector<std::string>)> deliver_;
    // Declared before notifier_, so it outlives it; it is also the parent of every peer's notifier
    // and timer.
    QObject context_;
    QSocketNotifier notifier_;
    std::map<int, Peer> peers_;
};

UserInstance::UserInstance(std::string identifier, std::filesystem::path runtimeDirectory)
    : identifier_(std::move(identifier)), runtimeDirectory_(std::move(runtimeDirectory)) {}

UserInstance::~UserInstance() {
    // Must come before the folder is closed, as removing the socket goes through directory_.
    release();
    if (directory_ >= 0) ::close(directory_);
}

std::optional<std::filesystem::path> UserInstance::runtimeDirectory() {
    const char* value = std::getenv("XDG_RUNTIME_DIR");
    // An empty value fails here too, as its first character is the terminator.
    if (!value || *value != '/') return std::nullopt;
    return std::filesystem::path(value);
}

UserInstance::Taken UserInstance::take() {
    const std::string name = identifier_ + ".lock";
    // After `busy` the descriptor stays open: a repeated take() goes straight to flock(), and
    // send() needs it to notice that the holder has ended.
    if (lock_ < 0) {
        std::error_code error;
        if (directory_ < 0) directory_ = openPrivateDirectory(runtimeDirectory_, &error);
        if (directory_ < 0) {
            return {Lock::unavailable,
                    runtimeDirectory_.string() + " is not the user's own private folder: " + error.message()};
        }
        // An existing file is reused, and release() leaves it in place: were it removed, one
        // process could hold the old file while another locked a new one of the same name.
        lock_ = ::openat(directory_, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (lock_ < 0) return {Lock::unavailable, systemError("cannot open the lock " + name)};
        struct stat info {};
        // Looks at the opened descriptor and not at the name, so the file checked is the very one
        // that gets locked.
        if (::fstat(lock_, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
            ::close(lock_);
            lock_ = -1;
            return {Lock::unavailable, "the lock " + name + " is no file of the user's"};
        }
    }
    // held_ may already be true from send(), which takes the lock itself when the holder has gone.
    if (held_ || ::flock(lock_, LOCK_EX | LOCK_NB) == 0) {
        held_ = true;
        return {Lock::held, {}};
    }
    if (errno == EWOULDBLOCK) return {Lock::busy, {}};
    return {Lock::unavailable, systemError("cannot take the lock " + name)};
}

void UserInstance::release() {
    if (server_) {
        server_.reset();
        // Removed while the lock is still held: no later holder's socket is taken away.
        (void)::unlinkat(directory_, (identifier_ + ".socket").c_str(), 0);
    }
    // Closing the descriptor gives up the lock taken through it. With lock_ at -1 the next take()
    // opens and checks the file afresh, while directory_ stays open for it.
    if (lock_ >= 0) ::close(lock_);
    lock_ = -1;
    held_ = false;
}

bool UserInstance::listen(std::function<void(std::vector<std::string>)> deliver, std::string& error) {
    // Without the lock, the removal below could take away the socket of a running holder.
    if (!held_) {
        error = "the lock is not held";
        return false;
    }
    const std::string name = identifier_ + ".socket";
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = systemError("cannot make a socket");
        return false;
    }
    // What an earlier holder left: with the lock held, no one else listens there.
    (void)::unlinkat(directory_, name.c_str(), 0);
    const sockaddr_un address = addressIn(directory_, name);
    // A peer that connects between bind() and listen() is refused, and its send() tries again.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) {
        error = systemError("cannot listen on " + (runtimeDirectory_ / name).string());
        ::close(fd);
        return false;
    }
    server_ = std::make_unique<Server>(fd, std::move(deliver));
    return true;
}

UserInstance::Sent UserInstance::send(const std::vector<std::string>& urls, std::chrono::milliseconds bound) {
    // Needs an earlier take() that opened the lock, which opens the folder as well.
    if (lock_ < 0) return {Sent::Outcome::failed, "no lock"};
    const std::string request = encodeRequest(urls);
    // The same limits the holder applies, checked here so that the caller gets a reason and not
    // just a closed connection.
    if (request.size() > kMaximumRequestSize || urls.size() > kMaximumLinks) {
        return {Sent::Outcome::failed, "too many or too long links"};
    }
    const std::string name = identifier_ + ".socket";
    const sockaddr_un address = addressIn(directory_, name);
    const auto deadline = Clock::now() + bound;

    // The holder listens once it has settled: until then the socket is missing or an
    // earlier holder's. A holder that ends meanwhile leaves the lock to this process.
    int fd = -1;
    for (;;) {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return {Sent::Outcome::failed, systemError("cannot make a socket")};
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) break;
        // Saved at once, since close() and flock() may overwrite errno.
        const int failure = errno;
        ::close(fd);
        // Tried after every failed connection. Success means the holder has gone, and with held_
        // set this process may call listen() without another take().
        if (::flock(lock_, LOCK_EX | LOCK_NB) == 0) {
            held_ = true;
            return {Sent::Outcome::holderGone, {}};
        }
        // A missing socket or one nobody listens on is worth another try until the deadline; other
        // errors, such as a denied permission, end the attempt immediately.
        if ((failure != ENOENT && failure != ECONNREFUSED && failure != EAGAIN) || Clock::now() >= deadline) {
            return {Sent::Outcome::failed, systemError("cannot reach " + (runtimeDirectory_ / name).string(), failure)};
        }
        std::this_thread::sleep_for(kConnectRetry);
    }
    const auto failed = [&fd](std::string why) {
        ::close(fd);
        return Sent{Sent::Outcome::failed, std::move(why)};
    };
    // The links may hold a sign-in's one-time code: they go to this user's process only.
    if (!peerIsSameUser(fd)) return failed((runtimeDirectory_ / name).string() + " is served by another user");
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    // The socket may take only part: if 4096 of 10000 bytes go, the next turn starts at 4096. When
    // it is full, await() uses up what is left of the same deadline that covered connecting.
    for (std::size_t sent = 0; sent < request.size();) {
        const ssize_t count = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (count > 0) {
            sent += static_cast<std::size_t>(count);
        } else if (count < 0 && errno != EAGAIN && errno != EINTR) {
            return failed(systemError("cannot send the links"));
        } else if (!await(fd, POLLOUT, deadline)) {
            return failed("the running instance does not take the links");
        }
    }
    ::shutdown(fd, SHUT_WR);
    // The shutdown above tells the holder that the request is complete; this side can still read.
    std::string reply;
    char buffer[16];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        // Collects until the holder closes the connection, and gives up on a reply once 16 bytes
        // or more have come, far beyond the three expected.
        if (count > 0 && reply.size() < sizeof buffer) {
            reply.append(buffer, static_cast<std::size_t>(count));
            continue;
        }
        if (count > 0 || count == 0) break;
        if (errno == EINTR) continue;
        if (errno != EAGAIN || !await(fd, POLLIN, deadline)) break;
    }
    // A late reply counts as a failure as well, so `failed` does not prove that the links went
    // unused: the holder delivers them before it answers.
    if (reply != kReply) return failed("the running instance did not take the links");
    ::close(fd);
    return {Sent::Outcome::delivered, {}};
}

// Each part ends with a null byte: no links give "activate" and its null, 9 bytes; the links a:b
// and c:d give 5 + 4 + 4 = 13 bytes. A link must not contain a null byte, or it would be read back
// as two.
std::string UserInstance::encodeRequest(const std::vector<std::string>& urls) {
    std::string request = urls.empty() ? kActivate : kOpen;
    request += '\0';
    for (const auto& url : urls) {
        request += url;
        request += '\0';
    }
    return request;
}

std::optional<std::vector<std::string>> UserInstance::decodeRequest(const std::string& request) {
    // A request cut off inside a link is refused here. The final null also ensures that each
    // find() below succeeds.
    if (request.empty() || request.back() != '\0') return std::nullopt;
    std::vector<std::string> parts;
    for (std::size_t start = 0; start < request.size();) {
        // For "open" and "a:b", 9 bytes with their nulls, the ends are found at 4 and 8, and start
        // moves from 0 to 5 to 9, where the loop stops.
        const std::size_t end = request.find('\0', start);
        parts.push_back(request.substr(start, end - start));
        start = end + 1;
    }
    const std::string kind = parts.front();
    parts.erase(parts.begin());
    // The empty list returned here is a valid activation, distinct from nullopt; an activation
    // that carries links is refused by the next test.
    if (kind == kActivate && parts.empty()) return parts;
    if (kind != kOpen || parts.empty() || parts.size() > kMaximumLinks) return std::nullopt;
    for (const auto& url : parts) {
        // Two nulls in a row make an empty link, and one such link rejects the whole request.
        if (url.empty()) return std::nullopt;
    }
    return parts;
}

}  // namespace zelk::platform
