// The system installer runs the privileged installer (here a script in place
// of pkexec's target) and is done only once the daemon accepts connections.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "ZelkVPNManager/OVPNHelperInstaller.h"
#include "ZelkVPNManager/tests/TestSupport.h"
#include "platform/ipc/Listener.h"

namespace zelk::vpnmanager {
namespace {

constexpr const char* kLabel = "com.zelkvpn.osx.helper";

class ServiceManagementHelperInstallerTests : public ::testing::Test {
protected:
    /// An installer whose privileged step is a shell script ending with `status`.
    ServiceManagementHelperInstaller make(int status, std::chrono::milliseconds startTimeout) {
        const auto script = directory / ("installer-" + std::to_string(status));
        std::ofstream(script) << "exit " << status << "\n";
        return ServiceManagementHelperInstaller({.serviceDirectory = directory,
                                                 .serviceManagement = {.pkexec = "/bin/sh", .installer = script},
                                                 .startTimeout = startTimeout});
    }

    std::filesystem::path directory = testing::makeTemporaryDirectory("sm");
};

TEST_F(ServiceManagementHelperInstallerTests, FailuresOfTheInstallerMapOntoInstallationErrors) {
    const std::pair<int, HelperInstallationError::Code> table[] = {
        {126, HelperInstallationError::Code::authorizationRefused},
        {127, HelperInstallationError::Code::authorizationRefused},
        {1, HelperInstallationError::Code::installFailed},
    };
    for (const auto& [status, code] : table) {
        auto installer = make(status, std::chrono::seconds(5));
        try {
            installer.blessHelper(kLabel);
            ADD_FAILURE() << "no error for status " << status;
        } catch (const HelperInstallationError& error) {
            EXPECT_EQ(error.code(), code) << status;
        }
    }
}

TEST_F(ServiceManagementHelperInstallerTests, InstallationEndsOnceTheDaemonListensOrFailsWhenItNeverDoes) {
    auto quiet = make(0, std::chrono::milliseconds(200));
    EXPECT_THROW(quiet.blessHelper(kLabel), HelperInstallationError);

    auto installer = make(0, std::chrono::seconds(20));
    platform::Listener::Ptr listener;
    std::thread daemon([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        listener = platform::Listener::forService(kLabel, {.directory = directory});
        listener->resume();
    });
    EXPECT_NO_THROW(installer.blessHelper(kLabel));
    daemon.join();
    listener->invalidate();
}

}  // namespace
}  // namespace zelk::vpnmanager
