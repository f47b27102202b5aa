/*
 * Checks that the core logger is one shared object tied to the core bundle, and that a describer
 * built on a logger passes messages on at their own level, judged by the log file on disk.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ZelkAppCore/api/CoreBundle.h"
#include "ZelkAppCore/api/CoreLogger.h"
#include "ZelkAppCore/api/tests/LogEnvironment.h"
#include "tests/support/TestSupport.h"

using namespace zelk;
namespace fs = std::filesystem;

namespace {

// Registered during static initialisation, so the caches folder and main bundle are set before the
// first test runs; googletest owns and deletes the environment.
[[maybe_unused]] auto* const gEnvironment = ::testing::AddGlobalTestEnvironment(
    new zelk::core::testing::LogEnvironment("zelk-core-logger", "com.zelkvpn.CoreApiTests", "CoreApiTests"));

using zelk::testsupport::readFile;

}  // namespace

TEST(CoreLoggerTest, CoreLoggerIsOneLoggerOfTheCoreBundle) {
    EXPECT_EQ(core::bundle()->bundleIdentifier(), "com.zelkvpn.ZelkAppCore");
    EXPECT_EQ(core::bundle()->name(), "ZelkAppCore");
    EXPECT_EQ(core::coreLogger().get(), core::coreLogger().get());
    EXPECT_EQ(core::coreLogger()->bundle()->bundleIdentifier(), "com.zelkvpn.ZelkAppCore");
}

TEST(CoreLoggerTest, DescriberForwardsAtTheSameLevel) {
    auto logger =
        std::make_shared<logger::Logger>(core::bundle(), "", platform::LogLevel::all, platform::LogLevel::off);
    const auto describer = core::asLoggerDescriber(logger);
    describer->debug(std::to_string(42));
    describer->error("failed badly");
    // The file is read back next, so pending lines have to be written out first.
    logger->proxy()->flush();
    const auto text = readFile(logger::Logger::currentLogFileURL());
    const auto debugLine = text.find("42");
    ASSERT_NE(debugLine, std::string::npos) << text;
    const auto lineStart = text.rfind('\n', debugLine);
    // Cuts out the whole line around the match, starting at 0 when no newline comes before it.
    const auto line = text.substr(lineStart == std::string::npos ? 0 : lineStart + 1,
                                  text.find('\n', debugLine) - (lineStart == std::string::npos ? 0 : lineStart + 1));
    EXPECT_NE(line.find("[Debug]"), std::string::npos) << line;
    EXPECT_NE(text.find("[Error] [main] > failed badly"), std::string::npos) << text;
}
