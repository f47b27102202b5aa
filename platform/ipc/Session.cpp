/*
 * Runs one socket connection from start to close. start() launches a detached thread in run(),
 * which connects if there is a path, reads frames in loop(), hands the decoded messages to the
 * owner, and finally closes the socket and reports why. send() writes on the caller's thread and
 * leaves what the socket refuses in out_, which a temporary flusher thread drains. The descriptor,
 * the queue and the flags change under mutex_, while the atomics stop_ and inFlight_ are also read
 * without it. stopWith() wakes every waiting thread, so that run() can clean up.
 */
#include "platform/ipc/Session.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

namespace zelk::platform::detail {

// The empty path is what tells run() to skip connecting.
std::shared_ptr<Session> Session::accepted(int fd, Events events, std::shared_ptr<void> hold) {
    auto session = std::make_shared<Session>(Tag{}, fd, std::filesystem::path(), std::move(events));
    session->hold_ = std::move(hold);
    return session;
}

std::shared_ptr<Session> Session::connecting(std::filesystem::path path, Events events) {
    return std::make_shared<Session>(Tag{}, -1, std::move(path), std::move(events));
}

Session::Session(Tag, int fd, std::filesystem::path path, Events events)
    : path_(std::move(path)), events_(std::move(events)), fd_(fd) {
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // The destructor does not run when a constructor throws, so fd is still open for the caller to
    // close.
    if (wakeFd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

Session::~Session() {
    // The thread holds a reference while it runs, so it has ended here.
    if (fd_ >= 0) ::close(fd_);
    ::close(wakeFd_);
}

void Session::start() {
    {
        std::lock_guard lock(mutex_);
        if (started_) return;
        started_ = true;
    }
    // The captured reference keeps the session alive until run() returns, even if the owner has
    // let go of it.
    std::thread([self = shared_from_this()] { self->run(); }).detach();
}

void Session::stopWith(CloseReason reason) {
    ended_ = true;
    // The first reason wins: after an output overflow the shutdown makes recv return 0, and the
    // peerClosed that follows does not replace outputOverflow.
    if (!stopReason_) stopReason_ = reason;
    stop_ = true;
    // Ends a read blocked on the socket, the flusher's wait and a paused reader's.
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    const std::uint64_t one = 1;
    // Nothing reads the eventfd, so it stays readable and a flusher that polls only later still
    // wakes.
    [[maybe_unused]] auto written = ::write(wakeFd_, &one, sizeof one);
    changed_.notify_all();
}

void Session::close() {
    std::lock_guard lock(mutex_);
    stopWith(CloseReason::localClose);
}

void Session::messageHandled() {
    // fetch_sub returns the old count, so only the step from 256 to 255 wakes the reader. Taking
    // the mutex keeps the notification from falling between the reader's check and its sleep.
    if (inFlight_.fetch_sub(1) == kMaxMessagesInFlight) {
        std::lock_guard lock(mutex_);
        changed_.notify_all();
    }
}

bool Session::send(Bytes frame) {
    std::lock_guard lock(mutex_);
    if (ended_) return false;
    if (outBytes_ + frame.size() > kMaxPendingOutput) {
        stopWith(CloseReason::outputOverflow);
        return false;
    }
    // Writing directly while older output waits would put this frame ahead of it, or in the middle
    // of a half-sent one.
    if (ready_ && out_.empty()) {
        // Usually the socket takes the whole frame at once, and nothing waits.
        std::size_t offset = 0;
        while (offset < frame.size()) {
            // The socket is in blocking mode for the reader, so each send asks not to wait;
            // MSG_NOSIGNAL turns a SIGPIPE into an error return.
            const ssize_t n = ::send(fd_, frame.data() + offset, frame.size() - offset, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                stopWith(CloseReason::peerClosed);
                return false;
            }
            offset += static_cast<std::size_t>(n);
        }
        if (offset == frame.size()) return true;
        // If the socket took 600 of 1000 bytes, outOffset_ becomes 600 and outBytes_ grows by the
        // 400 left.
        outOffset_ = offset;
        outBytes_ += frame.size() - offset;
        out_.push_back(std::move(frame));
        startFlusherLocked();
        return true;
    }
    // Behind output that waits (a flusher writes it), or before the socket is ready.
    outBytes_ += frame.size();
    out_.push_back(std::move(frame));
    return true;
}

// Needs mutex_. A full socket also answers true, with the rest left in out_; false means that the
// write failed.
bool Session::flushLocked() {
    while (!out_.empty()) {
        const Bytes& frame = out_.front();
        const ssize_t n =
            ::send(fd_, frame.data() + outOffset_, frame.size() - outOffset_, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        outOffset_ += static_cast<std::size_t>(n);
        outBytes_ -= static_cast<std::size_t>(n);
        if (outOffset_ == frame.size()) {
            out_.pop_front();
            outOffset_ = 0;
        }
    }
    return true;
}

void Session::startFlusherLocked() {
    if (flushing_) return;
    try {
        std::thread([self = shared_from_this()] { self->flushUntilDone(); }).detach();
        // The new thread cannot clear this flag too early, because it first needs the mutex that
        // the caller holds.
        flushing_ = true;
    } catch (const std::system_error&) {
        // No thread to wait for the socket: the output cannot be delivered.
        stopWith(CloseReason::outputOverflow);
    }
}

void Session::flushUntilDone() {
    int fd;
    {
        std::lock_guard lock(mutex_);
        fd = fd_;  // stays open until this thread has ended
    }
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            // Checked under the lock that send() queues under, so a new frame is either seen here
            // or finds flushing_ false and can start another flusher.
            if (stop_ || out_.empty()) {
                flushing_ = false;
                changed_.notify_all();
                return;
            }
        }
        pollfd fds[2] = {{.fd = fd, .events = POLLOUT, .revents = 0}, {.fd = wakeFd_, .events = POLLIN, .revents = 0}};
        // Waits without the mutex, so that other threads can go on queueing frames or stop the
        // session.
        const int ready = ::poll(fds, 2, -1);
        std::lock_guard lock(mutex_);
        const bool failed = (ready < 0 && errno != EINTR) ||
                            (!stop_ && (fds[0].revents & (POLLOUT | POLLERR | POLLHUP)) && !flushLocked());
        if (failed) stopWith(CloseReason::peerClosed);
    }
}

bool Session::connectSocket(PeerCredentials& peer) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& path = path_.native();
    if (path.size() >= sizeof address.sun_path) {
        ::close(fd);
        return false;
    }
    // The size check above leaves room for the NUL that the extra byte copies.
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // A listener whose backlog is full makes connect wait; bound that wait.
    const timeval timeout{.tv_sec = 5, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return false;
    }
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        ::close(fd);
        return false;
    }
    peer = PeerCredentials{.pid = credentials.pid, .uid = credentials.uid, .gid = credentials.gid};
    // Published only once connected, and under the mutex, because close() may look at fd_ from
    // another thread.
    std::lock_guard lock(mutex_);
    fd_ = fd;
    return true;
}

