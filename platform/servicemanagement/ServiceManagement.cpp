#include "platform/servicemanagement/ServiceManagement.h"

#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "platform/process/Process.h"

namespace zelk::platform {

namespace {

// pkexec's own statuses: authorization not obtained, dialog dismissed.
constexpr int kPkexecNotAuthorized = 127;
constexpr int kPkexecDismissed = 126;

}  // namespace

ServiceManagementError::ServiceManagementError(Code code, const std::string& detail)
    : std::runtime_error(detail), code_(code) {}

void ServiceManagement::blessHelper(const std::string& label, const Options& options) {
    if (label != helperLabel) {
        throw ServiceManagementError(ServiceManagementError::Code::launchFailed, "unknown helper label: " + label);
    }
    std::vector<std::string> args = {options.pkexec.string(), options.installer.string(), "install"};
    // pkexec takes the environment it needs (the display) from the session itself.
    std::vector<std::string> environment;
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "LANG"}) {
        if (const char* value = std::getenv(name)) environment.push_back(std::string(name) + "=" + value);
    }
    ExitStatus status;
    try {
        // Unbounded: the administrator answers the authorization dialog in their own time.
        status = Process::spawn({.arguments = args,
                                 .environment = environment,
                                 .output = Stream::descriptor(STDOUT_FILENO),
                                 .error = Stream::descriptor(STDERR_FILENO)})
                     .wait();
    } catch (const std::exception& error) {
        throw ServiceManagementError(ServiceManagementError::Code::launchFailed,
                                     "cannot run " + args[0] + ": " + error.what());
    }
    if (status.kind != ExitStatus::Kind::exited) {
        throw ServiceManagementError(ServiceManagementError::Code::installFailed, "the installer was killed");
    }
    switch (status.value) {
        case 0: return;
        case kPkexecNotAuthorized:
        case kPkexecDismissed:
            throw ServiceManagementError(ServiceManagementError::Code::authorizationFailed,
                                         "administrator authorization was not given");
        default:
            throw ServiceManagementError(ServiceManagementError::Code::installFailed,
                                         "the installer failed with status " + std::to_string(status.value));
    }
}

}  // namespace zelk::platform
