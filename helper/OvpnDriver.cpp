#include "helper/OvpnDriver.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <regex>
#include <system_error>
#include <thread>

#include "helper/ManagementPassword.h"
#include "helper/ZelkOVPNConfigProvider/OVPNConfigValidator.h"
#include "helper/ZelkOVPNConfigProvider/Utf8Text.h"
#include "platform/codesign/CodesignValidator.h"

namespace zelk::helper {

namespace {

constexpr std::chrono::seconds kDnsRestoreBound{10};
constexpr std::chrono::seconds kKillBound{5};
constexpr std::chrono::seconds kClientDrainBound{2};

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
        read = fds[0];
        write = fds[1];
    }
};

std::vector<char*> pointers(const std::vector<std::string>& texts) {
    std::vector<char*> result;
    result.reserve(texts.size() + 1);
    for (const auto& text : texts) result.push_back(const_cast<char*>(text.c_str()));
    result.push_back(nullptr);
    return result;
}

// Spawns `args` with the given descriptors as standard input, output and
// error (-1: /dev/null), default signal handling and an empty signal mask.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& environment, int in, int out,
            int err) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const int fds[3] = {in, out, err};
    for (int target = 0; target < 3; ++target) {
        if (fds[target] >= 0) {
            posix_spawn_file_actions_adddup2(&actions, fds[target], target);
        } else {
            posix_spawn_file_actions_addopen(&actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
        }
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t signals;
    sigemptyset(&signals);
    posix_spawnattr_setsigmask(&attributes, &signals);
    sigfillset(&signals);
    sigdelset(&signals, SIGKILL);
    sigdelset(&signals, SIGSTOP);
    posix_spawnattr_setsigdefault(&attributes, &signals);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    auto argv = pointers(args);
    auto envp = pointers(environment);
    pid_t pid = -1;
    const int result = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (result != 0) throw std::system_error(result, std::generic_category(), "posix_spawn " + args[0]);
    return pid;
}

// White space and line ends trimmed at both ends.
std::string trimmedPiece(const std::string& piece) {
    std::string text = piece;
    for (;;) {
        std::string trimmed = text::trimWhitespace(text);
        const auto first = trimmed.find_first_not_of("\r\n");
        if (first == std::string::npos) return {};
        const auto last = trimmed.find_last_not_of("\r\n");
        trimmed = trimmed.substr(first, last - first + 1);
        if (trimmed == text) return trimmed;
        text = std::move(trimmed);
    }
}

}  // namespace

// The launched process, shared between the driver and its output thread (the
// thread outlives a driver that is freed while OpenVPN runs).
struct OvpnDriver::Process {
    pid_t pid = -1;
    int stdinFd = -1;
    int stdoutFd = -1;
    int stderrFd = -1;

    std::mutex mutex;
    std::condition_variable changed;
    bool exited = false;    // reaped; pid must not be signalled any more
    bool finished = false;  // the output thread has done its work after the exit
    int status = 0;

    ~Process() {
        closeFd(stdinFd);
        closeFd(stdoutFd);
        closeFd(stderrFd);
    }

    void markExited(int waitStatus) {
        {
            std::lock_guard lock(mutex);
            exited = true;
            status = waitStatus;
        }
        changed.notify_all();
    }
    void markFinished() {
        {
            std::lock_guard lock(mutex);
            finished = true;
        }
        changed.notify_all();
    }
    bool running() {
        std::lock_guard lock(mutex);
        return !exited;
    }
    void signal(int number) {
        std::lock_guard lock(mutex);
        if (!exited) ::kill(pid, number);
    }
    bool waitFinished(std::chrono::milliseconds bound) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, bound, [this] { return finished; });
    }
    bool waitExited(std::chrono::milliseconds bound) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, bound, [this] { return exited; });
    }
};

std::optional<OvpnDriverState> ovpnDriverState(std::int64_t rawValue) {
    if (rawValue < 0 || rawValue > 4) return std::nullopt;
    return static_cast<OvpnDriverState>(rawValue);
}

OvpnDriver::ConnectError::ConnectError(Case errorCase) : std::runtime_error(description(errorCase)), case_(errorCase) {}

