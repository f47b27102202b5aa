#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "ZelkLogger/Logger.h"
#include "platform/bundle/Bundle.h"

namespace zelk::logger::testing {

/// The process's main bundle in these tests: "com.zelkvpn.LoggerTests", named LoggerTests.
inline constexpr const char* kMainName = "LoggerTests";

/// The caches directory of this test process (XDG_CACHE_HOME, removed at the end).
const std::filesystem::path& cacheDirectory();
/// Where every logger of the process writes.
std::filesystem::path logsDirectory();
/// A framework bundle of its own for each name (levels entries live for the whole process).
platform::Bundle::Ptr frameworkBundle(const std::string& name, bool named = true);

/// Runs the main queue's pending work and waits until the given loggers and the
/// shared logger have written every line handed over so far.
void settle(std::initializer_list<Logger::Ptr> loggers = {});
/// Every file of the Logs directory, by name.
std::vector<std::filesystem::path> logFiles();
/// The whole text of all log files, in name order.
std::string logText();
/// The lines of all log files, in name order.
std::vector<std::string> logLines();
/// Makes a logger on a thread that runs no queue, so that it logs no start header.
Logger::Ptr quietLogger(platform::Bundle::Ptr bundle, std::string suffix = {});

/// Empties the Logs directory, gives the shared logger a fresh instance and the
/// defaults their initial values; restores them afterwards.
class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
};

}  // namespace zelk::logger::testing
