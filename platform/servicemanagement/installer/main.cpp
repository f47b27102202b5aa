// zelkvpn-install-helper: installs the privileged helper. Runs as root
// through pkexec (polkit action com.zelkvpn.osx.helper.install), which names
// the installing user in PKEXEC_UID.
//
//   zelkvpn-install-helper install
//
// It takes no path: it installs only from its own package's folder, found
// from where it lies itself (<root><prefix>/lib/zelkvpn/libexec/ gives
// <root><prefix>/share/zelkvpn/com.zelkvpn.osx/). Every folder on the way is
// opened without following links and must be root's and writable by no one
// else, unless sticky; every file must be a regular file of root's that no
// one else can write. Each program is copied into a new file in the
// privileged tools folder and its signature is checked there, on the copy:
// it must carry exactly the installer's own certificates. Only once every
// file has been copied and checked are they renamed into place, so a refusal
// leaves the previous installation as it was.
//
// Below / (the real installation) it also makes the group zelkvpn, adds the
// installing user to it and starts the daemon: through systemd's socket and
// service units, or without systemd under a supervisor that restarts the
// daemon after it ends (this program's `supervise` mode, in a session of its
// own). Below any other root (a staged tree) it installs the files and the
// units only, changes no group and starts nothing.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/codesign/CodeSignature.h"
#include "platform/files/AtomicFile.h"
#include "platform/process/Process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zelk::platform::ReplacementFile;

constexpr const char* kLabel = "com.zelkvpn.osx.helper";
constexpr const char* kGroup = "zelkvpn";
constexpr const char* kSelfBelowPrefix = "lib/zelkvpn/libexec/zelkvpn-install-helper";
constexpr std::array kTools = {"com.zelkvpn.osx.helper", "com.zelkvpn.osx.ovpnDnsManager", "ovpn"};
constexpr std::array kUnits = {"com.zelkvpn.osx.helper.service", "com.zelkvpn.osx.helper.socket"};
// The programs are a few megabytes; this only bounds what a damaged package makes us copy.
constexpr off_t kMaxFileSize = off_t{512} << 20;
constexpr auto kCommandDeadline = 90s;
// The unit gives the daemon 20 s to stop.
constexpr auto kDaemonStopGrace = 20s;
constexpr auto kRestartPause = 1s;

// What the installer refuses or fails at, told to the caller as it stands.
class Refusal : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

std::string errnoText(int error) { return std::strerror(error); }

class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { reset(); }
    int get() const { return fd_; }

private:
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd_;
};

// Where everything lies, from the installer's own path.
struct Layout {
    fs::path root;
    fs::path self;
    fs::path prefix;

    bool real() const { return root == "/"; }
    fs::path below(const fs::path& path) const { return root / path.relative_path(); }
    fs::path source() const { return below(prefix / "share/zelkvpn/com.zelkvpn.osx"); }
    fs::path unitSource() const { return below(prefix / "share/zelkvpn"); }
    fs::path tools() const { return below(prefix / "lib/zelkvpn/PrivilegedHelperTools"); }
    fs::path unitDestination() const { return below("/etc/systemd/system"); }
    fs::path runDirectory() const { return below("/run/zelkvpn"); }
};

Layout layoutOfSelf() {
    char buffer[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length <= 0) throw Refusal("cannot read its own path: " + errnoText(errno));
    const std::string self(buffer, static_cast<std::size_t>(length));
    const fs::path prefix = fs::path(ZELK_INSTALL_PREFIX).lexically_normal();
    const std::string tail = (prefix / kSelfBelowPrefix).string();
    if (!prefix.is_absolute() || self.size() < tail.size() ||
        self.compare(self.size() - tail.size(), tail.size(), tail) != 0) {
        throw Refusal("runs from " + self + ", not from <root>" + tail);
    }
    const std::string root = self.substr(0, self.size() - tail.size());
    return Layout{.root = root.empty() ? fs::path("/") : fs::path(root), .self = self, .prefix = prefix};
}

// A folder the installer may take files from or put files in: root's, and
// writable by no one else unless sticky (where only an entry's owner may
// replace it, and every entry on the way must be root's).
void checkTrustedDirectory(int fd, const fs::path& path) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) throw Refusal("cannot inspect " + path.string() + ": " + errnoText(errno));
    if (!S_ISDIR(info.st_mode)) throw Refusal(path.string() + " is not a folder");
    if (info.st_uid != 0) throw Refusal(path.string() + " is not root's");
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0) {
        throw Refusal(path.string() + " may be changed by others than root");
    }
}

