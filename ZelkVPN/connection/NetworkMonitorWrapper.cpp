/*
 * Derives the network path from the kernel's routing state and tells callbacks whether a network
 * is there. A snapshot's default routes become an ordered interface list, from which the
 * connection type follows. The notifier subscribes to a shared reader, stores each delivered path
 * and then calls the matching callback; while no path is stored, queries read the kernel directly.
 * One mutex guards the callbacks, the stored path and the subscription, and is released before a
 * callback runs. The logger at the end is a client that sets both callbacks and starts the
 * notifier.
 */
#include "ZelkVPN/connection/NetworkMonitorWrapper.h"

#include <algorithm>

#include "ZelkReachability/Reachability.h"
#include "ZelkVPN/connection/NetworkPathReader.h"
#include "platform/netlink/Rtnetlink.h"

namespace zelk::app {

// Order decides between Wi-Fi and wired: a tunnel, then Wi-Fi, then wired gives wifi, because the
// tunnel is passed over and the Wi-Fi interface comes first.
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
    // A stable sort keeps routes of equal priority in snapshot order, so the same snapshot gives
    // the same path.
    std::stable_sort(routes.begin(), routes.end(),
                     [](const platform::Route& a, const platform::Route& b) { return a.priority < b.priority; });
    NetworkPath path;
    for (const auto& route : routes) {
        for (const int index : route.outputInterfaces) {
            const auto* link = snapshot.link(index);
            if (!link || !link->isUsable()) continue;
            // An interface can carry several default routes and is kept at its best position. With
            // eth0 at 100 and wlan0 at 600 and 1024, the list is eth0, wlan0.
            const bool listed = std::any_of(path.interfaces.begin(), path.interfaces.end(),
                                            [&](const auto& i) { return i.name == link->name; });
            if (listed) continue;
            path.interfaces.push_back({link->name, platform::interfaceKind(link->name, sysClassNet)});
        }
    }
    return path;
}

std::optional<NetworkPath> NetworkPath::read(const std::filesystem::path& sysClassNet) {
    try {
        return from(platform::readNetworkSnapshot(), sysClassNet);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

NetworkMonitorWrapper::Ptr NetworkMonitorWrapper::make(std::filesystem::path sysClassNet) {
    return Ptr(new NetworkMonitorWrapper(std::move(sysClassNet)));
}

NetworkMonitorWrapper::NetworkMonitorWrapper(std::filesystem::path sysClassNet)
    : sysClassNet_(std::move(sysClassNet)), reader_(NetworkPathReader::shared(sysClassNet_)) {}

NetworkMonitorWrapper::~NetworkMonitorWrapper() noexcept { stopNotifier(); }

NetworkPath NetworkMonitorWrapper::currentPath() const {
    {
        std::lock_guard lock(mutex_);
        if (deliveredPath_) return *deliveredPath_;
    }
    // Read outside the lock, so a delivery need not wait for the kernel query. A failed read
    // counts as an empty path, hence type `none`.
    return NetworkPath::read(sysClassNet_).value_or(NetworkPath{});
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
    if (listener_) return;
    std::weak_ptr<NetworkMonitorWrapper> weak = weak_from_this();
    // The mutex is held until the id is stored, so a delivery from another thread waits instead of
    // finding `listener_` empty and being dropped. The weak reference keeps the subscription from
    // prolonging this object's life.
    listener_ = reader_->addListener([weak](const NetworkPath& path) {
        if (auto self = weak.lock()) self->deliver(path);
    });
}

void NetworkMonitorWrapper::stopNotifier() {
    std::optional<std::uint64_t> listener;
    {
        std::lock_guard lock(mutex_);
        // The id is taken under the lock but removed after it, so the reader is not called with
        // `mutex_` held. A second stop finds no id and does nothing more.
        listener.swap(listener_);
        deliveredPath_.reset();  // from now on the path is read when asked
    }
    if (listener) reader_->removeListener(*listener);
}

void NetworkMonitorWrapper::deliver(const NetworkPath& path) {
    NetworkCallback callback;
    {
        std::lock_guard lock(mutex_);
        if (!listener_) return;  // stopped meanwhile
        callback = path.connectionType() == core::ConnectionType::none ? whenDisconnected_ : whenConnected_;
        // Stored before the callback runs, so that a callback asking for the connection type gets
        // the new path.
        deliveredPath_ = path;
    }
    // Called on a copy and without the lock: callbacks such as the logger's call connectionType(),
    // which takes the same non-recursive mutex and would otherwise deadlock.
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
    // The callbacks hold the logger weakly, so they do not keep it alive and simply log nothing
    // once it is gone.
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
