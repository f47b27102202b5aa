#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ZelkXPCDataStructures/OvpnHelperAppConnection.h"
#include "helper/Helper.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/ipc/Listener.h"

namespace zelk::helper {

/// The listener's delegate: accepts only peers signed like the daemon,
/// exports the one Helper to each of them, keeps the open connections and
/// sends every driver report to all of them.
class ConnectionHandler final : public platform::ListenerDelegate,
                                public ConnectionStateDelegate,
                                public std::enable_shared_from_this<ConnectionHandler> {
public:
    using Ptr = std::shared_ptr<ConnectionHandler>;

    static constexpr const char* connectionHelperQueueLabel = "com.zelkvpn.osx.helper.HelperSyncQueue";
    static constexpr const char* validationFailedMessage = "shouldAcceptNewConnection codesign validation failed with error: ";
    static constexpr const char* notValidMessage = "shouldAcceptNewConnection codesign is not valid";

    /// Creates the handler and its Helper, and becomes the helper's delegate.
    static Ptr make(HelperPaths paths = {});
    explicit ConnectionHandler(HelperPaths paths);

    const Helper::Ptr& helper() const { return helper_; }
    const platform::DispatchQueue::Ptr& connectionHelperQueue() const { return connectionHelperQueue_; }

    // ListenerDelegate, on the listener's queue.
    bool shouldAcceptNewConnection(platform::Listener& listener,
                                   const platform::Connection::Ptr& newConnection) override;
    /// Whether the peer is signed with the daemon's own certificates; logs
    /// why not. Also refuses a peer that is gone or replaced meanwhile.
    bool isValidPeer(const platform::Connection::Ptr& connection);

    void configure(const platform::Connection::Ptr& connection);
    void add(const platform::Connection::Ptr& connection);
    void remove(const platform::Connection::Ptr& connection);
    void sendState(std::int64_t state, const std::string& identifier);
    void sendDataUsage(std::int64_t bytesIn, std::int64_t bytesOut);
    void sendAssignedIp(const std::string& ip, const std::string& identifier);
    void sendRawOutput(const std::string& output);

    // ConnectionStateDelegate, on the driver's threads.
    void stateChanged(std::int64_t state, const std::string& identifier) override;
    void dataUsageChanged(std::int64_t bytesIn, std::int64_t bytesOut) override;
    void ipAssigned(const std::string& ip, const std::string& identifier) override;
    void rawOutputReceived(const std::string& output) override;

    /// The number of open connections (read on the queue).
    std::size_t connectionCount();

private:
    std::vector<xpc::OvpnHelperAppConnectionProxy> appConnections() const;

    const Helper::Ptr helper_;
    std::set<platform::Connection::Ptr> connections_;  // on connectionHelperQueue_ only
    const platform::DispatchQueue::Ptr connectionHelperQueue_;
};

}  // namespace zelk::helper