// Opens the absolute `path` one folder at a time from /, never through a
// link, checking each folder; makes missing ones (mode 0755) when `create`.
Descriptor openTrustedDirectory(const fs::path& path, bool create) {
    Descriptor current(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (current.get() < 0) throw Refusal("cannot open /: " + errnoText(errno));
    checkTrustedDirectory(current.get(), "/");
    fs::path walked = "/";
    for (const auto& part : path.relative_path()) {
        const std::string name = part.string();
        if (name.empty()) continue;
        walked /= name;
        if (name == "." || name == "..") throw Refusal(walked.string() + " is not a plain path");
        int fd = ::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT && create) {
            if (::mkdirat(current.get(), name.c_str(), 0755) != 0 && errno != EEXIST) {
                throw Refusal("cannot create " + walked.string() + ": " + errnoText(errno));
            }
            fd = ::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (fd < 0) {
            const int error = errno;
            throw Refusal("cannot open " + walked.string() + ": " +
                          (error == ELOOP || error == ENOTDIR ? "not a folder (a link?)" : errnoText(error)));
        }
        Descriptor next(fd);
        checkTrustedDirectory(next.get(), walked);
        current = std::move(next);
    }
    return current;
}

// A file of the package: a regular file of root's that no one else can change, of bounded size.
Descriptor openTrustedFile(int directory, const fs::path& directoryPath, const std::string& name, off_t& size) {
    const std::string path = (directoryPath / name).string();
    const int fd = ::openat(directory, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        throw Refusal("cannot open " + path + ": " + (error == ELOOP ? "it is a link" : errnoText(error)));
    }
    Descriptor file(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0) throw Refusal("cannot inspect " + path + ": " + errnoText(errno));
    if (!S_ISREG(info.st_mode)) throw Refusal(path + " is not a regular file");
    if (info.st_uid != 0) throw Refusal(path + " is not root's");
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) throw Refusal(path + " may be changed by others than root");
    if (info.st_size > kMaxFileSize) throw Refusal(path + " is too large");
    size = info.st_size;
    return file;
}

// Copies the package's file `name` from `sourceDirectory` into a new file
// beside `name` in `destination`, root's, synced, not yet in place.
ReplacementFile copyIntoPlace(int sourceDirectory, const fs::path& sourcePath, int destination, const std::string& name,
                              mode_t mode) {
    off_t size = 0;
    const Descriptor in = openTrustedFile(sourceDirectory, sourcePath, name, size);
    ReplacementFile out(destination, name, mode);
    std::vector<std::uint8_t> buffer(std::size_t{1} << 16);
    off_t copied = 0;
    for (;;) {
        const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw Refusal("cannot read " + (sourcePath / name).string() + ": " + errnoText(errno));
        if (n == 0) break;
        copied += n;
        if (copied > size) throw Refusal((sourcePath / name).string() + " changed while it was copied");
        out.write({buffer.data(), static_cast<std::size_t>(n)});
    }
    if (copied != size) throw Refusal((sourcePath / name).string() + " changed while it was copied");
    if (::fchown(out.fd(), 0, 0) != 0) throw Refusal("cannot give the copy of " + name + " to root");
    out.sync();
    return out;
}

// The copy must be signed with exactly the installer's own certificates.
void checkSignature(const ReplacementFile& copy, const std::string& name,
                    const std::vector<zelk::platform::Certificate>& own) {
    zelk::platform::SignatureCache uncached(0);
    std::vector<zelk::platform::Certificate> certificates;
    try {
        certificates = zelk::platform::StaticCode::createWithDescriptor(copy.fd(), name)
                           ->signingCertificates(zelk::platform::noCodeDeadline, uncached);
    } catch (const zelk::platform::CodeSignError& error) {
        throw Refusal(name + " is refused: " + error.what());
    }
    if (!zelk::platform::sameSigningCertificates(own, certificates)) {
        throw Refusal(name + " is refused: it is not signed with the installer's own certificates");
    }
}

std::vector<zelk::platform::Certificate> ownCertificates() {
    zelk::platform::SignatureCache uncached(0);
    try {
        auto own =
            zelk::platform::StaticCode::copySelf()->signingCertificates(zelk::platform::noCodeDeadline, uncached);
        if (own.empty()) throw Refusal("the installer itself carries no certificate");
        return own;
    } catch (const zelk::platform::CodeSignError& error) {
        throw Refusal(std::string("the installer's own signature does not hold: ") + error.what());
    }
}

struct InstallingUser {
    uid_t uid;
    std::string name;
};

