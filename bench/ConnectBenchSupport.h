#pragma once

// What the benches that connect through a real OpenVPN server share: what they
// need of the machine, their working folder and environment, and their main.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <string>

#include "BenchSupport.h"
#include "ZelkVPNManager/ZelkVPNManager.h"
#include "platform/bundle/Bundle.h"
#include "tests/fixtures/NetnsOpenVpnServer.h"
#include "tests/support/TestSupport.h"

namespace zelk::bench {

/// Why a connect bench cannot run here (root, the signed OpenVPN copy, the
/// namespace server's programs); empty when it can.
inline std::string connectSkipReason() {
    if (::geteuid() != 0) return "needs root (network namespaces and tunnel devices)";
    if (!std::filesystem::exists(ZELK_BENCH_SIGNED_OVPN)) {
        return "needs openvpn (no signed copy at " ZELK_BENCH_SIGNED_OVPN ")";
    }
    return testing::NetnsOpenVpnServer::skipReason();
}

/// The bench's working folder, with the user's cache, data and configuration
/// folders in it; the application's bundle is the main one, and the
/// framework's log lines go to its files only, not to the terminal.
inline std::unique_ptr<testsupport::TemporaryDirectory> makeConnectEnvironment(const std::string& prefix) {
    auto work = std::make_unique<testsupport::TemporaryDirectory>(prefix);
    for (const char* name : {"cache", "data", "config"}) std::filesystem::create_directories(work->path() / name);
    ::setenv("XDG_CACHE_HOME", (work->path() / "cache").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (work->path() / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (work->path() / "config").c_str(), 1);
    platform::Bundle::setMain(platform::Bundle::make({.identifier = "com.zelkvpn.osx", .name = "ZelkVPN"}));
    logger::Logger::setDefaultConsoleZelkLogLevel(platform::LogLevel::off);
    return work;
}

/// Marks the end of the run in the back end's log files.
inline void noteConnectBenchFinished() {
    vpnmanager::logger()->info("Benchmark finished", {.async = false});
    vpnmanager::ovpnLogger()->info("Benchmark finished", {.async = false});
}

/// The main of a connect bench: its one benchmark `run`, 25 connects in
/// milliseconds, with standard output quiet. Where the machine cannot run it,
/// it says why and reports nothing. `prepare` runs before the benchmark; the
/// set-up is torn down after it, also after a failure.
template <class Setup>
int runConnectBench(int argc, char** argv, const char* program, const char* name, void (*run)(benchmark::State&),
                    std::unique_ptr<Setup>& setup, const std::function<void()>& prepare) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (const auto reason = connectSkipReason(); !reason.empty()) {
        std::cout << program << ": skipped: " << reason << std::endl;
        return 0;
    }
    prepare();
    benchmark::RegisterBenchmark(name, run)->Iterations(25)->UseManualTime()->Unit(benchmark::kMillisecond);
    {
        const QuietStandardOutput quiet;
        benchmark::RunSpecifiedBenchmarks();
        setup.reset();
        benchmark::Shutdown();
    }
    return 0;
}

}  // namespace zelk::bench
