#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "helper/ManagementLineBuffer.h"
#include "helper/OvpnManagementCommands.h"
#include "helper/OvpnOutputParser.h"

namespace zelk::helper {

/// Receives what OpenVPN reports on its management interface. Called on the
/// management client's own thread.
class OvpnClientDriverDelegateProtocol {
public:
    virtual ~OvpnClientDriverDelegateProtocol() noexcept = default;
    /// One parsed state notification.
    virtual void ovpnStateCommandReceived(const OvpnStateCommand& command) = 0;
    /// The traffic counters of one byte-count notification.
    virtual void ovpnDataUsageReceived(const OvpnDataUsage& usage) = 0;
    /// The connection failed, OpenVPN refused the management password, or the
    /// server refused the user name and password.
    virtual void ovpnClientErrorOccurred() = 0;
};

/// Client of OpenVPN's management interface, on a thread of its own: answers
/// the interface's password prompt, switches on state and traffic reports and
/// releases the hold, answers the request for the user name and password, and
/// passes state and traffic reports to its delegate.
///
/// Commands leave one per write, in the order they were sent. Nothing that
/// the client sends or receives is logged.
class OvpnClientDriver : public std::enable_shared_from_this<OvpnClientDriver> {
public:
    using Ptr = std::shared_ptr<OvpnClientDriver>;

    /// `socketPath` is the interface's Unix socket; `managementPassword`
    /// answers its password prompt, empty when it asks for none. Does not connect.
    OvpnClientDriver(std::string socketPath, std::string configPath, std::string username, std::string password,
                     std::string managementPassword = {});
    static Ptr make(std::string socketPath, std::string configPath, std::string username, std::string password,
                    std::string managementPassword = {}) {
        return std::make_shared<OvpnClientDriver>(std::move(socketPath), std::move(configPath), std::move(username),
                                                  std::move(password), std::move(managementPassword));
    }
    ~OvpnClientDriver();

    OvpnClientDriver(const OvpnClientDriver&) = delete;
    OvpnClientDriver& operator=(const OvpnClientDriver&) = delete;

    void setDelegate(std::weak_ptr<OvpnClientDriverDelegateProtocol> delegate);

    /// Starts the client thread, which connects and then serves the
    /// connection until it ends or the client is closed. The thread keeps the
    /// client alive until it ends.
    void start();
    /// Whether `start()` has made the client thread.
    bool hasClientThread() const { return started_.load(); }

    /// Ends the connection and the client thread; safe from any thread. A
    /// closed client is not reopened.
    void close();
    /// Waits (at most `bound`) until the client thread has finished with the
    /// connection, so that what OpenVPN said before it went away is handled;
    /// answers whether it has. True at once when the client never started.
    bool waitUntilEnded(std::chrono::milliseconds bound);

    /// Queues one command (ended by CR LF) for writing.
    void send(std::string command);
    /// Removes and returns the oldest queued command.
    std::optional<std::string> dequeueMessage();

    /// Escapes a text for a double-quoted argument of a management command.
    static std::string managementEscaped(std::string_view text);

    const std::string& socketPath() const { return socketPath_; }
    const std::string& configPath() const { return configPath_; }
    const std::string& username() const { return username_; }

private:
    enum class StreamEvent { openCompleted, bytesAvailable, spaceAvailable, errorOccurred, endEncountered };

    void runLoop();
    bool connect();
    void handleEvent(StreamEvent event);
    std::vector<ManagementLineBuffer::Item> readLines();
    void handle(const std::string& line);
    void releaseHoldIfDue();
    /// The poll timeout until the pending hold release is due, or -1 without one.
    int millisecondsUntilRelease() const;
    void handlePassword(const OvpnPasswordCommand& command);
    void handleManagementPasswordPrompt();
    void writeNextMessage();
    bool hasPendingOutput();
    void wake();
    std::shared_ptr<OvpnClientDriverDelegateProtocol> currentDelegate();

    const std::string socketPath_;
    const std::string configPath_;
    const std::string username_;
    const std::string password_;
    const std::string managementPassword_;

    std::mutex delegateLock_;
    std::weak_ptr<OvpnClientDriverDelegateProtocol> delegate_;

    std::mutex msgQueueLock_;
    std::deque<std::string> msgQueue_;

    std::atomic<bool> started_{false};
    std::mutex endMutex_;
    std::condition_variable endChanged_;
    bool ended_ = false;
    std::atomic<bool> closed_{false};
    std::thread clientThread_;
    const int wakeFd_;

    // Used on the client thread only.
    int socket_ = -1;
    bool connecting_ = false;
    int connectError_ = 0;
    bool readFailed_ = false;
    bool endReached_ = false;
    bool managementPasswordPrompted_ = false;
    std::string unwritten_;
    // A hold after a restart is released once the wait OpenVPN announced has passed,
    // so that its retry back-off stays in force.
    std::optional<std::chrono::steady_clock::time_point> holdReleaseAt_;
    ManagementLineBuffer lineBuffer_;
    OvpnOutputParser parser_;
};

}  // namespace zelk::helper
