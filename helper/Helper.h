#pragma once

#include <sys/types.h>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ZelkXPCDataStructures/OvpnHelperServiceConnection.h"
#include "helper/HelperPaths.h"
#include "helper/OvpnDriver.h"
#include "helper/TemplateTransform.h"
#include "platform/dispatch/DispatchQueue.h"

namespace zelk::helper {

/// Receives the driver's reports from the helper, on the driver's threads;
/// each names the user whose connect request started that driver.
class ConnectionStateDelegate {
public:
    virtual ~ConnectionStateDelegate() noexcept = default;
    virtual void stateChanged(std::int64_t state, const std::string& identifier, uid_t owner) = 0;
    virtual void dataUsageChanged(std::int64_t bytesIn, std::int64_t bytesOut, uid_t owner) = 0;
    virtual void ipAssigned(const std::string& ip, const std::string& identifier, uid_t owner) = 0;
    virtual void rawOutputReceived(const std::string& output, uid_t owner) = 0;
};

/// The one service object of the daemon: turns connect requests into a
/// generated configuration and a running OvpnDriver, stops it on disconnect,
/// and passes the driver's reports to its delegate. Peers reach it through
/// a HelperSession each, which names the peer's user in every call.
///
/// The connection belongs to the user whose connect request it serves (its
/// owner) while that request is being served and while the OpenVPN it
/// started runs: a request that fails, a disconnect and an OpenVPN that ends
/// by itself all end the ownership. Its state, identifier and start date are
/// answered to that user only; to every other user the helper answers as if
/// no connection ran. The reading calls are answered at once, never behind a
/// connect or a stop on the helper's queue.
///
/// Everything in a connect request comes from a peer and is checked before
/// use (addresses, sizes, control characters); a request that fails the
/// check is answered with a RequestError and changes nothing.
class Helper final : public std::enable_shared_from_this<Helper> {
public:
    using Ptr = std::shared_ptr<Helper>;
    using Date = xpc::OvpnHelperServiceConnection::Date;
    using FetchConnectionStartDateCompletion = xpc::OvpnHelperServiceConnection::FetchConnectionStartDateCompletion;
    using HelperVersionCompletion = xpc::OvpnHelperServiceConnection::HelperVersionCompletion;
    using ConnectReply = xpc::OvpnHelperServiceConnection::ConnectReply;

    static constexpr const char* helperQueueLabel = "com.zelkvpn.osx.helper.HelperQueue";

    /// A connect request that the helper refuses to act on.
    class RequestError : public std::runtime_error {
    public:
        explicit RequestError(const std::string& what) : std::runtime_error("Invalid connection request: " + what) {}
    };

    /// A connect or disconnect request of a user who may not change the
    /// connection, which another user started and still holds.
    class ConnectionOwnedError : public std::runtime_error {
    public:
        ConnectionOwnedError()
            : std::runtime_error(
                  "The VPN connection was started by another user who is still connected to the helper; only "
                  "that user or the user at this computer can change it.") {}
    };

    /// Limits on what a peer may send.
    static constexpr std::size_t maxDnsServers = 8;
    static constexpr std::size_t maxCredentialLength = 512;
    static constexpr std::size_t maxTemplateBytes = std::size_t{256} * 1024;

    /// Bounds of the child that applies a template.
    static constexpr TemplateTransform::Limits transformLimits{};

    explicit Helper(HelperPaths paths = {}, TemplateTransform::Limits limits = transformLimits);
    static Ptr make(HelperPaths paths = {}, TemplateTransform::Limits limits = transformLimits) {
        return std::make_shared<Helper>(std::move(paths), limits);
    }

    void setDelegate(std::weak_ptr<ConnectionStateDelegate> delegate);
    /// The driver of the current or last connection.
    OvpnDriver::Ptr ovpnDriver() const;
    /// That driver when `user` owns it.
    OvpnDriver::Ptr ovpnDriverOf(uid_t user) const;
    /// The user whose connection the helper serves; none before the first
    /// connect request, after a disconnect, after a connect request that
    /// failed and once its OpenVPN has ended.
    std::optional<uid_t> owner() const;
    /// Time of the last `connected` report of a connection of `user`.
    std::optional<Date> connectedDate(uid_t user) const;
    const platform::DispatchQueue::Ptr& helperQueue() const { return helperQueue_; }
    const HelperPaths& paths() const { return paths_; }
    /// The configuration directory of this helper.
    std::string configDirectoryURL() const;

    /// Checks a connect request; throws RequestError naming the first problem.
    static void validateRequest(const xpc::VPNConfig& config, const std::string& password);

