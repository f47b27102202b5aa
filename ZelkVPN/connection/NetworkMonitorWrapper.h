#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ZelkAppCore/api/LoggerDescriber.h"
#include "ZelkAppCore/api/ReachabilityNotifying.h"
#include "platform/netlink/InterfaceKind.h"
#include "platform/netlink/NetworkSnapshot.h"

namespace zelk::app {

/// The network path as the kernel's routing state shows it: the interfaces of
/// the usable default routes, by route metric (lowest first), with their kinds.
struct NetworkPath {
    struct Interface {
        std::string name;
        platform::InterfaceKind kind = platform::InterfaceKind::other;
        bool operator==(const Interface&) const = default;
    };
    std::vector<Interface> interfaces;

    /// The first Wi-Fi or wired interface decides; tunnels and other kinds are
    /// skipped (a VPN's tun device carries no network of its own). `none` without one.
    core::ConnectionType connectionType() const;
    /// Whether both a Wi-Fi and a wired interface are among the interfaces.
    bool hasWiFiAndWired() const;
    bool operator==(const NetworkPath&) const = default;

    /// The path of a snapshot, classifying interfaces under `sysClassNet`.
    static NetworkPath from(const platform::NetworkSnapshot& snapshot, const std::filesystem::path& sysClassNet);
    /// The path of the calling thread's network namespace now; none when the kernel cannot be read.
    static std::optional<NetworkPath> read(const std::filesystem::path& sysClassNet);
};

class NetworkPathReader;

/// The application's reachability notifier on rtnetlink. Once started, it
/// follows the kernel's link, address and route changes through the process's
/// one reader thread for its `sysClassNet` (NetworkPathReader), shared with the
/// other notifiers; each batch of changes is delivered on the main queue as a
/// path update (also when the path's interfaces and type stay the same), and the
/// path of the moment right after start.
class NetworkMonitorWrapper final : public core::ReachabilityNotifying,
                                    public std::enable_shared_from_this<NetworkMonitorWrapper> {
public:
    using Ptr = std::shared_ptr<NetworkMonitorWrapper>;

    /// `sysClassNet`: where interface kinds are read (tests give a tree of their own).
    static Ptr make(std::filesystem::path sysClassNet = platform::defaultSysClassNet);
    ~NetworkMonitorWrapper() noexcept override;
    NetworkMonitorWrapper(const NetworkMonitorWrapper&) = delete;
    NetworkMonitorWrapper& operator=(const NetworkMonitorWrapper&) = delete;

    /// The type of the last delivered path; before start, of the path read now.
    core::ConnectionType connectionType() const override;
    /// Whether the current path has both a Wi-Fi and a wired interface.
    bool isEthernet() const;
    /// The callback receives this notifier while it exists; replaces the previous one.
    void setWhenReachable(NetworkCallback callback) override;
    void setWhenUnreachable(NetworkCallback callback) override;
    /// Starts following the kernel, once; a second call only keeps the callbacks.
    /// Throws platform::NetlinkError when the route socket cannot be opened.
    void startNotifier() override;
    /// Stops following the kernel; nothing more is delivered.
    void stopNotifier() override;

private:
    explicit NetworkMonitorWrapper(std::filesystem::path sysClassNet);
    NetworkPath currentPath() const;
    void deliver(const NetworkPath& path);

    const std::filesystem::path sysClassNet_;
    const std::shared_ptr<NetworkPathReader> reader_;
    mutable std::mutex mutex_;
    std::optional<NetworkPath> deliveredPath_;
    NetworkCallback whenConnected_;
    NetworkCallback whenDisconnected_;
    /// Set while started.
    std::optional<std::uint64_t> listener_;
};

/// A new notifier, not started; all of them share one reader thread.
core::ReachabilityNotifying::Ptr makeReachabilityNotifier();

/// Logs every change of the network's reachability.
class NetworkStateLogger final {
public:
    NetworkStateLogger(core::ReachabilityNotifying::Ptr networkObserver, core::LoggerDescriber::Ptr logger);
    /// Sets the notifier's callbacks and starts it; a failure to start is dropped.
    void startLogging();

private:
    core::ReachabilityNotifying::Ptr networkObserver_;
    core::LoggerDescriber::Ptr logger_;
};

/// Whether the network can be reached now, for screens that check before they send.
class ReachabilityProviding {
public:
    virtual ~ReachabilityProviding() noexcept = default;
    /// Some usable default route exists.
    virtual bool isNetworkReachable() const = 0;
    /// Reachable, and without a connection still to be made first.
    virtual bool isConnectedToNetwork() const = 0;
};

/// The application's reachability check: the service frameworks' `Reachability` of the moment.
struct ReachabilityService final : ReachabilityProviding {
    bool isNetworkReachable() const override;
    bool isConnectedToNetwork() const override;
};

/// "none", "wifi", "cellular", "ethernet".
const char* connectionTypeName(core::ConnectionType type);

}  // namespace zelk::app
