/*
 * Force-kills the applications the user listed when the VPN goes down, and edits that list in the
 * user defaults. A state change leads to a kill pass, which reads the switch and the list afresh,
 * resolves each entry to the real path of its program, finds this user's processes running it, and
 * signals them one by one. An entry that resolves to no program, or to a shell or interpreter, is
 * passed over and the pass goes on.
 */
#include "ZelkVPN/connection/AppKiller.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <system_error>

#include "ZelkVPN/base/DefaultsKeys.h"
#include "ZelkVPN/base/SharedServices.h"
#include "platform/desktop/Autostart.h"

namespace zelk::app {

namespace fs = std::filesystem;

namespace {

/// Programs that run other programs: killing by one of them would hit whatever else it runs.
bool isShellOrInterpreter(const fs::path& program) {
    // Compiled once. The whole file name has to fit: "python3.11" matches as "python" plus "3.11",
    // while "bashful" does not match.
    static const std::regex pattern(
        "(a|ba|da|z|k|mk|c|tc|fi|ya)?sh|busybox|env|(python|perl|ruby|php|lua|luajit|node|nodejs|java|tclsh|wish|"
        "gjs|mono|dotnet|wine|wine64|flatpak|snap|bwrap|sudo|pkexec|xdg-open|gio)([0-9.]*)");
    return std::regex_match(program.filename().string(), pattern);
}

/// The program of a desktop entry's Exec.
std::optional<std::string> desktopEntryProgram(const fs::path& file) {
    std::ifstream in(file);
    if (!in) return std::nullopt;
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto entry = platform::DesktopEntry::parse(text);
    return entry ? entry->execProgram() : std::nullopt;
}

bool isExecutableFile(const fs::path& path) {
    std::error_code error;
    // Directories carry the execute bit too, hence the regular-file test; with the error argument
    // a missing path gives false instead of throwing.
    return fs::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

/// A program name looked up on PATH, or a path taken as it is.
std::optional<fs::path> findProgram(const std::string& name) {
    if (name.find('/') != std::string::npos) {
        // A relative path with a slash would depend on the working directory, so it is refused.
        if (!fs::path(name).is_absolute() || !isExecutableFile(name)) return std::nullopt;
        return fs::path(name);
    }
    const char* pathVariable = std::getenv("PATH");
    std::string_view rest = pathVariable ? pathVariable : "/usr/local/bin:/usr/bin:/bin";
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        const std::string_view directory = rest.substr(0, colon);
        // With "/usr/bin:/bin" the first round takes "/usr/bin" and leaves "/bin"; the second
        // finds no colon, takes the remainder and empties it, which ends the loop.
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        // An empty PATH entry conventionally means the working directory; it is skipped along with
        // relative ones.
        if (directory.empty() || directory.front() != '/') continue;
        const fs::path candidate = fs::path(directory) / name;
        if (isExecutableFile(candidate)) return candidate;
    }
    return std::nullopt;
}

std::optional<fs::path> readExe(const fs::path& process) {
    std::error_code error;
    auto target = fs::read_symlink(process / "exe", error);
    // The link cannot be read once the process has gone; the empty answer then equals no program.
    if (error) return std::nullopt;
    return target;
}

void storeList(const std::vector<std::string>& list) {
    platform::DefaultsList values(list.begin(), list.end());
    DefaultsKeys::userDefaults()->set(platform::DefaultsValue(std::move(values)),
                                      DefaultsKeys::appPathsToBeKilled().keyPath);
}

std::vector<std::string> storedList() {
    return DefaultsKeys::userDefaults()
        ->stringArray(DefaultsKeys::appPathsToBeKilled().keyPath)
        .value_or(std::vector<std::string>{});
}

int openPidfd(int pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

bool sendKill(int pidfd) { return ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0; }

}  // namespace

const std::shared_ptr<AppKiller>& AppKiller::shared() {
    static const auto killer = std::make_shared<AppKiller>(SharedServices::shared().appLogger());
    return killer;
}

AppKiller::AppKiller(core::LoggerDescriber::Ptr logger, fs::path procRoot)
    : logger_(std::move(logger)), procRoot_(std::move(procRoot)) {}

void AppKiller::vpnStateDidChange(const vpnmanager::VPNState& vpnState) {
    using State = vpnmanager::VPNState::ConnectionState;
    const auto state = vpnState.connectionState();
    // A teardown that reports both states runs two passes; the second catches instances started in
    // between.
    if (state == State::disconnected || state == State::disconnecting) killApps();
}

std::optional<fs::path> AppKiller::programOf(const std::string& listedPath) const {
    const fs::path listed(listedPath);
    std::error_code error;
    if (!listed.is_absolute() || !fs::is_regular_file(listed, error)) return std::nullopt;
    std::optional<fs::path> program;
    if (listed.extension() == ".desktop") {
        if (const auto name = desktopEntryProgram(listed)) program = findProgram(*name);
    } else if (isExecutableFile(listed)) {
        program = listed;
    }
    if (!program) return std::nullopt;
    // The kernel's exe link names the real file, so symbolic links must be resolved here: if
    // "/usr/bin/viewer" links to "/opt/viewer/viewer", only the latter would ever compare equal.
    auto canonical = fs::canonical(*program, error);
    if (error) return std::nullopt;
    // Both names are tested, as either can give an interpreter away: a link "viewer" to
    // "python3.11" is caught by its target, a link "sh" to another name by its own.
    if (isShellOrInterpreter(*program) || isShellOrInterpreter(canonical)) {
        if (logger_) {
            logger_->info("Kill switch skips " + listedPath + ": its program " + canonical.string() +
                          " is a shell or an interpreter that runs other applications too");
        }
        return std::nullopt;
    }
    return canonical;
}

std::vector<int> AppKiller::runningInstances(const fs::path& program) const {
    std::vector<int> pids;
    std::error_code error;
    const uid_t user = ::getuid();
    const int self = ::getpid();
    // An error ends the walk without throwing, and the ids found so far are still returned.
    for (fs::directory_iterator it(procRoot_, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        // Process directories have all-digit names: "1234" passes, "self" and "meminfo" do not.
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            continue;
        }
        const int pid = std::atoi(name.c_str());
        struct stat info {};
        // Leaves out this application itself, processes of other users, and those that ended since
        // they were listed.
        if (pid == self || ::stat(it->path().c_str(), &info) != 0 || info.st_uid != user) continue;
        if (readExe(it->path()) == program) pids.push_back(pid);
    }
    std::sort(pids.begin(), pids.end());
    return pids;
}

void AppKiller::killApps() {
    const auto defaults = DefaultsKeys::userDefaults();
    if (!defaults->bool_(DefaultsKeys::killSwitchEnabled().keyPath)) return;
    for (const auto& path : storedList()) {
        const auto program = programOf(path);
        if (!program) continue;
        for (const int pid : runningInstances(*program)) {
            // The descriptor pins this very process: the check and the signal reach the same one.
            const int pidfd = openPidfd(pid);
            if (pidfd < 0) continue;
            // The id may have passed to another process between the listing and the opening of the
            // descriptor; reading the link again spares a newcomer that runs something else.
            if (readExe(procRoot_ / std::to_string(pid)) == *program) sendKill(pidfd);
            ::close(pidfd);
        }
    }
}

void AppKiller::addApps(const std::vector<std::string>& paths) {
    auto list = storedList();
    const auto stored = list;
    for (const auto& path : paths) {
        // Compares with the list as it was before the call: with "a" stored, adding "a", "b", "b"
        // gives "a", "b", "b".
        if (std::find(stored.begin(), stored.end(), path) == stored.end()) list.push_back(path);
    }
    storeList(list);
}

void AppKiller::removeApp(const std::string& path) {
    auto list = storedList();
    std::erase(list, path);
    storeList(list);
}

}  // namespace zelk::app
