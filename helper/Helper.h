#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ZelkXPCDataStructures/OvpnHelperServiceConnection.h"
#include "helper/HelperPaths.h"
#include "helper/OvpnDriver.h"
#include "platform/dispatch/DispatchQueue.h"

namespace zelk::helper {

/// Receives the driver's reports from the helper, on the driver's threads.
class ConnectionStateDelegate {
public:
    virtual ~ConnectionStateDelegate() noexcept = default;
    virtual void stateChanged(std::int64_t state, const std::string& identifier) = 0;
    virtual void dataUsageChanged(std::int64_t bytesIn, std::int64_t bytesOut) = 0;
    virtual void ipAssigned(const std::string& ip, const std::string& identifier) = 0;
    virtual void rawOutputReceived(const std::string& output) = 0;
};

/// The one object the daemon exports to every accepted peer: turns connect
/// requests into a generated configuration and a running OvpnDriver, stops
/// it on disconnect, and passes the driver's reports to its delegate.
///
/// Everything in a connect request comes from a peer and is checked before
/// use (addresses, sizes, control characters); a request that fails the
/// check is answered with a RequestError and changes nothing.
class Helper final : public xpc::OvpnHelperServiceConnection,
                     public OvpnDriverDelegateProtocol,
                     public std::enable_shared_from_this<Helper> {
public:
    using Ptr = std::shared_ptr<Helper>;

    static constexpr const char* helperQueueLabel = "com.zelkvpn.osx.helper.HelperQueue";

    /// A connect request that the helper refuses to act on.
    class RequestError : public std::runtime_error {
    public:
        explicit RequestError(const std::string& what) : std::runtime_error("Invalid connection request: " + what) {}
    };

    /// Limits on what a peer may send.
    static constexpr std::size_t maxDnsServers = 8;
    static constexpr std::size_t maxCredentialLength = 512;
    static constexpr std::size_t maxTemplateBytes = 256 * 1024;

    explicit Helper(HelperPaths paths = {});
    static Ptr make(HelperPaths paths = {}) { return std::make_shared<Helper>(std::move(paths)); }

    void setDelegate(std::weak_ptr<ConnectionStateDelegate> delegate);
    /// The driver of the current or last connection.
    OvpnDriver::Ptr ovpnDriver() const;
    /// Time of the last `connected` report.
    std::optional<Date> connectedDate() const;
    const platform::DispatchQueue::Ptr& helperQueue() const { return helperQueue_; }
    const HelperPaths& paths() const { return paths_; }
    /// The configuration directory of this helper.
    std::string configDirectoryURL() const;

    /// Checks a connect request; throws RequestError naming the first problem.
    static void validateRequest(const xpc::VPNConfig& config, const std::string& password);

    // OvpnHelperServiceConnection
    std::int64_t state() override;
    std::string connectionIdentifier() override;
    void fetchConnectionStartDateWithCompletionHandler(FetchConnectionStartDateCompletion completionHandler) override;
    void helperVersionWithCompletionHandler(HelperVersionCompletion completionHandler) override;
    void ovpnConnectWithPropertiesContainer(const xpc::VPNConfig& propertiesContainer, const std::string& binaryPath,
                                            const std::string& username, const std::string& password,
                                            ConnectReply withReply) override;
    void ovpnDisconnect() override;

    // OvpnDriverDelegateProtocol
    void ovpnStateChanged(OvpnDriverState state, const std::string& identifier) override;
    void ovpnDataUsage(std::int64_t bytesIn, std::int64_t bytesOut) override;
    void ovpnAssignIp(const std::string& ip, const std::string& identifier) override;
    void ovpnRawOutput(const std::string& output) override;

    /// The error object a failure is sent back as.
    static platform::ErrorObject errorObject(std::exception_ptr error);

private:
    void connect(const xpc::VPNConfig& config, const std::string& password, const ConnectReply& reply);
    std::shared_ptr<ConnectionStateDelegate> currentDelegate() const;

    const HelperPaths paths_;
    const platform::DispatchQueue::Ptr helperQueue_;
    mutable std::mutex mutex_;
    std::weak_ptr<ConnectionStateDelegate> delegate_;
    OvpnDriver::Ptr ovpnDriver_;
    std::optional<Date> connectedDate_;
};

}  // namespace zelk::helper
