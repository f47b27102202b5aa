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

std::shared_ptr<Session> Session::accepted(int fd, Events events) {
    return std::make_shared<Session>(Tag{}, fd, std::filesystem::path(), std::move(events));
}

std::shared_ptr<Session> Session::connecting(std::filesystem::path path, Events events) {
    return std::make_shared<Session>(Tag{}, -1, std::move(path), std::move(events));
}

Session::Session(Tag, int fd, std::filesystem::path path, Events events)
    : path_(std::move(path)), events_(std::move(events)), fd_(fd) {
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) {
        if (fd_ >= 0) ::close(fd_);
        throw std::system_error(errno, std::generic_category(), "eventfd");
    }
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
    std::thread([self = shared_from_this()] { self->run(); }).detach();
}

void Session::wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wakeFd_, &one, sizeof one);
}

void Session::stopWith(CloseReason reason) {
    ended_ = true;
    if (!stopReason_) stopReason_ = reason;
    stop_ = true;
    wake();
}

void Session::close() {
    std::lock_guard lock(mutex_);
    stopWith(CloseReason::localClose);
}

void Session::messageHandled() {
    if (inFlight_.fetch_sub(1) == kMaxMessagesInFlight) wake();
}

bool Session::send(Bytes frame) {
    std::lock_guard lock(mutex_);
    if (ended_) return false;
    if (outBytes_ + frame.size() > kMaxPendingOutput) {
        stopWith(CloseReason::outputOverflow);
        return false;
    }
    outBytes_ += frame.size();
    out_.push_back(std::move(frame));
    if (ready_ && out_.size() == 1) {
        if (!flushLocked()) {
            stopWith(CloseReason::peerClosed);
            return false;
        }
        if (!out_.empty()) wake();  // let the thread wait for the socket to take the rest
    }
    return true;
}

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
        if (events_.connected) events_.connected(peer);
    }
    loop();
    CloseReason reason;
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
        ready_ = false;
        reason = stopReason_.value_or(CloseReason::peerClosed);
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        out_.clear();
        outBytes_ = 0;
    }
    if (events_.closed) events_.closed(reason);
}

void Session::loop() {
    {
        std::lock_guard lock(mutex_);
        const int flags = ::fcntl(fd_, F_GETFL);
        ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
        ready_ = true;
        if (!flushLocked()) {
            stopWith(CloseReason::peerClosed);
            return;
        }
    }
    FrameReader reader;
    std::uint8_t buffer[64 * 1024];
    for (;;) {
        if (stop_) return;
        short wanted = 0;
        {
            std::lock_guard lock(mutex_);
            if (!out_.empty()) wanted |= POLLOUT;
        }
        if (inFlight_ < kMaxMessagesInFlight) wanted |= POLLIN;
        pollfd fds[2] = {{.fd = fd_, .events = wanted, .revents = 0}, {.fd = wakeFd_, .events = POLLIN, .revents = 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            std::lock_guard lock(mutex_);
            stopWith(CloseReason::peerClosed);
            return;
        }
        if (fds[1].revents & POLLIN) {
            std::uint64_t count;
            [[maybe_unused]] auto drained = ::read(wakeFd_, &count, sizeof count);
        }
        if (stop_) return;
        if (fds[0].revents & POLLOUT) {
            std::lock_guard lock(mutex_);
            if (!flushLocked()) {
                stopWith(CloseReason::peerClosed);
                return;
            }
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
            if (n <= 0) {
                std::lock_guard lock(mutex_);
                stopWith(CloseReason::peerClosed);
                return;
            }
            try {
                reader.append(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(n)));
                while (reader.hasFrame()) {
                    Message message = decodeMessage(reader.takeFrame());
                    if (stop_) return;
                    ++inFlight_;
                    if (events_.message) events_.message(std::move(message));
                }
            } catch (const FrameError&) {
                std::lock_guard lock(mutex_);
                stopWith(CloseReason::malformedFrame);
                return;
            } catch (const ArchiveError&) {
                std::lock_guard lock(mutex_);
                stopWith(CloseReason::malformedFrame);
                return;
            }
        }
    }
}

}  // namespace zelk::platform::detail
