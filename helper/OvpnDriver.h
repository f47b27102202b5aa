#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "helper/OvpnClientDriver.h"
#include "helper/OvpnParamsBuilder.h"
#include "helper/SessionCleanup.h"

namespace zelk::helper {

/// The helper's OpenVPN state; the raw value crosses to the application.
enum class OvpnDriverState : std::int64_t {
    connected = 0,
    disconnected = 1,
    reconnecting = 2,
    error = 3,
    disconnecting = 4
};

/// The state of a raw value; none outside 0...4.
std::optional<OvpnDriverState> ovpnDriverState(std::int64_t rawValue);
inline std::int64_t rawValue(OvpnDriverState state) { return static_cast<std::int64_t>(state); }

/// The owner's side of a driver: everything the driver reports, on the
/// thread of the event.
class OvpnDriverDelegateProtocol {
public:
    virtual ~OvpnDriverDelegateProtocol() noexcept = default;
    virtual void ovpnStateChanged(OvpnDriverState state, const std::string& identifier) = 0;
    virtual void ovpnDataUsage(std::int64_t bytesIn, std::int64_t bytesOut) = 0;
    virtual void ovpnAssignIp(const std::string& ip, const std::string& identifier) = 0;
    virtual void ovpnRawOutput(const std::string& output) = 0;
};

/// Runs one OpenVPN process for one connection: checks the signatures of
/// OpenVPN and the DNS tool, validates the configuration, launches OpenVPN
/// with the fixed argument list and a controlled environment, reads its
/// output, drives it through the management client and stops it on request.
///
/// Stopping is bounded: SIGTERM, then SIGKILL after `stopTimeout`. Standard
/// error is read and dropped so that OpenVPN never blocks on it. After every
/// end of OpenVPN, however it ended (its down script may have failed, for
/// instance after it gave up root), the driver runs the DNS tool's "restore"
/// itself and removes the device and routes that the session left (see
/// SessionCleanup) before it reports `disconnected`.
class OvpnDriver final : public OvpnClientDriverDelegateProtocol, public std::enable_shared_from_this<OvpnDriver> {
public:
    using Ptr = std::shared_ptr<OvpnDriver>;

    class ConnectError : public std::runtime_error {
    public:
        enum class Case : std::int64_t { invalidCodesign = 0, invalidConfig = 1, processTerminated = 2 };
        explicit ConnectError(Case errorCase);
        Case errorCase() const { return case_; }
        static const char* description(Case errorCase);

    private:
        Case case_;
    };

    static constexpr int maxReconnectTryCount = 200;
    /// How long a stop waits after SIGTERM before it sends SIGKILL.
    static constexpr std::chrono::seconds defaultStopTimeout{10};

    OvpnDriver(std::string identifier, const std::string& directory, std::string configPath,
               std::vector<std::string> dns, std::string username, std::string password);
    ~OvpnDriver() override;
    OvpnDriver(const OvpnDriver&) = delete;
    OvpnDriver& operator=(const OvpnDriver&) = delete;

    void setDelegate(std::weak_ptr<OvpnDriverDelegateProtocol> delegate);
    void setReconnectTimeoutHandler(std::function<void()> handler);
    /// The environment OpenVPN and the DNS tool run with ("KEY=value");
    /// defaults to `controlledEnvironment()`.
    void setEnvironment(std::vector<std::string> environment);
    void setStopTimeout(std::chrono::milliseconds timeout);
    /// Where the session's routes and device are read and removed; defaults
    /// to the daemon's own network namespace.
    void setSessionNetwork(SessionNetwork::Ptr network);
    /// The record file that lets a daemon started after a crash clean up
    /// after this session; none by default.
    void setSessionRecordPath(std::string path);

    /// Checks, validates and launches; returns once OpenVPN runs and its
    /// output is being read. Throws ConnectError, the signature check's
    /// error, the validator's error or std::system_error. Call once.
    void start();
    /// Reports `disconnecting`; when OpenVPN was launched, asks it to end and
    /// waits (bounded) until it has ended, the DNS settings are restored and
    /// `disconnected` has been reported.
    void stop();

    OvpnDriverState state() const;
    OvpnDataUsage dataUsage() const;
    const std::string& identifier() const { return identifier_; }
    const OvpnParamsBuilder& paramBuilder() const { return *paramBuilder_; }
    /// The OpenVPN process id while it runs (not yet reaped), else none.
    std::optional<pid_t> processIdentifier() const;
    int currentReconnectTryCount() const;

    // OvpnClientDriverDelegateProtocol, on the management client's thread.
    void ovpnStateCommandReceived(const OvpnStateCommand& command) override;
    void ovpnDataUsageReceived(const OvpnDataUsage& usage) override;
    void ovpnClientErrorOccurred() override;

    /// The DNS settings of the daemon's own environment (ZELK_DYNAMICSTORE_ROOT,
    /// ZELK_RESOLV_CONF, ZELK_RESOLVER_BACKEND), nothing else; every program
    /// gets the process layer's fixed PATH besides.
    static std::vector<std::string> controlledEnvironment();

    /// Runs the DNS tool's "restore" when its signature checks out, bounded in
    /// time; false when it did not run to its end.
    static bool restoreDns(const std::string& dnsManagerPath, const std::vector<std::string>& environment);

    /// At the daemon's start: ends (SIGTERM, then SIGKILL) the OpenVPN
    /// processes of the tools directory that a previous daemon left without a
    /// driver, removes what the session of the record at `sessionRecordPath`
    /// left, then restores the DNS settings when the dynamic store still
    /// holds changes that a previous instance made.
    static void endPreviousInstance(const std::string& toolsDirectory, const std::string& sessionRecordPath);

    static constexpr const char* managementListeningText = "MANAGEMENT: unix domain socket listening";
    /// Sent as output when the session is ended because OpenVPN routed
    /// traffic outside the tunnel.
    static constexpr const char* routeAroundTunnelText =
        "The VPN server or configuration routes traffic outside the tunnel, through this computer's network; "
        "the connection was ended.";

private:
    struct Launch;

    static void readOutput(const std::weak_ptr<OvpnDriver>& weak, const std::shared_ptr<Launch>& launch);
    void handleOutput(Launch& launch, const std::string& piece);
    void startManagementClient();
    /// Whether the session's routes all go through the tunnel; when not, ends
    /// the session (removes those routes, reports `error`, stops OpenVPN).
    bool keepsRoutesInTunnel(const OvpnStateCommand& command);
    void afterExit();
    void report(OvpnDriverState newState);
    std::shared_ptr<OvpnDriverDelegateProtocol> currentDelegate();

    const std::string identifier_;
    const OvpnParamsBuilder::Ptr paramBuilder_;
    const std::string username_;
    const std::string password_;

    mutable std::mutex mutex_;  // guards the fields below and orders the reports
    std::weak_ptr<OvpnDriverDelegateProtocol> delegate_;
    std::function<void()> reconnectTimeoutHandler_;
    std::vector<std::string> environment_;
    std::chrono::milliseconds stopTimeout_ = defaultStopTimeout;
    SessionNetwork::Ptr sessionNetwork_;
    std::string sessionRecordPath_;
    OvpnDataUsage dataUsage_;
    OvpnDriverState state_ = OvpnDriverState::disconnected;
    int currentReconnectTryCount_ = 0;
    bool notifyDisconnect_ = true;
    bool started_ = false;
    std::string managementPassword_;
    OvpnClientDriver::Ptr clientDriver_;
    std::shared_ptr<Launch> launch_;
};

}  // namespace zelk::helper
