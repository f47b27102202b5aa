/*
 * Finds processes by walking a /proc-style directory and testing its numeric entries, either by
 * command line or by the target of the exe link. Both searches share one walk that takes the test
 * as a parameter. The two functions that send signals scan first, then open a handle on each
 * candidate and repeat the test, because an id may have passed to another process in between. One
 * kills at once; the other asks with SIGTERM, waits, and then forces what remains.
 */
#include "helper/LeftoverProcesses.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <optional>
#include <string>

#include "platform/process/Process.h"

namespace zelk::helper {

namespace fs = std::filesystem;

namespace {

// Command lines longer than this are read no further; ours are far shorter.
constexpr std::size_t kCommandLineLimit = 1 << 20;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Where `pattern` ('?' for any character) first matches in `text` at or after `from`; npos when nowhere.
std::size_t find(std::string_view text, std::string_view pattern, std::size_t from) {
    // Comparing the sum with the text's size keeps the whole pattern inside the text, so a text
    // shorter than the pattern gives npos. Only the text is lowered, so patterns must be written
    // in lower case.
    for (std::size_t start = from; start + pattern.size() <= text.size(); ++start) {
        std::size_t i = 0;
        while (i < pattern.size() && (pattern[i] == '?' || lower(text[start + i]) == pattern[i])) ++i;
        if (i == pattern.size()) return start;
    }
    return std::string_view::npos;
}

// Each piece after the end of the one before, on one line. Taking the first
// match of every piece is enough: an earlier end never rules out a later piece.
bool matchesInOrder(std::string_view line) {
    // In "ZelkVPN.app/ovpn --management 1 com.zelkvpn.osx" the first piece ends at 11, so the
    // second is sought from there and found at 12.
    std::size_t from = 0;
    for (std::string_view piece : {"zelkvpn?app", "ovpn --management", "com?zelkvpn?osx"}) {
        const auto at = find(line, piece, from);
        if (at == std::string_view::npos) return false;
        from = at + piece.size();
    }
    return true;
}

std::optional<std::string> readBounded(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    std::string content;
    std::array<char, 4096> buffer{};
    // The limit is tested before each read, so the result can exceed it by less than one buffer. A
    // read error ends the loop like the end of the file and keeps what was read so far.
    while (content.size() < kCommandLineLimit) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        content.append(buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    return content;
}

std::optional<std::string> commandLine(const fs::path& procRoot, pid_t pid) {
    auto raw = readBounded(procRoot / std::to_string(pid) / "cmdline");
    if (!raw) return std::nullopt;
    // Arguments end in NUL, the last one too: "a\0b\0" becomes "a b" without a trailing blank.
    if (!raw->empty() && raw->back() == '\0') raw->pop_back();
    for (char& c : *raw) {
        if (c == '\0') c = ' ';
    }
    return raw;
}

bool isStale(const fs::path& procRoot, pid_t pid) {
    const auto line = commandLine(procRoot, pid);
    return line && isStaleOpenVpnCommandLine(*line);
}

bool runs(const fs::path& procRoot, pid_t pid, const fs::path& executable) {
    std::error_code error;
    const auto target = fs::read_symlink(procRoot / std::to_string(pid) / "exe", error);
    // The link cannot be read once the process is gone or when access is denied; either counts as
    // no match.
    if (error) return false;
    // The kernel marks a file that was replaced or removed since.
    return target == executable || target.native() == executable.native() + " (deleted)";
}

template <typename Predicate>
std::vector<pid_t> processesWhere(const fs::path& procRoot, Predicate predicate) {
    std::vector<pid_t> pids;
    std::error_code error;
    // A directory that cannot be opened gives an empty list; an error midway ends the walk with
    // what was found so far.
    for (fs::directory_iterator it(procRoot, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        pid_t pid = 0;
        const auto [last, parsed] = std::from_chars(name.data(), name.data() + name.size(), pid);
        // The whole name must be a positive number that fits pid_t: "self" does not parse, and
        // "12a" stops before its end.
        if (parsed != std::errc() || last != name.data() + name.size() || pid <= 0 || pid == ::getpid()) continue;
        if (predicate(pid)) pids.push_back(pid);
    }
    return pids;
}

// The process behind `pid`, pinned, if it still passes `check` once pinned.
template <typename Check>
std::optional<platform::ProcessHandle> pinned(pid_t pid, Check check) {
    // The handle has to come before the check. In the other order the id could change hands after
    // the check, and the handle would hold an unchecked process.
    auto handle = platform::ProcessHandle::open(pid);
    if (!handle || !check(pid)) return std::nullopt;
    return handle;
}

}  // namespace

bool isStaleOpenVpnCommandLine(std::string_view commandLine) {
    while (!commandLine.empty()) {
        // Each line is matched alone, since the three pieces must not be spread over a line end
        // inside an argument.
        const auto end = commandLine.find('\n');
        if (matchesInOrder(commandLine.substr(0, end))) return true;
        if (end == std::string_view::npos) break;
        commandLine.remove_prefix(end + 1);
    }
    return false;
}

std::vector<pid_t> staleOpenVpnProcesses(const fs::path& procRoot) {
    return processesWhere(procRoot, [&](pid_t pid) { return isStale(procRoot, pid); });
}

int killStaleOpenVpnProcesses(const fs::path& procRoot) {
    int signalled = 0;
    for (pid_t pid : staleOpenVpnProcesses(procRoot)) {
        auto handle = pinned(pid, [&](pid_t id) { return isStale(procRoot, id); });
        if (handle && handle->signal(SIGKILL)) ++signalled;
    }
    return signalled;
}

std::vector<pid_t> processesRunning(const fs::path& executable, const fs::path& procRoot) {
    return processesWhere(procRoot, [&](pid_t pid) { return runs(procRoot, pid, executable); });
}

int endProcessesRunning(const fs::path& executable, std::chrono::milliseconds grace, const fs::path& procRoot) {
    std::vector<platform::ProcessHandle> handles;
    for (pid_t pid : processesRunning(executable, procRoot)) {
        if (auto handle = pinned(pid, [&](pid_t id) { return runs(procRoot, id, executable); })) {
            handles.push_back(std::move(*handle));
        }
    }
    // Everyone gets SIGTERM before the first wait, so the processes shut down side by side.
    for (auto& handle : handles) handle.signal(SIGTERM);
    const auto waitAll = [&handles](std::chrono::milliseconds bound) {
        // One deadline covers all handles: with a bound of 500 ms and a first process that takes
        // 300, the second has about 200 left.
        const auto deadline = std::chrono::steady_clock::now() + bound;
        for (auto& handle : handles) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            handle.waitEnded(std::max(left, std::chrono::milliseconds(0)));
        }
    };
    waitAll(grace);
    for (auto& handle : handles) {
        // A zero bound asks whether the process has ended without waiting for it.
        if (!handle.waitEnded(std::chrono::milliseconds(0))) handle.signal(SIGKILL);
    }
    waitAll(grace);
    return static_cast<int>(handles.size());
}

}  // namespace zelk::helper
