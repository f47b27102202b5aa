#include "ZelkVPN/connection/NetworkPathReader.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/netlink/Rtnetlink.h"

namespace zelk::app {

namespace {

/// A route socket that receives the kernel's link, address and route changes.
int openChangeSocket() {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) {
        throw platform::NetlinkError(platform::NetlinkError::Code::socket, errno, "cannot open a route socket");
    }
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        ::close(fd);
        throw platform::NetlinkError(platform::NetlinkError::Code::socket, error, "cannot bind a route socket");
    }
    return fd;
}

/// Reads everything queued on the socket; false when it failed for good.
bool drainSocket(int fd) {
    char buffer[16384];
    for (;;) {
        const ssize_t received = ::recv(fd, buffer, sizeof buffer, 0);
        if (received >= 0) continue;
        if (errno == EINTR) continue;
        // ENOBUFS: the kernel dropped changes; the path is read anew anyway.
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS;
    }
}

/// Empties an event descriptor.
void drainEvent(int fd) {
    std::uint64_t count = 0;
    [[maybe_unused]] const auto read = ::read(fd, &count, sizeof count);
}

}  // namespace

/// What the thread, the deliveries on the main queue and the listeners' owners share.
struct NetworkPathReader::State {
    std::mutex mutex;
    std::map<ListenerID, std::shared_ptr<const Listener>> listeners;
    /// Listeners still waiting for their first path.
    std::set<ListenerID> waiting;
    ListenerID nextID = 1;
    bool stopping = false;
    int socket = -1;
    /// Written to wake the thread: to stop it, or to read the path for a new listener.
    int wake = -1;
};

NetworkPathReader::Ptr NetworkPathReader::shared(const std::filesystem::path& sysClassNet) {
    struct Registry {
        std::mutex mutex;
        std::map<std::filesystem::path, std::weak_ptr<NetworkPathReader>> readers;
    };
    static auto* registry = new Registry;  // never destroyed: notifiers may outlive static destruction
    std::lock_guard lock(registry->mutex);
    std::erase_if(registry->readers, [](const auto& entry) { return entry.second.expired(); });
    auto& slot = registry->readers[sysClassNet];
    if (auto reader = slot.lock()) return reader;
    Ptr reader(new NetworkPathReader(sysClassNet));
    slot = reader;
    return reader;
}

NetworkPathReader::NetworkPathReader(std::filesystem::path sysClassNet)
    : sysClassNet_(std::move(sysClassNet)), state_(std::make_shared<State>()) {}

NetworkPathReader::~NetworkPathReader() noexcept {
    std::lock_guard lifecycle(lifecycleMutex_);
    stop();
}

bool NetworkPathReader::isRunning() const {
    std::lock_guard lifecycle(lifecycleMutex_);
    return thread_.joinable();
}

NetworkPathReader::ListenerID NetworkPathReader::addListener(Listener listener) {
    std::lock_guard lifecycle(lifecycleMutex_);
    ListenerID id = 0;
    {
        std::lock_guard lock(state_->mutex);
        id = state_->nextID++;
        state_->listeners.emplace(id, std::make_shared<const Listener>(std::move(listener)));
        state_->waiting.insert(id);
    }
    if (thread_.joinable()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(state_->wake, &one, sizeof one);
        return id;
    }
    try {
        start();
    } catch (...) {
        std::lock_guard lock(state_->mutex);
        state_->listeners.erase(id);
        state_->waiting.erase(id);
        throw;
    }
    return id;
}

void NetworkPathReader::removeListener(ListenerID id) {
    std::lock_guard lifecycle(lifecycleMutex_);
    {
        std::lock_guard lock(state_->mutex);
        state_->listeners.erase(id);
        state_->waiting.erase(id);
        if (!state_->listeners.empty()) return;
    }
    stop();
}

void NetworkPathReader::start() {
    // Subscribe before the first read, so that no change falls between the two.
    const int fd = openChangeSocket();
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        const int error = errno;
        ::close(fd);
        throw platform::NetlinkError(platform::NetlinkError::Code::socket, error, "cannot make an event descriptor");
    }
    {
        std::lock_guard lock(state_->mutex);
        state_->socket = fd;
        state_->wake = wake;
        state_->stopping = false;
    }
    thread_ = std::thread([state = state_, sysClassNet = sysClassNet_, fd, wake] {
        ::pthread_setname_np(::pthread_self(), threadName);
        std::weak_ptr<State> weakState = state;
        // Reads the path once and hands it to `targets` on the main queue; false when it could not be read.
        const auto post = [&](std::vector<ListenerID> targets) {
            auto path = NetworkPath::read(sysClassNet);
            if (!path) return false;
            platform::DispatchQueue::main()->async([weakState, targets = std::move(targets), path = std::move(*path)] {
                const auto shared = weakState.lock();
                if (!shared) return;
                for (const auto id : targets) {
                    std::shared_ptr<const Listener> listener;
                    {
                        std::lock_guard lock(shared->mutex);
                        const auto found = shared->listeners.find(id);
                        if (found == shared->listeners.end()) continue;  // removed meanwhile
                        listener = found->second;
                    }
                    if (*listener) (*listener)(path);
                }
            });
            return true;
        };
        bool changed = false;
        for (;;) {
            // Every batch of changes is a path update for all, also when the interfaces stay the same
            // (a roam that keeps its default route): the listeners refresh what they show. A new
            // listener alone is told the path of the moment.
            std::vector<ListenerID> targets;
            {
                std::lock_guard lock(state->mutex);
                if (state->stopping) return;
                if (changed) {
                    for (const auto& entry : state->listeners) targets.push_back(entry.first);
                } else {
                    targets.assign(state->waiting.begin(), state->waiting.end());
                }
            }
            if (!targets.empty() && post(targets)) {
                std::lock_guard lock(state->mutex);
                for (const auto id : targets) state->waiting.erase(id);
            }
            changed = false;
            pollfd fds[2] = {{.fd = fd, .events = POLLIN, .revents = 0}, {.fd = wake, .events = POLLIN, .revents = 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents) drainEvent(wake);
            if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
                if (!drainSocket(fd)) return;
            }
            if (fds[0].revents & POLLIN) {
                if (!drainSocket(fd)) return;
                changed = true;
            }
        }
    });
}

void NetworkPathReader::stop() {
    if (!thread_.joinable()) return;
    int fd = -1;
    int wake = -1;
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        fd = state_->socket;
        wake = state_->wake;
        state_->socket = state_->wake = -1;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wake, &one, sizeof one);
    thread_.join();
    ::close(fd);
    ::close(wake);
}

}  // namespace zelk::app
