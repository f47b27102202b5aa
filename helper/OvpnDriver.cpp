#include "helper/OvpnDriver.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <system_error>
#include <thread>

#include "helper/CodesignValidator.h"
#include "helper/LeftoverProcesses.h"
#include "helper/ManagementPassword.h"
#include "helper/ZelkOVPNConfigProvider/OVPNConfigValidator.h"
#include "helper/ZelkOVPNConfigProvider/Utf8Text.h"
#include "platform/dynamicstore/DynamicStore.h"
#include "platform/files/AtomicFile.h"
#include "platform/process/Process.h"

namespace zelk::helper {

namespace {

constexpr std::chrono::seconds kDnsRestoreBound{10};
constexpr std::chrono::seconds kKillBound{5};
constexpr std::chrono::seconds kClientDrainBound{2};
constexpr std::chrono::seconds kPreviousInstanceGrace{5};
constexpr std::chrono::seconds kSessionCleanupBound{10};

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

// Whether the dynamic store under `root` holds anything: only the DNS tool
// writes there, and a restore leaves none of its files behind.
bool holdsDnsChanges(const std::filesystem::path& root) {
    std::error_code error;
    for (std::filesystem::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
        if (it->is_regular_file(error)) return true;
    }
    return false;
}

}  // namespace

// One launch of OpenVPN, shared between the driver and its output thread (the
// thread outlives a driver that is freed while OpenVPN runs, and restores the
// DNS settings all the same).
struct OvpnDriver::Launch {
    Launch(platform::Process launched, std::string dnsManager, std::vector<std::string> launchEnvironment,
           std::unique_ptr<SessionCleanup> cleanup)
        : process(std::move(launched)),
          dnsManagerPath(std::move(dnsManager)),
          environment(std::move(launchEnvironment)),
          session(std::move(cleanup)) {}

    platform::Process process;
    const std::string dnsManagerPath;
    const std::vector<std::string> environment;
    // Used on the output thread only (or before it starts).
    std::string outputTail;
    std::string tunDevice;
    const std::unique_ptr<SessionCleanup> session;

    std::mutex mutex;
    std::condition_variable changed;
    bool finished = false;  // the DNS settings are restored and the end reported

