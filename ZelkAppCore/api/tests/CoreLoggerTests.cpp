#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ZelkAppCore/api/CoreBundle.h"
#include "ZelkAppCore/api/CoreLogger.h"

using namespace zelk;
namespace fs = std::filesystem;

namespace {

/// Log files of this process go to a caches directory of its own.
class LogEnvironment final : public ::testing::Environment {
public:
    void SetUp() override {
        directory_ = fs::temp_directory_path() / ("zelk-core-logger-" + std::to_string(::getpid()));
        fs::create_directories(directory_);
        ::setenv("XDG_CACHE_HOME", directory_.c_str(), 1);
        platform::Bundle::setMain(platform::Bundle::make({.identifier = "com.zelkvpn.CoreApiTests", .name = "CoreApiTests"}));
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(directory_, ignored);
    }

private:
    fs::path directory_;
};
[[maybe_unused]] auto* const gEnvironment = ::testing::AddGlobalTestEnvironment(new LogEnvironment);

std::string readText(const fs::path& path) {
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace

TEST(CoreLoggerTest, CoreLoggerIsOneLoggerOfTheCoreBundle) {
    EXPECT_EQ(core::bundle()->bundleIdentifier(), "com.zelkvpn.ZelkAppCore");
    EXPECT_EQ(core::bundle()->name(), "ZelkAppCore");
    EXPECT_EQ(core::coreLogger().get(), core::coreLogger().get());
    EXPECT_EQ(core::coreLogger()->bundle()->bundleIdentifier(), "com.zelkvpn.ZelkAppCore");
}

TEST(CoreLoggerTest, DescriberForwardsAtTheSameLevel) {
    auto logger = std::make_shared<logger::Logger>(core::bundle(), "", platform::LogLevel::all, platform::LogLevel::off);
    const auto describer = core::asLoggerDescriber(logger);
    describer->debug(std::to_string(42));
    describer->error("failed badly");
    logger->proxy()->flush();
    const auto text = readText(logger::Logger::currentLogFileURL());
    const auto debugLine = text.find("42");
    ASSERT_NE(debugLine, std::string::npos) << text;
    const auto lineStart = text.rfind('\n', debugLine);
    const auto line = text.substr(lineStart == std::string::npos ? 0 : lineStart + 1,
                                  text.find('\n', debugLine) - (lineStart == std::string::npos ? 0 : lineStart + 1));
    EXPECT_NE(line.find("[Debug]"), std::string::npos) << line;
    EXPECT_NE(text.find("[Error] [main] > failed badly"), std::string::npos) << text;
}
