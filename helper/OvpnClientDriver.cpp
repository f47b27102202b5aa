/*
 * Talks to OpenVPN's management socket from one thread that sleeps in poll until the socket, a
 * wake-up descriptor or a due hold release needs it. Other threads only queue commands or set the
 * closed flag, then wake it; reading, parsing, writing and delegate calls happen on the client
 * thread. Incoming bytes pass through the line buffer and the parser, and the replies go through
 * the same queue as outside commands. Queue, delegate and end flag each have a lock, while the
 * socket state has none because it belongs to that thread once started.
 */
#include "helper/OvpnClientDriver.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zelk::helper {

namespace {

// OpenVPN's retry back-off never waits longer than this.
constexpr std::chrono::seconds kLongestHold{300};

/// The seconds in ">HOLD:Waiting for hold release:N": how long OpenVPN would wait
/// before it tries again on its own; 0 when there is no such number.
std::chrono::seconds announcedHold(const std::string& line) {
    // The text after the last colon must be digits: "release:10" gives 10, while ">HOLD:Waiting"
    // gives 0.
    const auto colon = line.rfind(':');
    if (colon == std::string::npos) return std::chrono::seconds{0};
    std::int64_t seconds = 0;
    for (std::size_t i = colon + 1; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '\r') break;
        if (c < '0' || c > '9') return std::chrono::seconds{0};
        // Capping at each digit keeps long numbers from overflowing: 9999 goes 9, 99, 300, 300.
        seconds = std::min<std::int64_t>(seconds * 10 + (c - '0'), kLongestHold.count());
    }
    return std::chrono::seconds{seconds};
}

}  // namespace

OvpnClientDriver::OvpnClientDriver(std::string socketPath, std::string configPath, std::string username,
                                   std::string password, std::string managementPassword)
    : socketPath_(std::move(socketPath)),
      configPath_(std::move(configPath)),
      username_(std::move(username)),
      password_(std::move(password)),
      managementPassword_(std::move(managementPassword)),
      wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