// The user pkexec names: a number, of a user that exists.
InstallingUser installingUser() {
    const char* text = std::getenv("PKEXEC_UID");
    const std::string value = text ? text : "";
    if (value.empty() || value.size() > 10 || value.find_first_not_of("0123456789") != std::string::npos) {
        throw Refusal("no installing user (PKEXEC_UID): run through pkexec");
    }
    const unsigned long long number = std::stoull(value);
    if (number >= static_cast<uid_t>(-1)) throw Refusal("no user with the id " + value);
    const auto uid = static_cast<uid_t>(number);
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
        throw Refusal("no user with the id " + value);
    }
    return {uid, found->pw_name};
}

bool groupExists(const char* name) {
    group entry{};
    group* found = nullptr;
    std::vector<char> buffer(65536);
    return ::getgrnam_r(name, &entry, buffer.data(), buffer.size(), &found) == 0 && found;
}

// Runs a system program to its end; its messages go to the caller's standard error.
bool runCommand(const std::vector<std::string>& arguments, bool quiet = false) {
    try {
        const auto result = zelk::platform::run(
            {.arguments = arguments,
             .environment = {"LC_ALL=C"},
             .output = quiet ? zelk::platform::Stream::null() : zelk::platform::Stream::descriptor(STDERR_FILENO),
             .error = zelk::platform::Stream::descriptor(STDERR_FILENO)},
            kCommandDeadline);
        return !result.timedOut && result.status.success();
    } catch (const std::exception&) {
        return false;
    }
}

void require(const std::vector<std::string>& arguments, const std::string& what, bool quiet = false) {
    if (!runCommand(arguments, quiet)) throw Refusal(what);
}

// The daemon admits root and the members of the group; it does not start without it.
void joinGroup(const InstallingUser& user) {
    if (!groupExists(kGroup)) require({"/usr/sbin/groupadd", "--system", kGroup}, "cannot create the group zelkvpn");
    if (user.uid != 0) {
        require({"/usr/sbin/usermod", "--append", "--groups", kGroup, user.name},
                "cannot add " + user.name + " to the group zelkvpn");
    }
}

