#include "platform/servicemanagement/ServiceManagement.h"

#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "platform/process/Process.h"

namespace zelk::platform {

namespace {

// pkexec's own statuses: authorization not obtained, dialog dismissed.
constexpr int kPkexecNotAuthorized = 127;
constexpr int kPkexecDismissed = 126;
// What the installer says is a line or two; more is cut off, not waited for.
constexpr std::size_t kErrorOutputLimit = 64 * 1024;
// The administrator answers the authorization dialog in their own time.
constexpr auto kNoDeadline = std::chrono::hours(24);

/// The last line the installer wrote to its error output, which says why it failed.
std::string lastLine(std::string text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    return text.substr(text.find_last_of('\n') + 1);
}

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
    RunResult result;
    try {
        result = Process::spawn({.arguments = args,
                                 .environment = environment,
                                 .output = Stream::descriptor(STDOUT_FILENO),
                                 .error = Stream::pipe()})
                     .communicate(kNoDeadline, {}, kErrorOutputLimit);
    } catch (const std::exception& error) {
        throw ServiceManagementError(ServiceManagementError::Code::launchFailed,
                                     "cannot run " + args[0] + ": " + error.what());
    }
    const ExitStatus& status = result.status;
    const std::string said = lastLine(result.error);
    if (status.kind != ExitStatus::Kind::exited) {
        throw ServiceManagementError(ServiceManagementError::Code::installFailed, "the installer was killed");
    }
    // pkexec or the installer says why on its last line.
    const std::string why = said.empty() ? "" : ": " + said;
    switch (status.value) {
        case 0: return;
        case kPkexecNotAuthorized:
        case kPkexecDismissed:
            throw ServiceManagementError(ServiceManagementError::Code::authorizationFailed,
                                         "administrator authorization was not given" + why);
        default:
            throw ServiceManagementError(ServiceManagementError::Code::installFailed,
                                         "the installer failed with status " + std::to_string(status.value) + why);
    }
}

}  // namespace zelk::platform
