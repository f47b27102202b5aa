// Time from `connect` to the connected state through the whole stack
// (ZelkVPNManager -> helper daemon -> OpenVPN) against plain OpenVPN (the
// same signed copy, the configuration the helper generated) connecting to the
// same local server, in turns within one run. Plain OpenVPN starts through
// `ip netns exec`, which the daemon (in the namespace already) does not pay:
// `netns_entry_ms` is that entry alone (`ip netns exec` of /bin/true), so
// that a reader sees how much of the floor it is. The reported time is the
// stack's; `stack_ms` and `openvpn_ms` are the medians of each and `ratio` is
// their quotient. The daemon keeps its DNS state in memory, as it does under
// /run on an installed system.
//
// Needs root (network namespaces, tunnel devices) and openvpn; without them
// it says why and reports nothing. Every wait is bounded.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "ConnectBenchSupport.h"
#include "ZelkKeychain/ZelkKeychain.h"
#include "ZelkVPNManager/OVPNHelperInteractor.h"
#include "ZelkVPNManager/ZelkVPNManager.h"
#include "platform/bundle/Bundle.h"
#include "platform/process/Process.h"
#include "tests/fixtures/DirectHelperInstaller.h"
#include "tests/fixtures/NetnsOpenVpnServer.h"
#include "tests/fixtures/StateRecording.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace zelk;
using zelk::bench::Clock;
using zelk::bench::median;
using zelk::bench::secondsSince;
using ConnectionState = vpnmanager::VPN::State::ConnectionState;

constexpr auto kTimeout = 30s;
constexpr const char* kIp = "/usr/sbin/ip";

using testing::RecordingObserver;
using testing::waitUntil;

bool hasTunnel(const std::string& ns) {
    std::string output;
    testing::runProgram({kIp, "-n", ns, "-o", "link", "show", "type", "tun"}, 10s, &output);
    return output.find("tun") != std::string::npos;
}

/// The local server, the daemon in the client namespace and a back end, set
/// up once for the whole run.
class ConnectSetup {
public:
    ConnectSetup() {
        work_ = bench::makeConnectEnvironment("zelk-bench-connect");
        const fs::path work = work_->path();

        server_ = testing::NetnsOpenVpnServer::start();
        installer_ = std::make_shared<testing::DirectHelperInstaller>(testing::DirectHelperInstaller::Options{
            .clientNamespace = server_->clientNamespace(),
            .root = work / "helper",
            .helperPath = ZELK_BENCH_HELPER,
            .dnsToolPath = ZELK_BENCH_DNSTOOL,
            .signedOpenVpnPath = ZELK_BENCH_SIGNED_OVPN,
            .timeout = kTimeout,
        });
        auto account = testing::makeServerAccount(*server_, work / "keychain", "bench.zelkvpn.local");
        config_ = account.config;
        interactor_ = vpnmanager::OVPNHelperInteractor::make(
            {.keychain = account.keychain,
             .installer = {.serviceDirectory = installer_->socketDirectory(), .installing = installer_}});
        states_ = std::make_shared<RecordingObserver>();
        interactor_->stateNotifier()->register_(states_);

        // A first connect starts the daemon and makes the configuration that
        // plain OpenVPN then uses too; it is not measured.
        connectThroughStack();
        const auto generated = work / "helper" / "VPNConfigs" / "com.zelkvpn.osx.helper" / "config_from_template.ovpn";
        if (!fs::exists(generated)) throw std::runtime_error("no generated configuration at " + generated.string());
        plainConfig_ = work / "plain.ovpn";
        fs::copy_file(generated, plainConfig_, fs::copy_options::overwrite_existing);
        disconnectThroughStack();
        plainAuth_ = work / "plain-auth";
        std::ofstream(plainAuth_) << server_->username() << "\n" << server_->password() << "\n";
        fs::permissions(plainAuth_, fs::perms::owner_read | fs::perms::owner_write);
    }

    ~ConnectSetup() {
        if (interactor_) {
            interactor_->stateNotifier()->deregister(states_);
            const auto done = std::make_shared<std::atomic<bool>>(false);
            interactor_->disconnect({}, [done] { *done = true; });
            waitUntil([&] { return done->load(); }, 10s);
            interactor_.reset();
        }
        if (installer_) installer_->stop();
        installer_.reset();
        server_.reset();
        bench::noteConnectBenchFinished();
    }

    /// Seconds from `connect` to the connected state.
    double connectThroughStack() {
        const auto from = states_->count();
        const auto start = Clock::now();
        interactor_->connect(*config_, nullptr);
        // Woken when the state is told, as plain OpenVPN's time ends when its line is read.
        if (!states_->waitFor(ConnectionState::connected, from, kTimeout)) {
            throw std::runtime_error("the stack did not connect:\n" + installer_->daemonLog());
        }
        return secondsSince(start);
    }