const char* OvpnDriver::ConnectError::description(Case errorCase) {
    switch (errorCase) {
    case Case::invalidCodesign: return "Binary files has different codesign certificates.";
    case Case::invalidConfig: return "Bad format of config.";
    case Case::processTerminated: return "Helper process has been terminated.";
    }
    return "";
}

OvpnDriver::OvpnDriver(std::string identifier, std::string directory, std::string configPath,
                       std::vector<std::string> dns, std::string username, std::string password)
    : identifier_(std::move(identifier)),
      paramBuilder_(std::make_shared<OvpnParamsBuilder>(std::move(directory), std::move(configPath), std::move(dns))),
      username_(std::move(username)),
      password_(std::move(password)),
      environment_(controlledEnvironment()) {}

OvpnDriver::~OvpnDriver() {
    OvpnClientDriver::Ptr client;
    {
        std::lock_guard lock(mutex_);
        client = std::move(clientDriver_);
    }
    if (client) client->close();
}

std::vector<std::string> OvpnDriver::controlledEnvironment() {
    std::vector<std::string> environment = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
    for (const char* name : {"ZELK_DYNAMICSTORE_ROOT", "ZELK_RESOLV_CONF", "ZELK_RESOLVER_BACKEND"}) {
        if (const char* value = std::getenv(name); value && *value) environment.push_back(std::string(name) + "=" + value);
    }
    return environment;
}

void OvpnDriver::setDelegate(std::weak_ptr<OvpnDriverDelegateProtocol> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

void OvpnDriver::setReconnectTimeoutHandler(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    reconnectTimeoutHandler_ = std::move(handler);
}

void OvpnDriver::setEnvironment(std::vector<std::string> environment) {
    std::lock_guard lock(mutex_);
    environment_ = std::move(environment);
}

void OvpnDriver::setStopTimeout(std::chrono::milliseconds timeout) {
    std::lock_guard lock(mutex_);
    stopTimeout_ = timeout;
}

OvpnDriverState OvpnDriver::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

OvpnDataUsage OvpnDriver::dataUsage() const {
    std::lock_guard lock(mutex_);
    return dataUsage_;
}

int OvpnDriver::currentReconnectTryCount() const {
    std::lock_guard lock(mutex_);
    return currentReconnectTryCount_;
}

std::optional<pid_t> OvpnDriver::processIdentifier() const {
    std::shared_ptr<Process> process;
    {
        std::lock_guard lock(mutex_);
        process = process_;
    }
    if (!process || !process->running()) return std::nullopt;
    return process->pid;
}

std::shared_ptr<OvpnDriverDelegateProtocol> OvpnDriver::currentDelegate() { return delegate_.lock(); }

void OvpnDriver::report(OvpnDriverState newState) {
    // Called with mutex_ held, so that reports keep the order of their events.
    state_ = newState;
    if (auto delegate = currentDelegate()) delegate->ovpnStateChanged(newState, identifier_);
}

void OvpnDriver::start() {
    if (!CodesignValidator::validate(CodeCertificates::path(paramBuilder_->ovpnPath))) {
        throw ConnectError(ConnectError::Case::invalidCodesign);
    }
    if (!CodesignValidator::validate(CodeCertificates::path(paramBuilder_->dnsManagerPath))) {
        throw ConnectError(ConnectError::Case::invalidCodesign);
    }
    OVPNConfigValidator validator(paramBuilder_->configPath);
    if (!validator.validate()) throw ConnectError(ConnectError::Case::invalidConfig);

    std::vector<std::string> environment;
    {
        std::lock_guard lock(mutex_);
        if (started_) throw std::logic_error("OvpnDriver started twice");
        started_ = true;
        environment = environment_;
    }
    // The management interface asks for this password before anything else.
    const std::string managementPassword = ManagementPassword::writeFile(paramBuilder_->managementPasswordPath);

    auto process = std::make_shared<Process>();
    {
        Pipe in, out, err;
        std::vector<std::string> args = {paramBuilder_->ovpnPath};
        args.insert(args.end(), paramBuilder_->managementParams.begin(), paramBuilder_->managementParams.end());
        // OpenVPN gives its scripts none of its own environment: the DNS
        // settings of a daemon that has any go along explicitly, so that the
        // up and down commands use the same store as the daemon's own restore.
        for (const auto& entry : environment) {
            const auto equals = entry.find('=');
            if (entry.rfind("ZELK_", 0) != 0 || equals == std::string::npos) continue;
            args.insert(args.end(), {"--setenv", entry.substr(0, equals), entry.substr(equals + 1)});
        }
        try {
            process->pid = spawn(args, environment, in.read, out.write, err.write);
        } catch (...) {
            for (int fd : {in.read, in.write, out.read, out.write, err.read, err.write}) ::close(fd);
            throw;
        }
        ::close(in.read);
        ::close(out.write);
        ::close(err.write);
        process->stdinFd = in.write;
        process->stdoutFd = out.read;
        process->stderrFd = err.read;
    }
    {
        std::lock_guard lock(mutex_);
        process_ = process;
        managementPassword_ = managementPassword;
    }

    int status = 0;
    const pid_t waited = ::waitpid(process->pid, &status, WNOHANG);
    if (waited == process->pid) {
        process->markExited(status);
        if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
            process->markFinished();
            throw ConnectError(ConnectError::Case::processTerminated);
        }
    }
    // The output thread looks the driver up afresh for every piece: a driver
    // freed meanwhile gets nothing, and the thread still drains and reaps.
    std::thread([weak = weak_from_this(), process] { readOutput(weak, process); }).detach();
}