    bool running() { return !process.waitFor(std::chrono::milliseconds(0)); }
    void markFinished() {
        {
            std::lock_guard lock(mutex);
            finished = true;
        }
        changed.notify_all();
    }
    bool waitFinished(std::chrono::milliseconds bound) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, bound, [this] { return finished; });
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

OvpnDriver::OvpnDriver(std::string identifier, const std::string& directory, std::string configPath,
                       std::vector<std::string> dns, std::string username, std::string password)
    : identifier_(std::move(identifier)),
      paramBuilder_(std::make_shared<OvpnParamsBuilder>(directory, std::move(configPath), std::move(dns))),
      username_(std::move(username)),
      password_(std::move(password)),
      environment_(controlledEnvironment()),
      sessionNetwork_(SessionNetwork::system()) {}

OvpnDriver::~OvpnDriver() {
    OvpnClientDriver::Ptr client;
    {
        std::lock_guard lock(mutex_);
        client = std::move(clientDriver_);
    }
    if (client) client->close();
}

std::vector<std::string> OvpnDriver::controlledEnvironment() {
    std::vector<std::string> environment;
    for (const char* name : {"ZELK_DYNAMICSTORE_ROOT", "ZELK_RESOLV_CONF", "ZELK_RESOLVER_BACKEND"}) {
        if (const char* value = std::getenv(name); value && *value)
            environment.push_back(std::string(name) + "=" + value);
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

void OvpnDriver::setSessionNetwork(SessionNetwork::Ptr network) {
    std::lock_guard lock(mutex_);
    sessionNetwork_ = std::move(network);
}

void OvpnDriver::setSessionRecordPath(std::string path) {
    std::lock_guard lock(mutex_);
    sessionRecordPath_ = std::move(path);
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
    std::shared_ptr<Launch> launch;
    {
        std::lock_guard lock(mutex_);
        launch = launch_;
    }
    if (!launch || !launch->running()) return std::nullopt;
    return launch->process.pid();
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
    // OpenVPN reads only what was checked, written one directive a line. The
    // file is made anew for every connection: it need not outlive a crash.
    std::error_code writeError;
    if (!platform::writeFileAtomically(paramBuilder_->configPath, validator.canonicalConfiguration(), 0600, &writeError,
                                       platform::Durability::cached)) {
        throw std::system_error(writeError, "cannot write " + paramBuilder_->configPath);
    }

    std::vector<std::string> environment;
    SessionNetwork::Ptr network;
    std::string recordPath;
    {
        std::lock_guard lock(mutex_);
        if (started_) throw std::logic_error("OvpnDriver started twice");
        started_ = true;
        environment = environment_;
        network = sessionNetwork_;
        recordPath = sessionRecordPath_;
    }
    // The management interface asks for this password before anything else.
    const std::string managementPassword = ManagementPassword::writeFile(paramBuilder_->managementPasswordPath);

    std::vector<std::string> args = {paramBuilder_->ovpnPath};
    args.insert(args.end(), paramBuilder_->managementParams.begin(), paramBuilder_->managementParams.end());
    // OpenVPN gives its scripts none of its own environment: the DNS settings
    // of a daemon that has any go along explicitly, so that the up and down
    // commands use the same store as the daemon's own restore.
    for (const auto& entry : environment) {
        const auto equals = entry.find('=');
        if (entry.rfind("ZELK_", 0) != 0 || equals == std::string::npos) continue;
        args.insert(args.end(), {"--setenv", entry.substr(0, equals), entry.substr(equals + 1)});
    }
    auto process = platform::Process::spawn({.arguments = args,
                                             .environment = environment,
                                             .input = platform::Stream::pipe(),
                                             .output = platform::Stream::pipe(),
                                             .error = platform::Stream::pipe()});
    // The network as OpenVPN finds it: what it adds and leaves is removed after its end.
    // OpenVPN changes nothing while it holds, and only the management client releases
    // the hold, which starts once the output is read below: the network is read here,
    // while OpenVPN loads. When it cannot be, the process is killed in its hold.
    auto session = std::make_unique<SessionCleanup>(std::move(network), std::move(recordPath));
    session->begin();
    auto launch =
        std::make_shared<Launch>(std::move(process), paramBuilder_->dnsManagerPath, environment, std::move(session));
    {
        std::lock_guard lock(mutex_);
        launch_ = launch;
        managementPassword_ = managementPassword;
    }
    if (auto status = launch->process.waitFor(std::chrono::milliseconds(0)); status && !status->success()) {
        restoreDns(launch->dnsManagerPath, launch->environment);
        launch->session->finish();
        launch->markFinished();
        throw ConnectError(ConnectError::Case::processTerminated);
    }
    // The output thread looks the driver up afresh for every piece: a driver
    // freed meanwhile gets nothing, and the thread still drains, reaps and restores.
    std::thread([weak = weak_from_this(), launch] { readOutput(weak, launch); }).detach();
}

void OvpnDriver::readOutput(const std::weak_ptr<OvpnDriver>& weak, const std::shared_ptr<Launch>& launch) {
    const int outputFd = launch->process.output();
    const int errorFd = launch->process.error();
    pollfd fds[2] = {{outputFd, POLLIN, 0}, {errorFd, POLLIN, 0}};
    std::array<char, 65536> buffer{};
    bool errorOpen = true;
    for (;;) {
        fds[1].fd = errorOpen ? errorFd : -1;
        const int ready = ::poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (errorOpen && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            // Standard error is read and dropped: OpenVPN must never block on it.
            const ssize_t n = ::read(errorFd, buffer.data(), buffer.size());
            if (n == 0 || (n < 0 && errno != EINTR)) errorOpen = false;
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = ::read(outputFd, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            if (auto self = weak.lock())
                self->handleOutput(*launch, std::string(buffer.data(), static_cast<std::size_t>(n)));
        }
    }
    // The end of the output: wait for the exit instead of reading again.
    launch->process.wait();
    // Whatever its down script managed (it may have run without root, or not
    // at all), the DNS settings are put back before the end is reported.
    std::vector<std::string> environment = launch->environment;
    if (!launch->tunDevice.empty()) environment.push_back("dev=" + launch->tunDevice);
    restoreDns(launch->dnsManagerPath, environment);
    // So are its device and routes: OpenVPN killed, or without root, left them.
    launch->session->finish();
    if (auto self = weak.lock()) self->afterExit();
    launch->markFinished();
}

void OvpnDriver::handleOutput(Launch& launch, const std::string& piece) {
    // Never freed: a launch's reader thread may outlive main.
    static const std::regex& tunOpened = *new std::regex(R"(TUN/TAP device ([A-Za-z0-9_.-]{1,15}) opened)");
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
    const std::string seam = launch.outputTail + piece;
    if (!listening) listening = seam.find(managementListeningText) != std::string::npos;
    std::smatch match;
    if (std::regex_search(seam, match, tunOpened) && match[1] != launch.tunDevice) {
        launch.tunDevice = match[1];
        launch.session->deviceOpened(launch.tunDevice);
    }
    const std::size_t keep = 64;
    launch.outputTail = seam.size() > keep ? seam.substr(seam.size() - keep) : seam;
    if (listening) startManagementClient();
}

void OvpnDriver::startManagementClient() {
    OvpnClientDriver::Ptr client;
    {
        std::lock_guard lock(mutex_);
        if (clientDriver_) return;
        clientDriver_ = OvpnClientDriver::make(paramBuilder_->managementSocketPath, paramBuilder_->configPath,
                                               username_, password_, managementPassword_);
        client = clientDriver_;
    }
    client->setDelegate(weak_from_this());
    if (!client->hasClientThread()) client->start();
}

void OvpnDriver::afterExit() {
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

bool OvpnDriver::restoreDns(const std::string& dnsManagerPath, const std::vector<std::string>& environment) {
    try {
        if (!CodesignValidator::validate(CodeCertificates::path(dnsManagerPath))) return false;
        const auto result =
            platform::run({.arguments = {dnsManagerPath, "restore"}, .environment = environment}, kDnsRestoreBound);
        return !result.timedOut;
    } catch (const std::exception&) {
        return false;
    }
}

void OvpnDriver::endPreviousInstance(const std::string& toolsDirectory, const std::string& sessionRecordPath) {
    const OvpnParamsBuilder tools(toolsDirectory, {}, {});
    endProcessesRunning(tools.ovpnPath, kPreviousInstanceGrace);
    SessionCleanup::finishRecorded(*SessionNetwork::system(), sessionRecordPath);
    if (holdsDnsChanges(platform::DynamicStoreSettings::fromEnvironment().root)) {
        restoreDns(tools.dnsManagerPath, controlledEnvironment());
    }
}

void OvpnDriver::stop() {
    std::shared_ptr<Launch> launch;
    OvpnClientDriver::Ptr client;
    std::chrono::milliseconds timeout;
    {
        std::lock_guard lock(mutex_);
        report(OvpnDriverState::disconnecting);
        notifyDisconnect_ = true;
        launch = launch_;
        client = clientDriver_;
        timeout = stopTimeout_;
    }
    if (!launch) return;
    if (launch->running()) {
        // OpenVPN may have gone already.
        if (const int input = launch->process.input(); input >= 0) {
            platform::writeWithoutBrokenPipeSignal(input, ":quit", 5);
        }
        launch->process.signal(SIGTERM);
        if (client) client->close();
    }
    // Also when OpenVPN has just ended by itself: its DNS settings are being
    // restored, and a connection that follows must not start before that.
    if (launch->waitFinished(timeout)) return;
    // OpenVPN did not end in time: kill it; the output thread then restores
    // the DNS settings and reports the end.
    launch->process.signal(SIGKILL);
    launch->waitFinished(kDnsRestoreBound + kSessionCleanupBound + kKillBound + kClientDrainBound);
}

bool OvpnDriver::keepsRoutesInTunnel(const OvpnStateCommand& command) {
    std::shared_ptr<Launch> launch;
    {
        std::lock_guard lock(mutex_);
        launch = launch_;
    }
    if (!launch) return true;
    // OpenVPN has written its routes when it says it is connected, again
    // after every reconnect. The host route to the server it reached is the
    // only one it may write outside the tunnel.
    std::vector<std::string> servers = {identifier_};
    if (!command.remoteIp.empty()) servers.push_back(command.remoteIp);
    if (launch->session->removeRoutesAroundTunnel(servers).empty()) return true;
    {
        std::lock_guard lock(mutex_);
        if (auto delegate = currentDelegate()) delegate->ovpnRawOutput(routeAroundTunnelText);
        report(OvpnDriverState::error);
    }
    // Its output thread restores the DNS settings and reports the end.
    launch->process.signal(SIGTERM);
    return false;
}

void OvpnDriver::ovpnStateCommandReceived(const OvpnStateCommand& command) {
    using S = OvpnStateCommand::OvpnState;
    if (command.state == S::connected && !keepsRoutesInTunnel(command)) return;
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
