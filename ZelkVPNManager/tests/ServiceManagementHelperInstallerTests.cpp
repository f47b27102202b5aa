// The system installer runs the privileged installer (here a script in place
// of pkexec's target) and is done only once the daemon accepts connections.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>

#include "ZelkVPNManager/OVPNHelperInstaller.h"
#include "ZelkVPNManager/tests/TestSupport.h"
#include "platform/ipc/Listener.h"

namespace zelk::vpnmanager {
namespace {

constexpr const char* kLabel = "com.zelkvpn.osx.helper";

// Each test gets its own folder for the scripts and the daemon's socket, because the test
// framework builds a new fixture object per test.
class ServiceManagementHelperInstallerTests : public ::testing::Test {
protected:
    /// An installer whose privileged step is a shell script running `body`, then ending with `status`.
    ServiceManagementHelperInstaller make(int status, std::chrono::milliseconds startTimeout,
                                          const std::string& body = {}) {
        // The status is part of the name, so the table's rows use separate scripts; a second call
        // with the same status rewrites the same file.
        const auto script = directory / ("installer-" + std::to_string(status));
        // The stream is a temporary that closes at the end of the statement, so the script is
        // complete on disk before a shell reads it.
        std::ofstream(script) << body << "exit " << status << "\n";
        // With the shell in the place of pkexec, the installer path is the script it runs, and the
        // script's exit status becomes the status the installer sees.
        return ServiceManagementHelperInstaller({.serviceDirectory = directory,
                                                 .serviceManagement = {.pkexec = "/bin/sh", .installer = script},
                                                 .startTimeout = startTimeout});
    }

    std::filesystem::path directory = testing::makeTemporaryDirectory("sm");
};

TEST_F(ServiceManagementHelperInstallerTests, FailuresOfTheInstallerMapOntoInstallationErrorsThatSayWhy) {
    // One row holds the script's exit status, the line it prints, and the error code and text that
    // have to come out.
    struct Case {
        int status;
        std::string said;
        HelperInstallationError::Code code;
        std::string what;
    };
    // Statuses 126 and 127 count as a refused authorization. Status 1 is an installer failure, and
    // its number becomes part of the text.
    const Case table[] = {
        {126, "Error executing command as another user: Request dismissed",
         HelperInstallationError::Code::authorizationRefused,
         "administrator authorization was not given: Error executing command as another user: Request dismissed"},
        {127, "Error executing command as another user: Not authorized",
         HelperInstallationError::Code::authorizationRefused,
         "administrator authorization was not given: Error executing command as another user: Not authorized"},
        {1, "zelkvpn-install-helper: cannot create the group zelkvpn", HelperInstallationError::Code::installFailed,
         "the installer failed with status 1: zelkvpn-install-helper: cannot create the group zelkvpn"},
    };
    // The printed line is placed between single quotes in the script, so a row's text must not
    // contain one itself.
    for (const auto& [status, said, code, what] : table) {
        // Only the last line says why; blank lines after it do not count.
        auto installer =
            make(status, std::chrono::seconds(5), "echo 'copying ...' >&2\necho '" + said + "' >&2\necho >&2\n");
        // Caught by hand because both the code and the text of the error are checked.
        try {
            installer.blessHelper(kLabel);
            // Reached only when no error was thrown, which would otherwise pass unnoticed.
            ADD_FAILURE() << "no error for status " << status;
        } catch (const HelperInstallationError& error) {
            EXPECT_EQ(error.code(), code) << status;
            EXPECT_EQ(error.what(), what) << status;
        }
    }
    // No pkexec at all: the installation fails with the reason.
    ServiceManagementHelperInstaller missing({.serviceDirectory = directory,
                                              .serviceManagement = {.pkexec = directory / "no-pkexec"},
                                              .startTimeout = std::chrono::seconds(1)});
    try {
        missing.blessHelper(kLabel);
        ADD_FAILURE() << "no error without pkexec";
    } catch (const HelperInstallationError& error) {
        EXPECT_EQ(error.code(), HelperInstallationError::Code::installFailed);
        // The message must name the program that could not be run, so only this part of the text
        // is compared.
        EXPECT_NE(std::string(error.what()).find("cannot run " + (directory / "no-pkexec").string()), std::string::npos)
            << error.what();
    }
}

TEST_F(ServiceManagementHelperInstallerTests, InstallationEndsOnceTheDaemonListensOrFailsWhenItNeverDoes) {
    // The script succeeds but nothing ever listens, so the wait runs out after 200 ms and counts
    // as a failed installation.
    auto quiet = make(0, std::chrono::milliseconds(200));
    EXPECT_THROW(quiet.blessHelper(kLabel), HelperInstallationError);

    // The long limit is only an upper bound: the wait should end soon after the daemon starts
    // listening at about 100 ms.
    auto installer = make(0, std::chrono::seconds(20));
    platform::Listener::Ptr listener;
    std::thread daemon([&] {
        // The delay gives the installer time to finish its script and begin waiting before the
        // service exists.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        listener = platform::Listener::forService(kLabel, {.directory = directory});
        listener->resume();
    });
    EXPECT_NO_THROW(installer.blessHelper(kLabel));
    // Joining first makes the listener assigned in the thread visible here, so it can be
    // invalidated without a race.
    daemon.join();
    listener->invalidate();
}

}  // namespace
}  // namespace zelk::vpnmanager
