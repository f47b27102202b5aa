#include "ZelkVPN/connection/NetworkMonitorWrapper.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "ZelkReachability/Reachability.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/netlink/Rtnetlink.h"

namespace zelk::app {

namespace {

std::optional<NetworkPath> readPath(const std::filesystem::path& sysClassNet) {
    try {
        return NetworkPath::from(platform::readNetworkSnapshot(), sysClassNet);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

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

}  // namespace

core::ConnectionType NetworkPath::connectionType() const {
    for (const auto& interface : interfaces) {
        if (interface.kind == platform::InterfaceKind::wifi) return core::ConnectionType::wifi;
        if (interface.kind == platform::InterfaceKind::wired) return core::ConnectionType::ethernet;
    }
    return core::ConnectionType::none;
}

bool NetworkPath::hasWiFiAndWired() const {
    const auto has = [&](platform::InterfaceKind kind) {
        return std::any_of(interfaces.begin(), interfaces.end(), [&](const auto& i) { return i.kind == kind; });
    };
    return has(platform::InterfaceKind::wifi) && has(platform::InterfaceKind::wired);
}

NetworkPath NetworkPath::from(const platform::NetworkSnapshot& snapshot, const std::filesystem::path& sysClassNet) {
    auto routes = snapshot.usableDefaultRoutes();
    std::stable_sort(routes.begin(), routes.end(),
                     [](const platform::Route& a, const platform::Route& b) { return a.priority < b.priority; });
    NetworkPath path;
    for (const auto& route : routes) {
        for (const int index : route.outputInterfaces) {
            const auto* link = snapshot.link(index);
            if (!link || !link->isUsable()) continue;
            const bool listed = std::any_of(path.interfaces.begin(), path.interfaces.end(),
                                            [&](const auto& i) { return i.name == link->name; });
            if (listed) continue;
            path.interfaces.push_back({link->name, platform::interfaceKind(link->name, sysClassNet)});
        }
    }
    return path;
}

NetworkMonitorWrapper::Ptr NetworkMonitorWrapper::make(std::filesystem::path sysClassNet) {
    return Ptr(new NetworkMonitorWrapper(std::move(sysClassNet)));
}

NetworkMonitorWrapper::NetworkMonitorWrapper(std::filesystem::path sysClassNet)
    : sysClassNet_(std::move(sysClassNet)) {}

NetworkMonitorWrapper::~NetworkMonitorWrapper() noexcept { stopNotifier(); }

NetworkPath NetworkMonitorWrapper::currentPath() const {
    {
        std::lock_guard lock(mutex_);
        if (deliveredPath_) return *deliveredPath_;
    }
    return readPath(sysClassNet_).value_or(NetworkPath{});
}

core::ConnectionType NetworkMonitorWrapper::connectionType() const { return currentPath().connectionType(); }

bool NetworkMonitorWrapper::isEthernet() const { return currentPath().hasWiFiAndWired(); }

void NetworkMonitorWrapper::setWhenReachable(NetworkCallback callback) {
    std::lock_guard lock(mutex_);
    whenConnected_ = std::move(callback);
}

void NetworkMonitorWrapper::setWhenUnreachable(NetworkCallback callback) {
    std::lock_guard lock(mutex_);
    whenDisconnected_ = std::move(callback);
}

void NetworkMonitorWrapper::startNotifier() {
    std::lock_guard lock(mutex_);
    if (thread_.joinable()) return;
    // Subscribe before the first read, so that no change falls between the two.
    const int fd = openChangeSocket();
    const int stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop < 0) {
        const int error = errno;
        ::close(fd);
        throw platform::NetlinkError(platform::NetlinkError::Code::socket, error, "cannot make an event descriptor");
    }
    socket_ = fd;
    stopEvent_ = stop;
    std::weak_ptr<NetworkMonitorWrapper> weak = weak_from_this();
    thread_ = std::thread([fd, stop, weak, sysClassNet = sysClassNet_] {
        // Every batch of changes is a path update, also when the interfaces stay the
        // same (a roam that keeps its default route): the callers refresh what they show.
        const auto post = [&] {
            auto path = readPath(sysClassNet);
            if (!path) return;
            platform::DispatchQueue::main()->async([weak, path = std::move(*path)]() mutable {
                if (auto self = weak.lock()) self->deliver(std::move(path));
            });
        };
        post();
        for (;;) {
            pollfd fds[2] = {{.fd = fd, .events = POLLIN, .revents = 0}, {.fd = stop, .events = POLLIN, .revents = 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents) return;
            if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
                if (!drainSocket(fd)) return;
            }
            if (fds[0].revents & POLLIN) {
                if (!drainSocket(fd)) return;
                post();
            }
        }
    });
}

void NetworkMonitorWrapper::stopNotifier() {
    std::thread thread;
    {
        std::lock_guard lock(mutex_);
        if (!thread_.joinable()) return;
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(stopEvent_, &one, sizeof one);
        thread = std::move(thread_);
    }
    thread.join();
    std::lock_guard lock(mutex_);
    ::close(socket_);
    ::close(stopEvent_);
    socket_ = stopEvent_ = -1;
    deliveredPath_.reset();  // from now on the path is read when asked
}

void NetworkMonitorWrapper::deliver(NetworkPath path) {
    NetworkCallback callback;
    {
        std::lock_guard lock(mutex_);
        if (!thread_.joinable()) return;  // stopped meanwhile
        callback = path.connectionType() == core::ConnectionType::none ? whenDisconnected_ : whenConnected_;
        deliveredPath_ = std::move(path);
    }
    if (callback) callback(*this);
}

core::ReachabilityNotifying::Ptr makeReachabilityNotifier() { return NetworkMonitorWrapper::make(); }

bool ReachabilityService::isNetworkReachable() const { return reachability::Reachability::isNetworkReachable(); }

bool ReachabilityService::isConnectedToNetwork() const { return reachability::Reachability::isConnectedToNetwork(); }

const char* connectionTypeName(core::ConnectionType type) {
    switch (type) {
        case core::ConnectionType::none: return "none";
        case core::ConnectionType::wifi: return "wifi";
        case core::ConnectionType::cellular: return "cellular";
        case core::ConnectionType::ethernet: return "ethernet";
    }
    return "none";
}

NetworkStateLogger::NetworkStateLogger(core::ReachabilityNotifying::Ptr networkObserver,
                                       core::LoggerDescriber::Ptr logger)
    : networkObserver_(std::move(networkObserver)), logger_(std::move(logger)) {}

void NetworkStateLogger::startLogging() {
    std::weak_ptr<core::LoggerDescriber> weakLogger = logger_;
    networkObserver_->setWhenReachable([weakLogger](core::ReachabilityNotifying& notifier) {
        if (auto logger = weakLogger.lock()) {
            logger->info(std::string("Network connection state changed: connected to ") +
                         connectionTypeName(notifier.connectionType()));
        }
    });
    networkObserver_->setWhenUnreachable([weakLogger](core::ReachabilityNotifying&) {
        if (auto logger = weakLogger.lock()) logger->info("Network connection state changed: disconnected");
    });
    try {
        networkObserver_->startNotifier();
    } catch (const std::exception&) {
    }
}

}  // namespace zelk::app
