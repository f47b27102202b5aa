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
#include "tests/fixtures/StateRecording.h"

namespace zelk::vpnmanager::testing {

/// The process's private root (logs, keychain files, sockets, bundle
/// resources), made before the first test and removed after the last.
const std::filesystem::path& testRoot();
/// A fresh private directory under the test root.
std::filesystem::path makeTemporaryDirectory(const std::string& prefix);

/// An OpenVPN configuration for `serverIp` with the password reference.
xpc::VPNConfig makeConfig(const std::string& serverIp, std::optional<std::vector<std::uint8_t>> passwordRef,
                          const std::string& username = "vpn-user");

// Shared with the demo and the connect benchmark.
using zelk::testing::RecordingObserver;
using zelk::testing::waitUntil;

}  // namespace zelk::vpnmanager::testing
