#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "ZelkVPN/connection/NetworkMonitorWrapper.h"

namespace zelk::app {

/// Follows the kernel's link, address and route changes on one thread for every
/// notifier of the process that listens: each batch of changes is read once as a
/// path and handed to all listeners on the main queue. The thread runs while at
/// least one listener is added, in the network namespace of the thread that
/// added the first one.
class NetworkPathReader final {
public:
    using Ptr = std::shared_ptr<NetworkPathReader>;
    using Listener = std::function<void(const NetworkPath& path)>;
    using ListenerID = std::uint64_t;

    /// The name the reader's thread carries (in /proc/<pid>/task/<tid>/comm).
    static constexpr const char* threadName = "zelk-netpath";

    /// The process's reader for interface kinds read under `sysClassNet`: the same one
    /// for as long as anybody holds it.
    static Ptr shared(const std::filesystem::path& sysClassNet = platform::defaultSysClassNet);
    ~NetworkPathReader() noexcept;
    NetworkPathReader(const NetworkPathReader&) = delete;
    NetworkPathReader& operator=(const NetworkPathReader&) = delete;

    /// Adds a listener: on the main queue it receives the path read after this call,
    /// then every update. The first listener starts the thread, which subscribes to the
    /// kernel's changes before it reads. Throws platform::NetlinkError when the route
    /// socket cannot be opened.
    ListenerID addListener(Listener listener);
    /// Removes the listener; a delivery that has not run yet skips it. The last one
    /// leaving stops the thread and waits for it.
    void removeListener(ListenerID id);

    /// Whether the thread runs.
    bool isRunning() const;

private:
    struct State;
    explicit NetworkPathReader(std::filesystem::path sysClassNet);
    void start();
    void stop();

    const std::filesystem::path sysClassNet_;
    std::shared_ptr<State> state_;
    /// Held while the thread is started or stopped, so that the two never overlap.
    mutable std::mutex lifecycleMutex_;
    std::thread thread_;
};

}  // namespace zelk::app