void OvpnDriver::readOutput(const std::weak_ptr<OvpnDriver>& weak, const std::shared_ptr<Process>& process) {
    pollfd fds[2] = {{process->stdoutFd, POLLIN, 0}, {process->stderrFd, POLLIN, 0}};
    std::array<char, 65536> buffer{};
    bool stdoutOpen = true;
    bool stderrOpen = true;
    while (stdoutOpen) {
        fds[1].fd = stderrOpen ? process->stderrFd : -1;
        const int ready = ::poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (stderrOpen && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            // Standard error is read and dropped: OpenVPN must never block on it.
            const ssize_t n = ::read(process->stderrFd, buffer.data(), buffer.size());
            if (n == 0 || (n < 0 && errno != EINTR)) stderrOpen = false;
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = ::read(process->stdoutFd, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                stdoutOpen = false;
                break;
            }
            if (auto self = weak.lock()) self->handleOutput(std::string(buffer.data(), static_cast<std::size_t>(n)));
        }
    }
    // The end of the output: wait for the exit instead of reading again.
    if (process->running()) {
        int waitStatus = 0;
        pid_t result;
        while ((result = ::waitpid(process->pid, &waitStatus, 0)) < 0 && errno == EINTR) {
        }
        process->markExited(result == process->pid ? waitStatus : 0);
    }
    if (auto self = weak.lock()) self->afterExit(process);
    process->markFinished();
}

void OvpnDriver::handleOutput(const std::string& piece) {
    static const std::regex tunOpened(R"(TUN/TAP device ([A-Za-z0-9_.-]{1,15}) opened)");
    bool listening = false;
    if (text::isValidUtf8(piece)) {
        const std::string trimmed = trimmedPiece(piece);
        {
            std::lock_guard lock(mutex_);
            if (auto delegate = currentDelegate()) delegate->ovpnRawOutput(trimmed);
        }
        listening = trimmed.find(managementListeningText) != std::string::npos;
    }
    // The phrase may be split across two reads: look at the seam as well.
    const std::string seam = outputTail_ + piece;
    if (!listening) listening = seam.find(managementListeningText) != std::string::npos;
    std::smatch match;
    if (std::regex_search(seam, match, tunOpened)) tunDevice_ = match[1];
    const std::size_t keep = 64;
    outputTail_ = seam.size() > keep ? seam.substr(seam.size() - keep) : seam;
    if (listening) startManagementClient();
}

void OvpnDriver::startManagementClient() {
    OvpnClientDriver::Ptr client;
    {
        std::lock_guard lock(mutex_);
        if (clientDriver_) return;
        clientDriver_ = OvpnClientDriver::make(paramBuilder_->managementAddr, paramBuilder_->managementPort,
                                               paramBuilder_->configPath, username_, password_, managementPassword_);
        client = clientDriver_;
    }
    client->setDelegate(weak_from_this());
    if (!client->hasClientThread()) client->start();
}