    // The service's calls, on behalf of the peer's user `user`.
    std::int64_t state(uid_t user);
    std::string connectionIdentifier(uid_t user);
    void fetchConnectionStartDateWithCompletionHandler(uid_t user,
                                                       const FetchConnectionStartDateCompletion& completionHandler);
    void helperVersionWithCompletionHandler(const HelperVersionCompletion& completionHandler);
    /// Starts a connection owned by `user`, replacing the current one.
    void ovpnConnectWithPropertiesContainer(const xpc::VPNConfig& propertiesContainer, const std::string& binaryPath,
                                            const std::string& username, const std::string& password,
                                            const ConnectReply& withReply, uid_t user);
    /// Stops the current connection; afterwards no user owns one.
    void ovpnDisconnect();

    // The driver's reports (OvpnDriverDelegateProtocol), with the owner of the driver that made them.
    // `driver` numbers the driver; a report of the current one that it has ended ends the ownership.
    void ovpnStateChanged(OvpnDriverState state, const std::string& identifier, uid_t owner, std::uint64_t driver = 0);
    void ovpnDataUsage(std::int64_t bytesIn, std::int64_t bytesOut, uid_t owner);
    void ovpnAssignIp(const std::string& ip, const std::string& identifier, uid_t owner);
    void ovpnRawOutput(const std::string& output, uid_t owner);

    /// The error object a failure is sent back as.
    static platform::ErrorObject errorObject(std::exception_ptr error);

private:
    class DriverReports;
    void connect(const xpc::VPNConfig& config, const std::string& password, const ConnectReply& reply, uid_t user);
    /// On the helper's queue, once the template has been applied: writes the
    /// configuration and starts OpenVPN, unless a later request came first.
    void finishConnect(std::uint64_t request, const TemplateTransform::Result& result, const xpc::VPNConfig& config,
                       const std::string& password, const ConnectReply& reply, uid_t user);
    /// Drops a template still being applied for an earlier request.
    void cancelPendingTransform();
    /// A connect request of `user` failed: the connection is no longer its.
    void endOwnershipAfterFailure(uid_t user);
    /// Where the last connection's configuration folder waits to be removed.
    std::string previousConfigDirectory() const;
    void removePreviousConfigDirectory() const;
    std::shared_ptr<ConnectionStateDelegate> currentDelegate() const;

    const HelperPaths paths_;
    const platform::DispatchQueue::Ptr helperQueue_;
    mutable std::mutex mutex_;
    std::weak_ptr<ConnectionStateDelegate> delegate_;
    OvpnDriver::Ptr ovpnDriver_;
    std::shared_ptr<DriverReports> driverReports_;  // the driver's delegate: the helper, with the owner
    std::uint64_t driverNumber_ = 0;                // of ovpnDriver_; each driver gets the next
    std::optional<uid_t> owner_;
    std::optional<Date> connectedDate_;
    uid_t connectedDateOwner_ = 0;
    // On the helper's queue only: the latest connect or disconnect request,
    // and the template of a connect request that is being applied.
    std::uint64_t latestRequest_ = 0;
    TemplateTransform::Ptr pendingTransform_;
    const TemplateTransformLauncher::Ptr transforms_;
};

/// What one accepted peer is served: the helper's calls on behalf of the
/// peer's user, as the kernel named it when the peer connected. A connect or
/// disconnect goes ahead only when `mayChangeConnection` allows it for that
/// user; a refused connect is answered with Helper::ConnectionOwnedError, a
/// refused disconnect changes nothing.
class HelperSession final : public xpc::OvpnHelperServiceConnection {
public:
    using ChangePolicy = std::function<bool(uid_t user)>;

    HelperSession(Helper::Ptr helper, const platform::PeerCredentials& peer, ChangePolicy mayChangeConnection = {})
        : helper_(std::move(helper)), peer_(peer), mayChangeConnection_(std::move(mayChangeConnection)) {}

    const platform::PeerCredentials& peer() const { return peer_; }

    std::int64_t state() override;
    std::string connectionIdentifier() override;
    void fetchConnectionStartDateWithCompletionHandler(FetchConnectionStartDateCompletion completionHandler) override;
    void helperVersionWithCompletionHandler(HelperVersionCompletion completionHandler) override;
    void ovpnConnectWithPropertiesContainer(const xpc::VPNConfig& propertiesContainer, const std::string& binaryPath,
                                            const std::string& username, const std::string& password,
                                            ConnectReply withReply) override;
    void ovpnDisconnect() override;

private:
    bool mayChangeConnection() const { return !mayChangeConnection_ || mayChangeConnection_(peer_.uid); }

    const Helper::Ptr helper_;
    const platform::PeerCredentials peer_;
    const ChangePolicy mayChangeConnection_;
};

}  // namespace zelk::helper
