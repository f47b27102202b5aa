#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ZelkVPNManager/VPNInteractable.h"
#include "ZelkXPCDataStructures/VPNConfig.h"

namespace zelk::vpnmanager::testing {

/// The process's private root (logs, keychain files, sockets, bundle
/// resources), made before the first test and removed after the last.
const std::filesystem::path& testRoot();
/// A fresh private directory under the test root.
std::filesystem::path makeTemporaryDirectory(const std::string& prefix);

/// An OpenVPN configuration for `serverIp` with the password reference.
xpc::VPNConfig makeConfig(const std::string& serverIp, std::optional<std::vector<std::uint8_t>> passwordRef,
                          const std::string& username = "vpn-user");

/// Waits (bounded) for `done`, polling.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10));

/// Records every state it is told, from any thread.
class RecordingObserver : public VPNStateObserving {
public:
    void vpnStateDidChange(const VPN::State& vpnState) override;

    std::vector<VPN::State> states() const;
    std::vector<VPN::State::ConnectionState> connectionStates() const;
    std::size_t count() const;
    /// Waits (bounded) until `count` states have been told in all.
    bool waitForCount(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    /// Waits (bounded) until a state at or after index `from` has this connection state.
    bool waitFor(VPN::State::ConnectionState state, std::size_t from = 0,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    /// Runs in every call, after the state is recorded.
    std::function<void(const VPN::State&)> onChange;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<VPN::State> states_;
};

}  // namespace zelk::vpnmanager::testing