    void disconnectThroughStack() {
        const auto from = states_->count();
        // The completion may come after a timeout: it owns its flag.
        const auto done = std::make_shared<std::atomic<bool>>(false);
        interactor_->disconnect({}, [done] { *done = true; });
        if (!waitUntil([&] { return done->load() && states_->seen(ConnectionState::disconnected, from); }, kTimeout) ||
            !waitUntil([&] { return !hasTunnel(server_->clientNamespace()); }, kTimeout)) {
            throw std::runtime_error("the stack did not disconnect");
        }
    }

    /// Seconds that entering the client namespace costs plain OpenVPN (the
    /// daemon is in it already): `ip netns exec` of a program that does nothing.
    double enterNamespace() {
        const auto start = Clock::now();
        if (testing::runProgram({kIp, "netns", "exec", server_->clientNamespace(), "/bin/true"}, 10s) != 0)
            throw std::runtime_error("cannot enter the client namespace");
        return secondsSince(start);
    }

    /// Seconds from starting plain OpenVPN to "Initialization Sequence
    /// Completed"; then stops it (bounded).
    double connectPlainOpenVpn() {
        const std::vector<std::string> args = {kIp,
                                               "netns",
                                               "exec",
                                               server_->clientNamespace(),
                                               ZELK_BENCH_SIGNED_OVPN,
                                               "--config",
                                               plainConfig_.string(),
                                               "--auth-user-pass",
                                               plainAuth_.string(),
                                               "--suppress-timestamps"};
        const auto start = Clock::now();
        auto openvpn = platform::Process::spawn(
            {.arguments = args, .output = platform::Stream::pipe(), .error = platform::Stream::sameAsOutput()});
        std::string output;
        std::optional<double> seconds;
        const auto deadline = start + kTimeout;
        while (!seconds) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) break;
            pollfd pfd{openvpn.output(), POLLIN, 0};
            if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(openvpn.output(), buffer, sizeof buffer);
            if (n <= 0) break;
            output.append(buffer, static_cast<std::size_t>(n));
            if (output.find("Initialization Sequence Completed") != std::string::npos) {
                seconds = secondsSince(start);
            }
        }
        openvpn.terminate(10s);
        waitUntil([&] { return !hasTunnel(server_->clientNamespace()); }, kTimeout);
        if (!seconds) throw std::runtime_error("plain openvpn did not connect:\n" + output);
        return *seconds;
    }

private:
    std::unique_ptr<testing::TemporaryDirectory> work_;
    std::unique_ptr<testing::NetnsOpenVpnServer> server_;
    std::shared_ptr<testing::DirectHelperInstaller> installer_;
    std::optional<xpc::VPNConfig> config_;
    vpnmanager::OVPNHelperInteractor::Ptr interactor_;
    std::shared_ptr<RecordingObserver> states_;
    fs::path plainConfig_;
    fs::path plainAuth_;
};

// Made on the first run of the benchmark (so a filter that leaves it out
// costs nothing), torn down in main.
std::unique_ptr<ConnectSetup> setup;
std::optional<std::string> setupFailure;

void BM_ConnectThroughStackVersusPlainOpenVpn(benchmark::State& state) {
    if (!zelk::bench::setUpOnce(state, setup, setupFailure)) return;
    std::vector<double> stacks, plains, entries;
    bool plainFirst = false;
    for (auto _ : state) {
        try {
            const auto [stack, plain] = bench::inTurns(
                plainFirst,
                [&] {
                    const double seconds = setup->connectThroughStack();
                    setup->disconnectThroughStack();
                    return seconds;
                },
                [&] { return setup->connectPlainOpenVpn(); });
            stacks.push_back(stack);
            plains.push_back(plain);
            entries.push_back(setup->enterNamespace());
            state.SetIterationTime(stack);
        } catch (const std::exception& error) {
            state.SkipWithError(error.what());
            break;
        }
    }
    if (plains.empty()) return;
    // Medians: a connection that another process held up says nothing about either.
    state.counters["openvpn_ms"] = median(plains) * 1000;
    state.counters["netns_entry_ms"] = median(entries) * 1000;
    state.counters["stack_ms"] = median(stacks) * 1000;
    state.counters["ratio"] = median(stacks) / median(plains);
    state.counters["goal"] = 1.2;
}

}  // namespace

int main(int argc, char** argv) {
    return zelk::bench::runConnectBench(argc, argv, "bench_connect", "BM_ConnectThroughStackVersusPlainOpenVpn",
                                        BM_ConnectThroughStackVersusPlainOpenVpn, setup,
                                        [] { ::signal(SIGPIPE, SIG_IGN); });
}
