#include "platform/servicemanagement/ServiceManagement.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace zelk::platform {

namespace {

// pkexec's own statuses: authorization not obtained, dialog dismissed.
constexpr int kPkexecNotAuthorized = 127;
constexpr int kPkexecDismissed = 126;

}  // namespace

ServiceManagementError::ServiceManagementError(Code code, const std::string& detail)
    : std::runtime_error(detail), code_(code) {}

void ServiceManagement::blessHelper(const std::string& label, const std::filesystem::path& sourceDirectory,
                                    const Options& options) {
    if (label != helperLabel) {
        throw ServiceManagementError(ServiceManagementError::Code::launchFailed, "unknown helper label: " + label);
    }
    const std::string source = std::filesystem::absolute(sourceDirectory).string();
    std::vector<std::string> args = {options.pkexec.string(), options.installer.string(), "install", source};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // pkexec takes the environment it needs (the display) from the session itself.
    std::vector<std::string> environment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "LANG"}) {
        if (const char* value = std::getenv(name)) environment.push_back(std::string(name) + "=" + value);
    }
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        throw ServiceManagementError(ServiceManagementError::Code::launchFailed,
                                     "cannot run " + args[0] + ": " + std::strerror(spawned));
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status)) {
        throw ServiceManagementError(ServiceManagementError::Code::installFailed, "the installer was killed");
    }
    switch (WEXITSTATUS(status)) {
    case 0: return;
    case kPkexecNotAuthorized:
    case kPkexecDismissed:
        throw ServiceManagementError(ServiceManagementError::Code::authorizationFailed,
                                     "administrator authorization was not given");
    default:
        throw ServiceManagementError(ServiceManagementError::Code::installFailed,
                                     "the installer failed with status " + std::to_string(WEXITSTATUS(status)));
    }
}

}  // namespace zelk::platform
