/*
 * Gives the logger tests a fixed time zone, a private cache directory and a main bundle, and puts
 * the shared logger back into a known state around a test. The global environment creates the
 * directory before the first test and drops it after the last, so the path helpers are valid only
 * in between. The readers build on one another: logLines splits logText, which joins the files
 * listed by logFiles. They see only what has been flushed, hence settle before reading.
 */
#include "ZelkLogger/tests/LoggerTestSupport.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/dispatch/DispatchQueue.h"
#include "tests/support/TestSupport.h"

namespace zelk::logger::testing {

namespace fs = std::filesystem;

namespace {

// An optional lets the environment decide when the directory is made and removed, instead of
// leaving that to static initialization and destruction.
std::optional<testsupport::TemporaryDirectory>& cacheSlot() {
    static std::optional<testsupport::TemporaryDirectory> directory;
    return directory;
}

class LoggerEnvironment final : public ::testing::Environment {
public:
    void SetUp() override {
        // A fixed zone one hour east of UTC, without daylight saving.
        ::setenv("TZ", "XYZ-1", 1);
        ::tzset();
        cacheSlot().emplace("zelk-logger-tests");
        ::setenv("XDG_CACHE_HOME", cacheSlot()->path().c_str(), 1);
        platform::Bundle::setMain(platform::Bundle::make(
            {.identifier = "com.zelkvpn.LoggerTests", .name = kMainName, .shortVersion = "3.1", .buildVersion = "77"}));
    }
    void TearDown() override {
        // Queued lines are written out while their directory still exists.
        settle();
        cacheSlot().reset();
    }
};

[[maybe_unused]] auto* const gEnvironment = ::testing::AddGlobalTestEnvironment(new LoggerEnvironment);

}  // namespace

const fs::path& cacheDirectory() { return cacheSlot()->path(); }

fs::path logsDirectory() { return cacheDirectory() / "com.zelkvpn.LoggerTests" / "Logs"; }

// Levels entries live for the whole process: each test (and each repetition of
// it) gets bundles of its own.
int gGeneration = 0;

platform::Bundle::Ptr frameworkBundle(const std::string& name, bool named) {
    platform::Bundle::Descriptor descriptor{.identifier =
                                                "com.zelkvpn.test" + std::to_string(gGeneration) + "." + name};
    // Left unnamed, the descriptor carries the identifier alone.
    if (named) {
        descriptor.name = name;
        descriptor.shortVersion = "1.4";
        descriptor.buildVersion = "9";
    }
    return platform::Bundle::make(std::move(descriptor));
}

void settle(std::initializer_list<Logger::Ptr> loggers) {
    platform::RunLoop::drain();
    for (const auto& logger : loggers) logger->proxy()->flush();
    Logger::logger()->proxy()->flush();
}

std::vector<fs::path> logFiles() {
    std::vector<fs::path> files;
    std::error_code ec;
    // With an error code, a directory that does not exist yet gives an empty list instead of an
    // exception.
    for (fs::directory_iterator it(logsDirectory(), ec), end; !ec && it != end; it.increment(ec)) {
        files.push_back(it->path());
    }
    // Directory iteration has no defined order.
    std::sort(files.begin(), files.end());
    return files;
}

std::string logText() {
    std::string text;
    for (const auto& file : logFiles()) text += testsupport::readFile(file);
    return text;
}

std::vector<std::string> logLines() {
    std::vector<std::string> lines;
    std::istringstream in(logText());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

Logger::Ptr quietLogger(platform::Bundle::Ptr bundle, std::string suffix) {
    Logger::Ptr logger;
    // Joining at once makes the captures by reference valid and the result ready to return.
    std::thread([&] { logger = std::make_shared<Logger>(std::move(bundle), std::move(suffix)); }).join();
    return logger;
}

void LoggerTest::SetUp() {
    // The number becomes part of the identifiers: in generation 3, "Core" is
    // com.zelkvpn.test3.Core.
    ++gGeneration;
    settle();
    // Changing a default logs a line itself, so this comes before the files are removed.
    Logger::setDefaultFileZelkLogLevel(platform::LogLevel::verbose);
    Logger::setDefaultConsoleZelkLogLevel(platform::LogLevel::off);
    Logger::setLogger(quietLogger(logger::bundle()));
    settle();
    std::error_code ignored;
    for (const auto& file : logFiles()) fs::remove(file, ignored);
}

void LoggerTest::TearDown() {
    settle();
    Logger::setDefaultFileZelkLogLevel(platform::LogLevel::verbose);
    Logger::setDefaultConsoleZelkLogLevel(platform::LogLevel::off);
    settle();
}

}  // namespace zelk::logger::testing
