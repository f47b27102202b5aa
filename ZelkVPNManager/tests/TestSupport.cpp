/*
 * Sets up the process that all these tests run in and offers the helpers they share. A global test
 * environment creates one private root, points the cache, data, configuration and keychain
 * settings at it, and sets the main bundle and the default service directory before the first
 * test. The helpers then hand out folders under that root and ready-made OpenVPN configurations.
 * After the last test the logs are flushed and the whole root is removed.
 */
#include "ZelkVPNManager/tests/TestSupport.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "ZelkVPNManager/ZelkVPNManager.h"
#include "platform/bundle/Bundle.h"
#include "platform/ipc/Service.h"
#include "tests/support/TestSupport.h"

namespace zelk::vpnmanager::testing {

namespace {

/// Moves everything the framework touches under one private directory and
/// sets the application's main bundle.
class Environment : public ::testing::Environment {
public:
    void SetUp() override {
        const auto& root = testRoot();
        for (const char* name : {"cache", "data", "config", "run", "resources"}) {
            std::filesystem::create_directories(root / name);
        }
        // The folder for the service sockets is restricted to its owner.
        std::filesystem::permissions(root / "run", std::filesystem::perms::owner_all);
        ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        ::setenv("ZELK_KEYCHAIN_BACKEND", "file", 1);
        testsupport::writeFile(root / "resources" / "Bin", "#!/bin/sh\n");
        platform::Bundle::setMain(platform::Bundle::make({
            .identifier = "com.zelkvpn.osx",
            .name = "ZelkVPN",
            .resourceDirectory = root / "resources",
        }));
        platform::setDefaultServiceDirectory(root / "run");
    }
    void TearDown() override {
        // Lines still queued for the log files are written first, so that no
        // late write makes the directory again.
        vpnmanager::logger()->error("Test run finished", {.async = false});
        // There are two loggers, each with its own queue, so each needs a synchronous line before
        // the folder is deleted.
        vpnmanager::ovpnLogger()->error("Test run finished", {.async = false});
        std::error_code ignored;
        std::filesystem::remove_all(testRoot(), ignored);
    }
};

// Registered while static objects are initialized, so linking this file is enough and no test has
// to ask for it. The test framework takes ownership and deletes the object.
[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new Environment);

}  // namespace

const std::filesystem::path& testRoot() {
    // Made on the first call and kept for the whole process, so every caller sees the same path.
    static const std::filesystem::path root =
        testsupport::makeUniqueDirectory(std::filesystem::temp_directory_path(), "zelk-vpnmanager");
    return root;
}

std::filesystem::path makeTemporaryDirectory(const std::string& prefix) {
    return testsupport::makeUniqueDirectory(testRoot(), prefix);
}

xpc::VPNConfig makeConfig(const std::string& serverIp, std::optional<std::vector<std::uint8_t>> passwordRef,
                          const std::string& username) {
    // The template keeps its {SERVER_IP} placeholder; the address travels separately in the
    // container.
    const std::string templateText = "client\nremote {SERVER_IP} 1194\n";
    return xpc::VPNConfig("nl1.example.test", serverIp, {"10.8.0.1"}, "1", username, std::move(passwordRef), false, {},
                          xpc::VPNProtocol::ovpn(xpc::VPNProtocol::CommunicationProtocol::udp), false,
                          std::vector<std::uint8_t>(templateText.begin(), templateText.end()), std::nullopt);
}

}  // namespace zelk::vpnmanager::testing