void OvpnDriver::afterExit(const std::shared_ptr<Process>& process) {
    int status = 0;
    {
        std::lock_guard lock(process->mutex);
        status = process->status;
    }
    // Killed by a signal, OpenVPN could not run its down script.
    if (WIFSIGNALED(status)) restoreDns();
    OvpnClientDriver::Ptr client;
    {
        std::lock_guard lock(mutex_);
        client = clientDriver_;
    }
    if (client) {
        // OpenVPN's last words on the management interface (a refused
        // password) come before the end of the connection: let the client
        // handle them first.
        client->waitUntilEnded(kClientDrainBound);
        client->close();
    }
    std::lock_guard lock(mutex_);
    if (notifyDisconnect_) report(OvpnDriverState::disconnected);
}

void OvpnDriver::restoreDns() {
    const std::string& tool = paramBuilder_->dnsManagerPath;
    try {
        if (!CodesignValidator::validate(CodeCertificates::path(tool))) return;
    } catch (...) {
        return;
    }
    std::vector<std::string> environment;
    {
        std::lock_guard lock(mutex_);
        environment = environment_;
    }
    if (!tunDevice_.empty()) environment.push_back("dev=" + tunDevice_);
    pid_t pid = -1;
    try {
        pid = spawn({tool, "restore"}, environment, -1, -1, -1);
    } catch (const std::system_error&) {
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + kDnsRestoreBound;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void OvpnDriver::stop() {
    std::shared_ptr<Process> process;
    OvpnClientDriver::Ptr client;
    std::chrono::milliseconds timeout;
    {
        std::lock_guard lock(mutex_);
        report(OvpnDriverState::disconnecting);
        notifyDisconnect_ = true;
        process = process_;
        client = clientDriver_;
        timeout = stopTimeout_;
    }
    if (!process || !process->running()) return;
    {
        std::lock_guard lock(process->mutex);
        if (!process->exited && process->stdinFd >= 0) {
            // OpenVPN may have gone already: keep SIGPIPE away from the daemon.
            sigset_t pipeSignal, previous;
            sigemptyset(&pipeSignal);
            sigaddset(&pipeSignal, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
            if (::write(process->stdinFd, ":quit", 5) < 0 && errno == EPIPE) {
                const timespec noWait{};
                sigtimedwait(&pipeSignal, nullptr, &noWait);
            }
            pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        }
    }
    process->signal(SIGTERM);
    if (client) client->close();
    if (process->waitFinished(timeout)) return;
    // OpenVPN did not end in time: kill it; the output thread then restores
    // the DNS settings and reports the end.
    process->signal(SIGKILL);
    if (!process->waitExited(kKillBound)) return;
    process->waitFinished(kDnsRestoreBound + kKillBound);
}

void OvpnDriver::ovpnStateCommandReceived(const OvpnStateCommand& command) {
    using S = OvpnStateCommand::OvpnState;
    std::function<void()> timeoutHandler;
    {
        std::lock_guard lock(mutex_);
        switch (command.state) {
        case S::exiting:
        case S::connected: currentReconnectTryCount_ = 0; break;
        case S::reconnecting:
            if (++currentReconnectTryCount_ >= maxReconnectTryCount) {
                currentReconnectTryCount_ = 0;
                timeoutHandler = reconnectTimeoutHandler_;
            }
            break;
        case S::unknown: break;
        }
    }
    if (timeoutHandler) timeoutHandler();
    std::lock_guard lock(mutex_);
    if (command.state == S::reconnecting) {
        report(OvpnDriverState::reconnecting);
    } else if (command.state == S::connected) {
        report(OvpnDriverState::connected);
        if (auto delegate = currentDelegate()) delegate->ovpnAssignIp(command.remoteIp, identifier_);
    }
}

void OvpnDriver::ovpnDataUsageReceived(const OvpnDataUsage& usage) {
    std::lock_guard lock(mutex_);
    dataUsage_ = usage;
    if (auto delegate = currentDelegate()) delegate->ovpnDataUsage(usage.bytesIn, usage.bytesOut);
}

void OvpnDriver::ovpnClientErrorOccurred() {
    std::lock_guard lock(mutex_);
    report(OvpnDriverState::error);
}

}  // namespace zelk::helper
