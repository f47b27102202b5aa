// zelkvpn-demo: the system's main job, end to end on one machine. Sets up a
// local OpenVPN server in a network namespace, starts the helper daemon in a
// client namespace, connects through ZelkVPNManager, checks the tunnel
// (address, DNS, traffic), disconnects and cleans up, also after a failure or
// a Ctrl-C. Exits 0 only when every step worked. Needs root.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ZelkVPNManager/OVPNHelperInteractor.h"
#include "ZelkVPNManager/ZelkVPNManager.h"
#include "platform/bundle/Bundle.h"
#include "tests/fixtures/DirectHelperInstaller.h"
#include "tests/fixtures/NetnsOpenVpnServer.h"
#include "tests/fixtures/StateRecording.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace zelk;
using ConnectionState = vpnmanager::VPN::State::ConnectionState;

constexpr auto kStepTimeout = 30s;
constexpr int kEchoCount = 3;
constexpr auto kEchoTimeout = 2s;

std::atomic<bool> interrupted{false};
std::mutex outputMutex;
/// The demo's own lines; the framework's debug lines on standard output go to a file.
FILE* demoOutput = stdout;

void say(const std::string& line) {
    std::lock_guard lock(outputMutex);
    std::fputs((line + "\n").c_str(), demoOutput);
    std::fflush(demoOutput);
}

/// A step that did not work: the message says which and why.
struct StepFailed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Interrupted : std::runtime_error {
    Interrupted() : std::runtime_error("interrupted") {}
};

void checkInterrupted() {
    if (interrupted.load()) throw Interrupted();
}

/// Waits (bounded) for `done`; a Ctrl-C ends the wait with Interrupted.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        checkInterrupted();
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

/// SIGINT, SIGTERM and SIGHUP are taken by a thread of their own and only set
/// a flag: every step then unwinds through the cleanup.
void catchEndSignals() {
    ::signal(SIGPIPE, SIG_IGN);
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread([signals] {
        for (;;) {
            int received = 0;
            if (sigwait(&signals, &received) != 0) continue;
            if (!interrupted.exchange(true)) say("interrupted: cleaning up");
        }
    }).detach();
}

/// The IPv4 address of the first tunnel device in the namespace; empty when there is none.
std::string tunnelAddress(const std::string& ns) {
    std::string address;
    testing::inNetworkNamespace(ns, [&] {
        ifaddrs* list = nullptr;
        if (::getifaddrs(&list) != 0) return;
        for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
            if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
            if (std::strncmp(entry->ifa_name, "tun", 3) != 0) continue;
            char text[INET_ADDRSTRLEN] = {};
            const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) address = text;
            break;
        }
        ::freeifaddrs(list);
    });
    return address;
}

std::uint16_t internetChecksum(const std::uint8_t* data, std::size_t length) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < length; i += 2) sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
    if (length % 2) sum += static_cast<std::uint32_t>(data[length - 1] << 8);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return htons(static_cast<std::uint16_t>(~sum));
}

