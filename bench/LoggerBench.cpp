#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "ZelkLogger/Logger.h"
#include "platform/bundle/Bundle.h"
#include "tests/support/TestSupport.h"

using zelk::logger::Logger;
using zelk::platform::Bundle;

namespace {

constexpr int kLinesPerIteration = 1000;

std::shared_ptr<Logger> gMainLogger;
std::shared_ptr<Logger> gFrameworkLogger;

// Lines handed over in the background, then waited for: lines per second to the file.
void BM_LogLinesAsync(benchmark::State& state) {
    const auto& logger = state.range(0) ? gFrameworkLogger : gMainLogger;
    int n = 0;
    for (auto _ : state) {
        for (int i = 0; i < kLinesPerIteration; ++i) logger->info("Refreshed the server list");
        logger->proxy()->flush();
        ++n;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(n) * kLinesPerIteration);
}
BENCHMARK(BM_LogLinesAsync)->ArgName("framework")->Arg(0)->Arg(1)->UseRealTime();

// Each call returns once its line is written.
void BM_LogLinesSync(benchmark::State& state) {
    int n = 0;
    for (auto _ : state) {
        for (int i = 0; i < kLinesPerIteration; ++i) gMainLogger->info("Refreshed the server list", {.async = false});
        ++n;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(n) * kLinesPerIteration);
}
BENCHMARK(BM_LogLinesSync)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    const zelk::testsupport::TemporaryDirectory cache("zelk-bench-logger");
    ::setenv("XDG_CACHE_HOME", cache.path().c_str(), 1);
    Bundle::setMain(Bundle::make({.identifier = "com.zelkvpn.LoggerBench", .name = "LoggerBench"}));
    // Made on a thread that runs no queue, so that no start header waits on the main queue.
    std::thread([] {
        gMainLogger = std::make_shared<Logger>(Bundle::main());
        gFrameworkLogger = std::make_shared<Logger>(Bundle::make({.identifier = "com.zelkvpn.Bench", .name = "Bench"}));
    }).join();

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    gMainLogger.reset();
    gFrameworkLogger.reset();
    return 0;
}
