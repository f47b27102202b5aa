// zelkvpn-demo: the system's main job, end to end on one machine. Sets up a
// local OpenVPN server in a network namespace and the local fake of the
// service, assembles the connection core (a fresh store with the server in its
// catalogue, a signed-in user, the password in a keychain), connects to the
// server's country through the application state manager (the helper daemon
// starts in a client namespace), prints each state, checks the tunnel
// (address, DNS, traffic), disconnects and cleans up, also after a failure or
// a Ctrl-C. Exits 0 only when every step worked. Needs root.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ZelkAppCore/api/CoreLogger.h"
#include "ZelkVPNManager/ZelkVPNManager.h"
#include "platform/bundle/Bundle.h"
#include "platform/dispatch/DispatchQueue.h"
#include "tests/fixtures/CoreConnectFixture.h"
#include "tests/fixtures/DirectHelperInstaller.h"
#include "tests/fixtures/EndSignals.h"
#include "tests/fixtures/NetnsOpenVpnServer.h"
#include "tests/fixtures/TunnelChecks.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace zelk;
using testsupport::readFile;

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

/// Runs the main queue (where the core works and tells its states) until
/// `done`, bounded; a Ctrl-C ends the wait with Interrupted.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const bool held = platform::RunLoop::runUntil([&] { return interrupted.load() || done(); }, timeout);
    checkInterrupted();
    return held;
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
    std::unique_ptr<testing::CoreConnectFixture> core;
    bool connectRequested = false;
    std::string namespaces[2];
};