void Session::run() {
    if (!path_.empty()) {
        PeerCredentials peer;
        if (stop_ || !connectSocket(peer)) {
            {
                std::lock_guard lock(mutex_);
                ended_ = true;
                out_.clear();
            }
            if (events_.closed) events_.closed(stop_ ? CloseReason::localClose : CloseReason::connectFailed);
            return;
        }
        // ready_ is still false here, so frames sent from this callback are queued and go out when
        // loop() starts.
        if (events_.connected) events_.connected(peer);
    }
    loop();
    CloseReason reason;
    {
        std::unique_lock lock(mutex_);
        stopWith(CloseReason::peerClosed);  // keeps an earlier reason; ends the flusher's wait
        ready_ = false;
        reason = *stopReason_;
        // The flusher polls a copy of the descriptor, so it must end before the close, after which
        // the number could be reused. Waiting releases the mutex that the flusher needs to finish.
        changed_.wait(lock, [&] { return !flushing_; });
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        out_.clear();
        outBytes_ = 0;
    }
    // Called without the mutex, so the owner may call back into the session without a deadlock.
    if (events_.closed) events_.closed(reason);
}

void Session::loop() {
    {
        std::lock_guard lock(mutex_);
        // Reads block until the peer sends or the session is stopped; sends never block.
        const int flags = ::fcntl(fd_, F_GETFL);
        // On a non-blocking socket an idle recv would fail with EAGAIN, which the read loop would
        // take for a closed peer.
        if (flags < 0 || ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) != 0) {
            stopWith(CloseReason::peerClosed);
            return;
        }
        // Set in the same locked section as the first flush, so no direct send can overtake frames
        // queued earlier.
        ready_ = true;
        if (!flushLocked()) {
            stopWith(CloseReason::peerClosed);
            return;
        }
        if (!out_.empty()) startFlusherLocked();
    }
    // Lives outside the loop because a frame may be spread over several reads.
    FrameReader reader;
    std::uint8_t buffer[64 * 1024];
    const auto deliver = [&](std::span<const std::uint8_t> payload) {
        Message message = decodeMessage(payload);
        if (stop_) return;
        // Counted before the callback, which may call messageHandled() at once; the unsigned count
        // would otherwise wrap below zero.
        ++inFlight_;
        if (events_.message) events_.message(std::move(message));
    };
    for (;;) {
        // Checked between reads, not between messages: with 255 in flight, a read that completes
        // ten more brings the count to 265, and reading resumes at 255.
        if (inFlight_ >= kMaxMessagesInFlight) {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return stop_ || inFlight_ < kMaxMessagesInFlight; });
        }
        // Also catches a close() made while connecting, when there was no descriptor yet to shut
        // down.
        if (stop_) return;
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            std::lock_guard lock(mutex_);
            stopWith(CloseReason::peerClosed);
            return;
        }
        try {
            reader.consume(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(n)), deliver);
        } catch (const FrameError&) {
            std::lock_guard lock(mutex_);
            stopWith(CloseReason::malformedFrame);
            return;
        } catch (const ArchiveError&) {
            std::lock_guard lock(mutex_);
            stopWith(CloseReason::malformedFrame);
            return;
        } catch (const std::exception&) {
            // Out of memory or threads while handing a message on: this
            // session ends, the process goes on.
            std::lock_guard lock(mutex_);
            stopWith(CloseReason::resourceFailure);
            return;
        }
    }
}

}  // namespace zelk::platform::detail