/// Sends ICMP echo requests to `target` from inside the namespace, one at a
/// time, each answered or given up after kEchoTimeout; answers how many were answered.
int echoReplies(const std::string& ns, const std::string& target) {
    int replies = 0;
    testing::inNetworkNamespace(ns, [&] {
        const int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
        if (fd < 0) throw StepFailed(std::string("no ICMP socket: ") + std::strerror(errno));
        sockaddr_in to{};
        to.sin_family = AF_INET;
        ::inet_pton(AF_INET, target.c_str(), &to.sin_addr);
        const auto identifier = static_cast<std::uint16_t>(::getpid() & 0xffff);
        for (int sequence = 1; sequence <= kEchoCount && !interrupted.load(); ++sequence) {
            std::uint8_t packet[sizeof(icmphdr) + 32] = {};
            auto* header = reinterpret_cast<icmphdr*>(packet);
            header->type = ICMP_ECHO;
            header->un.echo.id = htons(identifier);
            header->un.echo.sequence = htons(static_cast<std::uint16_t>(sequence));
            std::memcpy(packet + sizeof(icmphdr), "zelkvpn-demo through the tunnel", 31);
            header->checksum = internetChecksum(packet, sizeof packet);
            if (::sendto(fd, packet, sizeof packet, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) continue;
            const auto deadline = std::chrono::steady_clock::now() + kEchoTimeout;
            for (;;) {
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0) break;
                pollfd pfd{fd, POLLIN, 0};
                if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
                std::uint8_t reply[1500];
                sockaddr_in from{};
                socklen_t fromLength = sizeof from;
                const ssize_t n =
                    ::recvfrom(fd, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
                if (n < static_cast<ssize_t>(sizeof(iphdr))) continue;
                const auto* ipHeader = reinterpret_cast<const iphdr*>(reply);
                const std::size_t headerLength = static_cast<std::size_t>(ipHeader->ihl) * 4;
                if (static_cast<std::size_t>(n) < headerLength + sizeof(icmphdr)) continue;
                const auto* answer = reinterpret_cast<const icmphdr*>(reply + headerLength);
                if (answer->type == ICMP_ECHOREPLY && ntohs(answer->un.echo.id) == identifier &&
                    ntohs(answer->un.echo.sequence) == sequence && from.sin_addr.s_addr == to.sin_addr.s_addr) {
                    ++replies;
                    break;
                }
            }
        }
        ::close(fd);
    });
    return replies;
}

std::string readFile(const fs::path& path) {
    std::ifstream file(path);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

std::string lastLines(const std::string& text, std::size_t count) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::string result;
    for (std::size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i) {
        result += "  | " + lines[i] + "\n";
    }
    return result;
}

/// Moves everything the framework writes (log files, debug lines on standard
/// output) into the work directory and makes this program the application's
/// main bundle.
void prepareProcess(const fs::path& work) {
    for (const char* name : {"cache", "data", "config"}) fs::create_directories(work / name);
    std::fflush(stdout);
    const int terminal = ::dup(STDOUT_FILENO);
    const int file = ::open((work / "framework-output.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (terminal >= 0 && file >= 0) {
        if (FILE* output = ::fdopen(terminal, "w")) {
            std::lock_guard lock(outputMutex);
            demoOutput = output;
            ::dup2(file, STDOUT_FILENO);
        }
    }
    if (file >= 0) ::close(file);
    ::setenv("XDG_CACHE_HOME", (work / "cache").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (work / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (work / "config").c_str(), 1);
    platform::Bundle::setMain(platform::Bundle::make({.identifier = "com.zelkvpn.osx", .name = "ZelkVPN"}));
    // The framework's log lines go to its files only, not to the terminal.
    logger::Logger::setDefaultConsoleZelkLogLevel(platform::LogLevel::off);
}

/// What the demo made; torn down in reverse order by cleanup().
struct Session {
    std::unique_ptr<testing::TemporaryDirectory> work;
    std::unique_ptr<testing::NetnsOpenVpnServer> server;
    std::shared_ptr<testing::DirectHelperInstaller> installer;
    vpnmanager::OVPNHelperInteractor::Ptr interactor;
    std::shared_ptr<testing::RecordingObserver> observer;
    bool connectRequested = false;
    std::string namespaces[2];
};

void runDemo(Session& session) {
    say("setting up a local OpenVPN server in a network namespace ...");
    session.work = std::make_unique<testing::TemporaryDirectory>("zelkvpn-demo");
    const fs::path work = session.work->path();
    prepareProcess(work);
    session.server = testing::NetnsOpenVpnServer::start();
    auto& server = *session.server;
    session.namespaces[0] = server.serverNamespace();
    session.namespaces[1] = server.clientNamespace();
    say("server: " + server.serverIp() + ":" + std::to_string(server.port()) + " (udp) in namespace " +
        server.serverNamespace() + ", client namespace " + server.clientNamespace());
    checkInterrupted();

    session.installer = std::make_shared<testing::DirectHelperInstaller>(testing::DirectHelperInstaller::Options{
        .clientNamespace = server.clientNamespace(),
        .root = work / "helper",
        .helperPath = ZELK_DEMO_HELPER,
        .dnsToolPath = ZELK_DEMO_DNSTOOL,
        .signedOpenVpnPath = ZELK_DEMO_SIGNED_OVPN,
        .timeout = kStepTimeout,
    });

    // The password goes into a keychain; the configuration carries only its reference.
    const auto account = testing::makeServerAccount(server, work / "keychain", "demo.zelkvpn.local");
    const auto& config = account.config;

    session.interactor = vpnmanager::OVPNHelperInteractor::make(
        {.keychain = account.keychain,
         .installer = {.serviceDirectory = session.installer->socketDirectory(), .installing = session.installer}});
    const vpnmanager::VPNInteractable::Ptr vpn = session.interactor;
    session.observer = std::make_shared<testing::RecordingObserver>();
    // Every state the back end reports is printed.
    session.observer->onChange = [](const vpnmanager::VPN::State& vpnState) {
        std::string line = std::string("state: ") + vpnmanager::description(vpnState.connectionState());
        if (vpnState.error()) line += " (" + vpnState.error()->localizedDescription + ")";
        say(line);
    };
    vpn->stateNotifier()->register_(session.observer);
    auto& observer = *session.observer;

    say("connecting to " + server.serverIp() + " through ZelkVPNManager (the helper daemon starts in " +
        server.clientNamespace() + ") ...");
    // Callbacks may come late (after a timeout): they own what they touch.
    struct ConnectFailure {
        std::mutex mutex;
        std::optional<std::string> reason;
    };
    const auto failure = std::make_shared<ConnectFailure>();
    const auto beforeConnect = observer.count();
    session.connectRequested = true;
    vpn->connect(config, [failure](const vpnmanager::VPNError& error) {
        std::lock_guard lock(failure->mutex);
        failure->reason = error.localizedDescription;
    });
    const auto connectFailure = [failure] {
        std::lock_guard lock(failure->mutex);
        return failure->reason;
    };
    if (!waitUntil([&] { return observer.seen(ConnectionState::connected, beforeConnect) || connectFailure(); },
                   kStepTimeout)) {
        throw StepFailed("no connected state within " + std::to_string(kStepTimeout.count()) + " s");
    }
    if (auto reason = connectFailure()) throw StepFailed("connect failed: " + *reason);
    say("helper daemon: running in " + server.clientNamespace() + " (pid " + std::to_string(session.installer->pid()) +
        ")");

    const std::string address = tunnelAddress(server.clientNamespace());
    if (address.empty()) throw StepFailed("no tunnel device with an IPv4 address in " + server.clientNamespace());
    say("tunnel address: " + address);

    const auto resolvConf = session.installer->resolvConfPath();
    if (readFile(resolvConf).find("nameserver " + server.pushedDns()) == std::string::npos) {
        throw StepFailed("the pushed DNS server " + server.pushedDns() + " is not in the tunnel's resolv.conf:\n" +
                         lastLines(readFile(resolvConf), 10));
    }
    say("DNS through the tunnel: ok (nameserver " + server.pushedDns() + ")");

    const std::string target = server.serverTunnelIp("udp");
    const int replies = echoReplies(server.clientNamespace(), target);
    checkInterrupted();
    if (replies != kEchoCount) {
        throw StepFailed("traffic through the tunnel: " + std::to_string(replies) + " of " +
                         std::to_string(kEchoCount) + " echo requests to " + target + " answered");
    }
    say("traffic through the tunnel: ok (" + std::to_string(replies) + " of " + std::to_string(kEchoCount) +
        " pings to the server's tunnel address " + target + " answered)");

    say("disconnecting ...");
    const auto beforeDisconnect = observer.count();
    const auto disconnectDone = std::make_shared<std::atomic<bool>>(false);
    vpn->disconnect({}, [disconnectDone] { *disconnectDone = true; });
    session.connectRequested = false;
    const auto disconnected = [&] {
        return disconnectDone->load() && observer.seen(ConnectionState::disconnected, beforeDisconnect);
    };
    if (!waitUntil(disconnected, kStepTimeout)) {
        throw StepFailed("no disconnected state within " + std::to_string(kStepTimeout.count()) + " s");
    }
    if (!waitUntil([&] { return tunnelAddress(server.clientNamespace()).empty(); }, kStepTimeout)) {
        throw StepFailed("the tunnel device is still there after the disconnect");
    }
    say("tunnel removed: ok");
    if (!waitUntil([&] { return readFile(resolvConf) == testing::DirectHelperInstaller::initialResolvConf; }, 10s)) {
        throw StepFailed("DNS not restored; resolv.conf holds:\n" + lastLines(readFile(resolvConf), 10));
    }
    say("DNS restored: ok");
}

/// Undoes whatever runDemo made, whatever state it was left in; answers whether all went away.
bool cleanup(Session& session) {
    say("cleaning up ...");
    if (session.interactor) {
        session.interactor->stateNotifier()->deregister(session.observer);
        if (session.connectRequested) {
            // A connection is still wanted: take it back so the back end does not reconnect.
            const auto done = std::make_shared<std::atomic<bool>>(false);
            session.interactor->disconnect({}, [done] { *done = true; });
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            while (!done->load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
        }
        session.interactor.reset();
    }
    if (session.installer) {
        session.installer->stop();
        session.installer.reset();
    }
    // Stops the servers, kills what is left in the namespaces and deletes them.
    session.server.reset();
    bool clean = true;
    for (const auto& ns : session.namespaces) {
        if (!ns.empty() && fs::exists("/run/netns/" + ns)) {
            say("cleanup: network namespace " + ns + " is still there");
            clean = false;
        }
    }
    if (session.work) {
        // Lines still queued for the log files are written first, so that no
        // late write makes the directory again.
        vpnmanager::logger()->info("Demo finished", {.async = false});
        vpnmanager::ovpnLogger()->info("Demo finished", {.async = false});
        const fs::path work = session.work->path();
        session.work.reset();
        if (fs::exists(work)) {
            say("cleanup: " + work.string() + " is still there");
            clean = false;
        }
    }
    if (clean) say("cleanup: ok (helper daemon stopped, namespaces and temporary files removed)");
    return clean;
}

}  // namespace

int main() {
    if (::geteuid() != 0) {
        std::cerr << "zelkvpn-demo: needs root (network namespaces, a tunnel device and the privileged helper "
                     "daemon); run it as root, e.g. with sudo"
                  << std::endl;
        return 2;
    }
    catchEndSignals();
    if (const auto reason = testing::NetnsOpenVpnServer::skipReason(); !reason.empty()) {
        std::cerr << "zelkvpn-demo: cannot run here: " << reason << std::endl;
        return 1;
    }
    Session session;
    int status = 0;
    try {
        runDemo(session);
    } catch (const Interrupted&) {
        status = 130;
    } catch (const std::exception& error) {
        say(std::string("FAILED: ") + error.what());
        if (session.installer && !session.installer->daemonLog().empty()) {
            say("helper daemon log (last lines):\n" + lastLines(session.installer->daemonLog(), 20));
        }
        status = 1;
    }
    try {
        if (!cleanup(session) && status == 0) status = 1;
    } catch (const std::exception& error) {
        say(std::string("cleanup failed: ") + error.what());
        if (status == 0) status = 1;
    }
    if (interrupted.load()) status = 130;
    if (status == 0) say("done: connected, checked and disconnected through ZelkVPNManager");
    return status;
}