/// The states heard so far, for a failure message.
std::string heardStates(const testing::CoreConnectFixture& core) {
    std::string text;
    for (const auto& state : core.recorder()->descriptions()) text += (text.empty() ? "" : ", ") + state;
    return text.empty() ? "none" : text;
}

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

    say("starting the local fake of the service and the connection core ...");
    testing::CoreConnectFixture::pinFakeService(work / "resources");
    checkInterrupted();
    // A fresh store holding the server, a signed-in user whose password goes into
    // a keychain, the template served by the fake service; the tunnel takes the
    // DNS server that the server pushes.
    session.core = std::make_unique<testing::CoreConnectFixture>(testing::CoreConnectFixture::Options{
        .server = &server,
        .root = work / "core",
        .helperPath = ZELK_DEMO_HELPER,
        .dnsToolPath = ZELK_DEMO_DNSTOOL,
        .signedOpenVpnPath = ZELK_DEMO_SIGNED_OVPN,
        .helperTimeout = kStepTimeout,
    });
    auto& core = *session.core;
    // Every state the state manager reports is printed (the first is the present one).
    core.recorder()->onChange = [](const testing::AppStateRecorder::AppState& state,
                                   const std::optional<zelk::core::Server>& to) {
        say("state: " + state.description() + (to ? " (" + to->name + ", " + to->ipAddress + ")" : ""));
    };
    if (!waitUntil([&] { return !core.recorder()->heard().empty(); }, kStepTimeout)) {
        throw StepFailed("the state manager reported no state");
    }

    using AppState = testing::CoreConnectFixture::AppState;
    say(std::string("connecting to ") + testing::CoreConnectFixture::countryName +
        " through the core's state manager (the helper daemon starts in " + server.clientNamespace() + ") ...");
    const auto beforeConnect = core.recorder()->heard().size();
    const auto heardSince = [&](std::size_t from, AppState::Case stateCase) {
        const auto heard = core.recorder()->heard();
        for (std::size_t i = from; i < heard.size(); ++i) {
            if (heard[i].state.stateCase() == stateCase) return true;
        }
        return false;
    };
    session.connectRequested = true;
    core.connect(core.countryTarget());
    // The core fails a connection that is not up within 30 s itself.
    const auto connectWait = kStepTimeout + 15s;
    if (!waitUntil(
            [&] {
                return heardSince(beforeConnect, AppState::Case::connected) ||
                       heardSince(beforeConnect, AppState::Case::error);
            },
            connectWait)) {
        throw StepFailed("no connected state within " + std::to_string(connectWait.count()) +
                         " s; states: " + heardStates(core));
    }
    if (heardSince(beforeConnect, AppState::Case::error) || !heardSince(beforeConnect, AppState::Case::connected)) {
        throw StepFailed("connect failed; states: " + heardStates(core));
    }
    const auto intended = core.manager()->intendedServer();
    if (!intended || intended->id != testing::CoreConnectFixture::serverID) {
        throw StepFailed("connected, but not to the server of the catalogue");
    }
    say("helper daemon: running in " + server.clientNamespace() + " (pid " + std::to_string(core.installer()->pid()) +
        ")");

    const std::string address = testing::tunnelAddress(server.clientNamespace());
    if (address.empty()) throw StepFailed("no tunnel device with an IPv4 address in " + server.clientNamespace());
    say("tunnel address: " + address);

    const auto resolvConf = core.installer()->resolvConfPath();
    if (!waitUntil([&] { return readFile(resolvConf).find("nameserver " + server.pushedDns()) != std::string::npos; },
                   10s)) {
        throw StepFailed("the pushed DNS server " + server.pushedDns() + " is not in the tunnel's resolv.conf:\n" +
                         lastLines(readFile(resolvConf), 10));
    }
    say("DNS through the tunnel: ok (nameserver " + server.pushedDns() + ")");

    const std::string target = server.serverTunnelIp("udp");
    int replies = 0;
    try {
        replies = testing::echoReplies(server.clientNamespace(), target, kEchoCount, kEchoTimeout,
                                       [] { return interrupted.load(); });
    } catch (const std::runtime_error& error) {
        throw StepFailed(error.what());
    }
    checkInterrupted();
    if (replies != kEchoCount) {
        throw StepFailed("traffic through the tunnel: " + std::to_string(replies) + " of " +
                         std::to_string(kEchoCount) + " echo requests to " + target + " answered");
    }
    say("traffic through the tunnel: ok (" + std::to_string(replies) + " of " + std::to_string(kEchoCount) +
        " pings to the server's tunnel address " + target + " answered)");

    say("disconnecting ...");
    const auto beforeDisconnect = core.recorder()->heard().size();
    bool disconnectDone = false;
    core.disconnect([&disconnectDone] { disconnectDone = true; });
    session.connectRequested = false;
    const auto disconnected = [&] {
        return disconnectDone && heardSince(beforeDisconnect, AppState::Case::disconnected) &&
               core.manager()->appState() == AppState(AppState::Case::disconnected);
    };
    if (!waitUntil(disconnected, kStepTimeout)) {
        throw StepFailed("no disconnected state within " + std::to_string(kStepTimeout.count()) +
                         " s; states: " + heardStates(core));
    }
    if (!waitUntil([&] { return testing::tunnelAddress(server.clientNamespace()).empty(); }, kStepTimeout)) {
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
    if (session.core) {
        session.core->recorder()->onChange = nullptr;
        if (session.connectRequested) {
            // A connection is still wanted: take it back so the back end does not reconnect.
            bool done = false;
            session.core->disconnect([&done] { done = true; });
            platform::RunLoop::runUntil([&] { return done; }, 10s);
        }
        // Stops the daemon (and with it OpenVPN) and closes the store.
        session.core.reset();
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
        core::coreLogger()->info("Demo finished", {.async = false});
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
    zelk::testing::catchEndSignals(interrupted, [] { say("interrupted: cleaning up"); });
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
        if (session.core && !session.core->installer()->daemonLog().empty()) {
            say("helper daemon log (last lines):\n" + lastLines(session.core->installer()->daemonLog(), 20));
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
    if (status == 0) say("done: connected, checked and disconnected through the core");
    return status;
}
