#pragma once

// OpenVPN processes that no daemon drives any more, found through /proc.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string_view>
#include <vector>

namespace zelk::helper {

/// Whether a command line (arguments joined by single blanks) is that of an
/// OpenVPN process that older application versions started from inside the
/// application: it matches "ZelkVPN.app.*ovpn --management.*com.zelkvpn.osx",
/// ignoring case, '.' standing for any character but a line end.
bool isStaleOpenVpnCommandLine(std::string_view commandLine);

/// The processes under `procRoot` with such a command line, this process left out.
std::vector<pid_t> staleOpenVpnProcesses(const std::filesystem::path& procRoot = "/proc");

/// Sends SIGKILL to each of them; a process is checked again after it is
/// pinned by a pidfd, so the signal never reaches a process that took over
/// its id. Answers how many were signalled.
int killStaleOpenVpnProcesses(const std::filesystem::path& procRoot = "/proc");

/// The processes under `procRoot` that run `executable` (also when the file
/// has been replaced since they started), this process left out.
std::vector<pid_t> processesRunning(const std::filesystem::path& executable,
                                    const std::filesystem::path& procRoot = "/proc");

/// Ends every process that runs `executable`: SIGTERM, then SIGKILL for those
/// still running after `grace`; returns once they have ended or a further
/// `grace` has passed. Checked again through a pidfd as above. Answers how many were found.
int endProcessesRunning(const std::filesystem::path& executable, std::chrono::milliseconds grace,
                        const std::filesystem::path& procRoot = "/proc");

}  // namespace zelk::helper
