#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "platform/ipc/Archive.h"

namespace zelk::vpnmanager {

/// A failure that goes with a tunnel state or a connect request.
using VPNError = platform::ErrorObject;

/// The state of a tunnel: which server it concerns, how far it is, and a
/// failure that goes with it. Read-only once made. Every back end and
/// observer uses it under its name `VPN::State`.
class VPNState {
public:
    enum class ConnectionState : std::int64_t {
        invalid = 0,
        disconnected = 1,
        connecting = 2,
        connected = 3,
        reasserting = 4,
        disconnecting = 5,
        snoozed = 6,
        error = 7,
    };

    VPNState(std::optional<std::string> serverAddress, ConnectionState connectionState, std::optional<VPNError> error)
        : serverAddress_(std::move(serverAddress)), connectionState_(connectionState), error_(std::move(error)) {}

    /// The server the state is about. An empty text is not the same as none.
    const std::optional<std::string>& serverAddress() const { return serverAddress_; }
    ConnectionState connectionState() const { return connectionState_; }
    const std::optional<VPNError>& error() const { return error_; }

    bool operator==(const VPNState&) const = default;

private:
    std::optional<std::string> serverAddress_;
    ConnectionState connectionState_;
    std::optional<VPNError> error_;
};

/// The case of a raw value; none outside 0 to 7.
std::optional<VPNState::ConnectionState> connectionState(std::int64_t rawValue);
std::int64_t rawValue(VPNState::ConnectionState state);
/// "invalid", "disconnected", ... for messages and test output.
const char* description(VPNState::ConnectionState state);
std::ostream& operator<<(std::ostream& out, VPNState::ConnectionState state);
std::ostream& operator<<(std::ostream& out, const VPNState& state);

}  // namespace zelk::vpnmanager