OvpnClientDriver::~OvpnClientDriver() {
    // A running client thread holds a reference, so the destructor cannot begin during its loop.
    // This call matters little then, but the thread object must still be joined or detached below.
    close();
    if (clientThread_.joinable()) {
        // The thread holds the client until its loop has ended; when it drops
        // the last reference, the client ends on that very thread.
        if (clientThread_.get_id() == std::this_thread::get_id()) {
            // A thread cannot join itself.
            clientThread_.detach();
        } else {
            clientThread_.join();
        }
    }
    if (socket_ >= 0) ::close(socket_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

void OvpnClientDriver::setDelegate(std::weak_ptr<OvpnClientDriverDelegateProtocol> delegate) {
    std::lock_guard lock(delegateLock_);
    delegate_ = std::move(delegate);
}

std::shared_ptr<OvpnClientDriverDelegateProtocol> OvpnClientDriver::currentDelegate() {
    // The strong reference outlives the lock, so the delegate stays alive during a callback and
    // may call setDelegate without a deadlock.
    std::lock_guard lock(delegateLock_);
    return delegate_.lock();
}

void OvpnClientDriver::start() {
    // The exchange lets a single caller through, even when two threads call at the same time.
    if (started_.exchange(true)) return;
    // The object must already be owned by a shared_ptr, or shared_from_this throws; this is also
    // why the constructor cannot start the thread.
    clientThread_ = std::thread([self = shared_from_this()] {
        self->runLoop();
        {
            // Set under the mutex so that a waiter cannot miss the change between testing the flag
            // and going to sleep.
            std::lock_guard lock(self->endMutex_);
            self->ended_ = true;
        }
        self->endChanged_.notify_all();
    });
}

bool OvpnClientDriver::waitUntilEnded(std::chrono::milliseconds bound) {
    if (!started_.load()) return true;
    std::unique_lock lock(endMutex_);
    // This does not close the client. Called from a delegate callback it runs out the whole bound,
    // since the loop cannot end meanwhile.
    return endChanged_.wait_for(lock, bound, [this] { return ended_; });
}

void OvpnClientDriver::close() {
    // The flag is set before the wake-up; otherwise the loop could use up the wake-up, see an open
    // client and sleep again. The socket is left to the client thread, which may still be polling
    // it.
    closed_.store(true);
    wake();
}

void OvpnClientDriver::wake() {
    if (wakeFd_ >= 0) {
        const std::uint64_t one = 1;
        // The result can be ignored: the counter adds up, and a write refused because it is full
        // leaves the descriptor readable anyway.
        [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
    }
}

void OvpnClientDriver::send(std::string command) {
    {
        std::lock_guard lock(msgQueueLock_);
        // Queued before the wake-up, so the loop finds the command when it next decides whether to
        // poll for writing.
        msgQueue_.push_back(std::move(command));
    }
    wake();
}

std::optional<std::string> OvpnClientDriver::dequeueMessage() {
    std::lock_guard lock(msgQueueLock_);
    if (msgQueue_.empty()) return std::nullopt;
    std::string message = std::move(msgQueue_.front());
    msgQueue_.pop_front();
    return message;
}

bool OvpnClientDriver::hasPendingOutput() {
    // Needs no lock because only the client thread touches it.
    if (!unwritten_.empty()) return true;
    std::lock_guard lock(msgQueueLock_);
    return !msgQueue_.empty();
}

std::string OvpnClientDriver::managementEscaped(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        // A line end would finish the command and start another one.
        if (c == '\r' || c == '\n') continue;
        // Inside double quotes a backslash or quote needs a backslash before it: a"b\c becomes
        // a\"b\\c.
        if (c == '\\') {
            escaped += "\\\\";
        } else if (c == '"') {
            escaped += "\\\"";
        } else {
            escaped += c;
        }
    }
    return escaped;
}

bool OvpnClientDriver::connect() {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path is copied with its closing NUL, so it must be at least one byte shorter than
    // sun_path.
    if (socketPath_.empty() || socketPath_.size() >= sizeof(address.sun_path)) return false;
    std::memcpy(address.sun_path, socketPath_.c_str(), socketPath_.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // A local connect completes at once: nobody but root can enter the
    // socket's directory, so no other client fills OpenVPN's backlog.
    int result;
    do {
        result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (result != 0 && errno == EINTR);
    // A refused connection still returns true, with the reason kept, so that runLoop reports it
    // and closes the descriptor. False means that there is no socket at all.
    if (result != 0) connectError_ = errno;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    connecting_ = false;
    socket_ = fd;
    return true;
}

void OvpnClientDriver::runLoop() {
    if (closed_.load() || !connect()) return;
    // On an error the event closes the client, so the loop below is skipped and the socket is
    // closed after it.
    if (connectError_ != 0) {
        handleEvent(StreamEvent::errorOccurred);
    } else if (!connecting_) {
        handleEvent(StreamEvent::openCompleted);
    }

    while (!closed_.load()) {
        pollfd fds[2] = {};
        fds[0].fd = socket_;
        // While connecting, writability means the connection is made (or failed).
        fds[0].events = static_cast<short>(connecting_ ? POLLOUT : POLLIN | (hasPendingOutput() ? POLLOUT : 0));

        fds[1].fd = wakeFd_;
        fds[1].events = POLLIN;
        // Without a pending hold the timeout is -1 and poll sleeps until a descriptor is ready.
        if (::poll(fds, 2, millisecondsUntilRelease()) < 0) {
            if (errno == EINTR) continue;
            handleEvent(StreamEvent::errorOccurred);
            break;
        }
        if (fds[1].revents & POLLIN) {
            // One read resets the counter, however many wake-ups have gathered; left unread, it
            // would make poll return at once each time.
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t n = ::read(wakeFd_, &count, sizeof count);
        }
        if (closed_.load()) break;
        // Has to come before the test for no events, because a poll that timed out for the release
        // reports none on the socket.
        releaseHoldIfDue();
        const short revents = fds[0].revents;
        if (revents == 0) continue;

        if (connecting_) {
            int error = 0;
            socklen_t length = sizeof error;
            if (::getsockopt(socket_, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
            if (error != 0) {
                handleEvent(StreamEvent::errorOccurred);
                break;
            }
            connecting_ = false;
            handleEvent(StreamEvent::openCompleted);
            continue;
        }
        if (revents & (POLLIN | POLLHUP | POLLERR)) {
            // Reading comes before the end or error is reported, so lines that arrived just before
            // OpenVPN hung up are still handled.
            handleEvent(StreamEvent::bytesAvailable);
            if (closed_.load()) break;
            if (readFailed_ || ((revents & POLLERR) && !endReached_)) {
                handleEvent(StreamEvent::errorOccurred);
                break;
            }
            if (endReached_) {
                handleEvent(StreamEvent::endEncountered);
                break;
            }
        }
        if ((revents & POLLOUT) && !closed_.load()) handleEvent(StreamEvent::spaceAvailable);
    }
    ::close(socket_);
    // Keeps the destructor from closing the same descriptor number again.
    socket_ = -1;
}

void OvpnClientDriver::handleEvent(StreamEvent event) {
    switch (event) {
        case StreamEvent::bytesAvailable:
            for (const auto& item : readLines()) {
                // An item, or a delegate called for it, can close the client; the rest of the
                // batch is then dropped.
                if (closed_.load()) break;
                if (item.kind == ManagementLineBuffer::Item::Kind::passwordPrompt) {
                    handleManagementPasswordPrompt();
                } else {
                    handle(item.text);
                }
            }
            break;
        case StreamEvent::spaceAvailable: writeNextMessage(); break;
        case StreamEvent::errorOccurred:
            // An error closes the client before the delegate hears of it, whereas an ordinary end
            // closes it without a delegate call.
            close();
            if (auto delegate = currentDelegate()) delegate->ovpnClientErrorOccurred();
            break;
        case StreamEvent::endEncountered: close(); break;
        case StreamEvent::openCompleted:
            // OpenVPN prompts once as it accepts and reads the next line as the password:
            // it goes out at once rather than a round trip later.
            if (!managementPassword_.empty()) send(managementPassword_ + "\r\n");
            break;
    }
}

std::vector<ManagementLineBuffer::Item> OvpnClientDriver::readLines() {
    std::vector<ManagementLineBuffer::Item> items;
    if (socket_ < 0) return items;
    // Reads until the non-blocking socket has nothing more. The end and failures are only noted in
    // flags, so the lines collected before them are still returned.
    for (;;) {
        char buffer[1024];
        const ssize_t n = ::recv(socket_, buffer, sizeof buffer, 0);
        if (n > 0) {
            auto more = lineBuffer_.append(std::string_view(buffer, static_cast<std::size_t>(n)));
            items.insert(items.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
            continue;
        }
        if (n == 0) {
            endReached_ = true;
        } else if (errno == EINTR) {
            continue;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
            readFailed_ = true;
        }
        break;
    }
    return items;
}

void OvpnClientDriver::handle(const std::string& line) {
    switch (parser_.outputType(line)) {
        case OvpnOutputType::unknown: break;
        case OvpnOutputType::hold: {
            send("state on\r\n");
            send("bytecount 1\r\n");
            // OpenVPN holds at its start (no wait) and before each retry after a
            // restart, announcing the wait its back-off asks for.
            const auto wait = announcedHold(line);
            // A wait of 0 releases at once and drops any release still pending. With a wait of 10
            // only the deadline is stored, and the poll timeout brings the loop back for it.
            if (wait.count() == 0) {
                holdReleaseAt_.reset();
                send("hold release\r\n");
            } else {
                holdReleaseAt_ = std::chrono::steady_clock::now() + wait;
            }
            break;
        }
        case OvpnOutputType::state:
            // A line that does not parse into a command is ignored, here and in the cases below.
            if (auto command = OvpnStateCommand::make(line)) {
                if (auto delegate = currentDelegate()) delegate->ovpnStateCommandReceived(*command);
            }
            break;
        case OvpnOutputType::password:
            if (auto command = OvpnPasswordCommand::make(line)) handlePassword(*command);
            break;
        case OvpnOutputType::byteCount:
            if (auto command = OvpnByteCountCommand::make(line)) {
                if (auto delegate = currentDelegate()) {
                    delegate->ovpnDataUsageReceived(OvpnDataUsage{command->bytesIn, command->bytesOut});
                }
            }
            break;
    }
}

void OvpnClientDriver::releaseHoldIfDue() {
    if (!holdReleaseAt_ || std::chrono::steady_clock::now() < *holdReleaseAt_) return;
    // Cleared first, so that each hold is released once.
    holdReleaseAt_.reset();
    send("hold release\r\n");
}

int OvpnClientDriver::millisecondsUntilRelease() const {
    if (!holdReleaseAt_) return -1;
    // Rounding up turns 0.4 ms into 1; rounding down would give 0 and make the loop spin until the
    // deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*holdReleaseAt_ - std::chrono::steady_clock::now());
    // A deadline already past must give 0, because poll takes a negative timeout as no timeout.
    // The upper bound of 300000 fits an int.
    return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, kLongestHold.count() * 1000));
}

void OvpnClientDriver::handlePassword(const OvpnPasswordCommand& command) {
    switch (command.state) {
        case OvpnPasswordCommand::OvpnPasswordState::waitingForAuthData:
            send("username 'Auth' \"" + managementEscaped(username_) + "\"\r\n");
            send("password 'Auth' \"" + managementEscaped(password_) + "\"\r\n");
            break;
        case OvpnPasswordCommand::OvpnPasswordState::authError:
            // Refused credentials are reported without closing the client, unlike the error event;
            // the connection stays open until someone closes it.
            if (auto delegate = currentDelegate()) delegate->ovpnClientErrorOccurred();
            break;
    }
}

void OvpnClientDriver::handleManagementPasswordPrompt() {
    // Without a password there is nothing to answer, so prompts are ignored.
    if (managementPassword_.empty()) return;
    // The password was sent on connecting; OpenVPN asks again only when it refused it.
    if (managementPasswordPrompted_) handleEvent(StreamEvent::errorOccurred);
    managementPasswordPrompted_ = true;
}

void OvpnClientDriver::writeNextMessage() {
    // Everything queued goes in one write: OpenVPN then reads the commands of a hold
    // (state, byte count, release) at once rather than waking for each.
    while (auto message = dequeueMessage()) unwritten_ += *message;
    if (unwritten_.empty()) return;
    for (;;) {
        // With MSG_NOSIGNAL a closed peer gives an error here instead of a SIGPIPE, which by
        // default ends the process.
        const ssize_t n = ::send(socket_, unwritten_.data(), unwritten_.size(), MSG_NOSIGNAL);
        if (n >= 0) {
            // What was not taken is written first the next time.
            unwritten_.erase(0, static_cast<std::size_t>(n));
            return;
        }
        if (errno == EINTR) continue;
        // A full socket buffer is no error: the text stays in place, hasPendingOutput stays true,
        // and the loop polls for room to write again.
        if (errno != EAGAIN && errno != EWOULDBLOCK) handleEvent(StreamEvent::errorOccurred);
        return;
    }
}

}  // namespace zelk::helper