std::optional<std::string> systemctl() {
    struct stat info {};
    if (::lstat("/run/systemd/system", &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
    for (const char* path : {"/usr/bin/systemctl", "/bin/systemctl"}) {
        if (::access(path, X_OK) == 0) return path;
    }
    return std::nullopt;
}

void startWithSystemd(const std::string& systemctl) {
    const std::string socket = std::string(kLabel) + ".socket", service = std::string(kLabel) + ".service";
    require({systemctl, "daemon-reload"}, "systemctl daemon-reload failed");
    require({systemctl, "enable", service, socket}, "cannot enable " + service + " and " + socket, true);
    // The new daemon behind the socket as the new unit gives it.
    runCommand({systemctl, "stop", service});
    require({systemctl, "restart", socket}, "cannot start " + socket);
    require({systemctl, "start", service}, "cannot start " + service);
}

std::string readSmallFile(const std::string& path) {
    const Descriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    std::string text;
    if (fd.get() < 0) return text;
    char buffer[4096];
    ssize_t n;
    while (text.size() < 65536 && ((n = ::read(fd.get(), buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))) {
        if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

std::string supervisorPidFile() { return std::string(kLabel) + ".supervisor.pid"; }

// Ends the supervisor that an earlier installation started, and so its
// daemon: only a process of root's that runs this installer's `supervise`.
void stopPreviousSupervisor(int runDirectory, const Layout& layout) {
    const Descriptor file(::openat(runDirectory, supervisorPidFile().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (file.get() < 0) return;
    char buffer[32] = {};
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer - 1);
    const std::string text(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
    const auto digits = text.find_first_not_of("0123456789");
    if (digits == 0 || text.empty() || text.size() > 12) return;
    const auto pid = static_cast<pid_t>(std::stol(text.substr(0, digits)));
    auto process = zelk::platform::ProcessHandle::open(pid);
    if (!process) return;
    const std::string proc = "/proc/" + std::to_string(pid);
    const std::string expected = layout.self.string() + std::string("\0supervise\0", 11);
    const std::string status = readSmallFile(proc + "/status");
    const auto uids = status.find("\nUid:\t0\t0\t0\t0\n");
    // Read after the handle was opened: while the process has not ended, the
    // id is still that process's.
    if (readSmallFile(proc + "/cmdline") != expected || uids == std::string::npos ||
        process->waitEnded(std::chrono::milliseconds(0))) {
        return;
    }
    process->terminate(kDaemonStopGrace + 10s, 5s);
}

void startSupervisor(const Layout& layout) {
    const Descriptor run = openTrustedDirectory(layout.runDirectory(), true);
    stopPreviousSupervisor(run.get(), layout);
    pid_t pid = -1;
    try {
        pid = zelk::platform::Process::spawn({.arguments = {layout.self.string(), "supervise"}, .newSession = true})
                  .release();
    } catch (const std::exception& error) {
        throw Refusal(std::string("cannot start the supervisor: ") + error.what());
    }
    ReplacementFile pidFile(run.get(), supervisorPidFile(), 0644);
    const std::string text = std::to_string(pid) + "\n";
    pidFile.write({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    pidFile.commit();
}

int install(const Layout& layout) {
    const InstallingUser user = installingUser();
    const auto own = ownCertificates();
    const auto systemd = layout.real() ? systemctl() : std::nullopt;
    const bool units = !layout.real() || systemd.has_value();

    const Descriptor source = openTrustedDirectory(layout.source(), false);
    const Descriptor tools = openTrustedDirectory(layout.tools(), true);
    std::vector<ReplacementFile> staged;
    for (const std::string name : kTools) {
        staged.push_back(copyIntoPlace(source.get(), layout.source(), tools.get(), name, 0755));
        checkSignature(staged.back(), name, own);
    }
    if (units) {
        const Descriptor unitSource = openTrustedDirectory(layout.unitSource(), false);
        const Descriptor unitDestination = openTrustedDirectory(layout.unitDestination(), true);
        for (const std::string name : kUnits) {
            staged.push_back(copyIntoPlace(unitSource.get(), layout.unitSource(), unitDestination.get(), name, 0644));
        }
    }
    if (layout.real()) joinGroup(user);
    for (auto& file : staged) file.commit();
    if (!layout.real()) return 0;
    if (systemd) {
        startWithSystemd(*systemd);
    } else {
        startSupervisor(layout);
    }
    return 0;
}

// Runs the daemon and starts it again a second after it ends, until told to
// stop (SIGTERM, SIGINT), when it stops the daemon too.
int supervise(const Layout& layout) {
    if (!layout.real()) throw Refusal("supervises the installed daemon only");
    const std::string daemon = (layout.tools() / kLabel).string();
    sigset_t signals;
    sigemptyset(&signals);
    for (int number : {SIGTERM, SIGINT, SIGCHLD}) sigaddset(&signals, number);
    if (::sigprocmask(SIG_BLOCK, &signals, nullptr) != 0) throw Refusal("cannot block signals");
    const Descriptor events(::signalfd(-1, &signals, SFD_CLOEXEC));
    if (events.get() < 0) throw Refusal("cannot watch signals: " + errnoText(errno));
    // The next signal, or none once `timeout` has passed.
    const auto nextSignal = [&](std::chrono::milliseconds timeout) -> std::optional<int> {
        pollfd ready{events.get(), POLLIN, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(timeout.count()));
        signalfd_siginfo info{};
        if (polled <= 0 || ::read(events.get(), &info, sizeof info) != sizeof info) return std::nullopt;
        return static_cast<int>(info.ssi_signo);
    };
    const auto isStop = [](std::optional<int> number) { return number == SIGTERM || number == SIGINT; };
    for (;;) {
        std::optional<zelk::platform::Process> child;
        try {
            child.emplace(zelk::platform::Process::spawn({.arguments = {daemon}}));
        } catch (const std::exception& error) {
            std::fprintf(stderr, "zelkvpn-install-helper: cannot start %s: %s\n", daemon.c_str(), error.what());
        }
        while (child) {
            const auto number = nextSignal(1000ms);
            if (isStop(number)) {
                child->terminate(kDaemonStopGrace);
                return 0;
            }
            if (child->waitFor(0ms)) child.reset();
        }
        const auto restart = std::chrono::steady_clock::now() + kRestartPause;
        for (auto now = std::chrono::steady_clock::now(); now < restart; now = std::chrono::steady_clock::now()) {
            if (isStop(nextSignal(std::chrono::ceil<std::chrono::milliseconds>(restart - now)))) return 0;
        }
    }
}

int usage() {
    std::fputs("usage: zelkvpn-install-helper install\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    ::umask(022);
    const std::vector<std::string> arguments(argv + std::min(argc, 1), argv + argc);
    try {
        if (arguments.size() == 1 && arguments[0] == "supervise") {
            if (::geteuid() != 0) throw Refusal("must run as root");
            return supervise(layoutOfSelf());
        }
        if (arguments.empty() || arguments[0] != "install") return usage();
        if (arguments.size() > 1) {
            std::fputs(
                "zelkvpn-install-helper: takes no path: it installs only from its own package's folder, "
                "<prefix>/share/zelkvpn/com.zelkvpn.osx\n",
                stderr);
            return usage();
        }
        if (::geteuid() != 0) throw Refusal("must run as root");
        return install(layoutOfSelf());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "zelkvpn-install-helper: %s\n", error.what());
        return 1;
    }
}
