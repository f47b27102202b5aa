#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ipc/Connection.h"
#include "platform/ipc/Interface.h"

namespace zelk::xpc {

/// The helper's OpenVPN driver states, as their numbers cross in
/// ovpnStateChangedWithState:identifier:.
namespace OvpnHelperState {
inline constexpr std::int64_t connected = 0;
inline constexpr std::int64_t disconnected = 1;
inline constexpr std::int64_t reconnecting = 2;
inline constexpr std::int64_t error = 3;
inline constexpr std::int64_t disconnecting = 4;
}  // namespace OvpnHelperState

/// The callbacks that the helper makes: the application side exports an
/// implementation, the helper calls it through OvpnHelperAppConnectionProxy on
/// each connected peer. All are one-way.
class OvpnHelperAppConnection {
public:
    using Ptr = std::shared_ptr<OvpnHelperAppConnection>;

    struct Selector {
        static constexpr std::string_view ovpnStateChanged = "ovpnStateChangedWithState:identifier:";
        static constexpr std::string_view ovpnDataUsage = "ovpnDataUsageWithBytesIn:bytesOut:";
        static constexpr std::string_view ovpnAssignIp = "ovpnAssignIpWithIp:identifier:";
        static constexpr std::string_view ovpnRawOutput = "ovpnRawOutputWithOutput:";
    };

    static const platform::Interface& interface();

    virtual ~OvpnHelperAppConnection() noexcept = default;

    /// The driver state changed (an OvpnHelperState number); identifier is the
    /// helper's connection identifier, possibly absent.
    virtual void ovpnStateChangedWithState(std::int64_t state, std::optional<std::string> identifier) = 0;
    /// Traffic counters as last reported by OpenVPN.
    virtual void ovpnDataUsageWithBytesIn(std::int64_t bytesIn, std::int64_t bytesOut) = 0;
    /// An address that OpenVPN reports for the established tunnel.
    virtual void ovpnAssignIpWithIp(const std::string& ip, const std::string& identifier) = 0;
    /// Text output of the OpenVPN process.
    virtual void ovpnRawOutputWithOutput(const std::string& output) = 0;
};

/// The application's callbacks as seen from the helper through a peer's connection.
class OvpnHelperAppConnectionProxy final : public OvpnHelperAppConnection {
public:
    explicit OvpnHelperAppConnectionProxy(platform::RemoteObjectProxy proxy) : proxy_(std::move(proxy)) {}

    void ovpnStateChangedWithState(std::int64_t state, std::optional<std::string> identifier) override;
    void ovpnDataUsageWithBytesIn(std::int64_t bytesIn, std::int64_t bytesOut) override;
    void ovpnAssignIpWithIp(const std::string& ip, const std::string& identifier) override;
    void ovpnRawOutputWithOutput(const std::string& output) override;

    const platform::RemoteObjectProxy& remoteObjectProxy() const { return proxy_; }

private:
    platform::RemoteObjectProxy proxy_;
};

/// Serves the helper's callbacks with the application's implementation.
class OvpnHelperAppConnectionExporter final : public platform::ExportedObject {
public:
    explicit OvpnHelperAppConnectionExporter(OvpnHelperAppConnection::Ptr target) : target_(std::move(target)) {}
    void invoke(platform::Invocation& invocation) override;

private:
    OvpnHelperAppConnection::Ptr target_;
};

}  // namespace zelk::xpc
