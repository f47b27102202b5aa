#include "helper/OvpnParamsBuilder.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "helper/ZelkOVPNConfigProvider/Utf8Text.h"

extern char** environ;

namespace zelk::helper {

namespace {

std::string siblingPath(const std::string& file, const char* name) {
    const std::filesystem::path parent = std::filesystem::path(file).parent_path();
    return parent.empty() ? std::string(name) : (parent / name).string();
}

}  // namespace

OvpnParamsBuilder::OvpnParamsBuilder(std::string directory, std::string configPath_, std::vector<std::string> dns_)
    : dns(std::move(dns_)),
      ovpnPath(directory + "/ovpn"),
      configPath(std::move(configPath_)),
      dnsManagerPath(directory + "/com.zelkvpn.osx.ovpnDnsManager"),
      managementPasswordPath(siblingPath(configPath, managementPasswordFileName)),
      managementParams(buildParams()) {}

std::string OvpnParamsBuilder::dnsParam() const {
    if (dns.empty()) return {};
    std::string param = "dns=";
    for (std::size_t i = 0; i < dns.size(); ++i) {
        if (i > 0) param += ',';
        param += dns[i];
    }
    return param;
}

std::vector<std::string> OvpnParamsBuilder::buildParams() const {
    return {
        "--management", managementAddr, std::to_string(managementPort), managementPasswordPath,
        "--management-query-passwords",
        "--management-hold",
        "--script-security", "2",
        "--mute", "5",
        "--hand-window", "30",
        "--dev", "tun",
        "--config", configPath,
        "--ifconfig-ipv6", "fd00::1", "fd00::2",
        "--route-ipv6", "2000::/3",
        "--suppress-timestamps",
        "--up", dnsManagerPath + " set " + dnsParam(),
        "--down", dnsManagerPath + " restore",
    };
}

std::optional<std::string> runShellCommand(const std::string& command) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return std::nullopt;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    const char* argv[] = {"/bin/bash", "-c", command.c_str(), nullptr};
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, "/bin/bash", &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (spawned != 0) {
        ::close(pipeFds[0]);
        return std::nullopt;
    }

    std::string output;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipeFds[0]);
    // Reap the shell so that no zombie stays behind in the long-running daemon.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (!text::isValidUtf8(output)) return std::nullopt;
    return output;
}

}  // namespace zelk::helper
