/*
 * Runs the opener against a fake xdg-open, a shell script placed in a temporary folder that comes
 * first on PATH. The script leaves one file per run, and the tests read those files back to see
 * exactly which arguments arrived, or that nothing was started. Because children are reaped on
 * background threads, results are polled for rather than read straight after the call.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "platform/opener/OpenURL.h"
#include "tests/support/TestSupport.h"

using zelk::platform::OpenURL;
namespace fs = std::filesystem;

namespace {

/// A recording xdg-open first on PATH: each run writes its argument count and
/// arguments, NUL-separated, to a file of its own.
class OpenURLTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir / "bin");
        fs::create_directories(dir / "runs");
        const fs::path script = dir / "bin" / "xdg-open";
        // The record is written under a .tmp name and then renamed, so a reader does not meet half
        // a record. printf repeats its format for each argument, so one link gives "1", NUL, the
        // link, NUL.
        std::ofstream(script) << "#!/bin/sh\n"
                                 "out=\""
                              << (dir / "runs").string()
                              << "/run.$$\"\n"
                                 "printf '%s\\0' \"$#\" \"$@\" > \"$out.tmp\" && mv \"$out.tmp\" \"$out\"\n";
        fs::permissions(script, fs::perms::owner_all);
        // The changed PATH steers the lookup in this process; Process::spawn gives the script its
        // own fixed PATH.
        if (const char* path = std::getenv("PATH")) previousPath = path;
        ::setenv("PATH", ((dir / "bin").string() + ":" + previousPath).c_str(), 1);
    }
    void TearDown() override { ::setenv("PATH", previousPath.c_str(), 1); }

    /// The argument lists recorded so far, waiting up to 10 s for `count` of them.
    std::vector<std::vector<std::string>> runs(std::size_t count) {
        std::vector<std::vector<std::string>> result;
        zelk::testsupport::eventually(
            [&] {
                // The condition runs repeatedly, so records from the previous look must go or they
                // would be counted twice.
                result.clear();
                for (const auto& entry : fs::directory_iterator(dir / "runs")) {
                    // A finished "run.123" has the extension ".123", while "run.123.tmp" is still
                    // being written.
                    if (entry.path().extension() == ".tmp") continue;
                    std::ifstream in(entry.path(), std::ios::binary);
                    std::vector<std::string> fields;
                    std::string field;
                    while (std::getline(in, field, '\0')) fields.push_back(field);
                    result.push_back(fields);
                }
                // A count of 0 is met at the first look, so runs(0) does not wait.
                return result.size() >= count;
            },
            zelk::testsupport::kDefaultWait, std::chrono::milliseconds(50));
        return result;
    }

    zelk::testsupport::TemporaryDirectory scratch{"zelk-opener"};
    // Members are initialised in declaration order, so `scratch` has to stay above this line.
    const fs::path& dir = scratch.path();
    std::string previousPath;
};

TEST_F(OpenURLTest, AWebLinkArrivesAsOneArgument) {
    const std::string links[] = {
        "https://zelk.test/login?a=1&b=two words",
        "HTTP://zelk.test/\"quoted\"'single'",
        "https://zelk.test/x;touch /tmp/zelk-opener-pwned;$(id)`id`|cat>&2",
    };
    for (const auto& link : links) {
        // Starting from an empty folder makes the one record found below belong to this link.
        fs::remove_all(dir / "runs");
        fs::create_directories(dir / "runs");
        ASSERT_TRUE(OpenURL::open(link)) << link;
        const auto recorded = runs(1);
        ASSERT_EQ(recorded.size(), 1u) << link;
        EXPECT_EQ(recorded[0], (std::vector<std::string>{"1", link}));
    }
    // This file would appear if a shell had interpreted the third link.
    EXPECT_FALSE(fs::exists("/tmp/zelk-opener-pwned"));
}

TEST_F(OpenURLTest, OtherLinksStartNothing) {
    // The explicit length of 20 keeps the NUL and the "x" after it in the last string; without it
    // the text would end at the NUL and be a valid link.
    const std::string links[] = {"file:///etc/passwd",
                                 "zelkvpn-sl://login?status=done",
                                 "javascript:alert(1)",
                                 "--help",
                                 "",
                                 "https://",
                                 "ftp://zelk.test/",
                                 " https://zelk.test/",
                                 std::string("https://zelk.test/\0x", 20)};
    for (const auto& link : links) {
        EXPECT_FALSE(OpenURL::open(link)) << link;
    }
    // Gives a wrongly started opener time to leave its record, since the check below looks without
    // waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(runs(0).empty());
}

TEST_F(OpenURLTest, HowTheOpenerEndedIsReported) {
    const fs::path failing = dir / "failing";
    fs::create_directories(failing);
    // What xdg-open does when it finds no browser for a link.
    std::ofstream(failing / "xdg-open") << "#!/bin/sh\nexit 3\n";
    fs::permissions(failing / "xdg-open", fs::perms::owner_all);
    for (const bool opens : {true, false}) {
        SCOPED_TRACE(opens ? "opens" : "finds no browser");
        if (!opens) ::setenv("PATH", (failing.string() + ":" + previousPath).c_str(), 1);
        // Shared with the reaping thread, which may outlive a failed wait.
        auto reports = std::make_shared<std::atomic<int>>(0);
        // Starts as the opposite of the expected value, so a callback that stored nothing cannot
        // pass.
        auto opened = std::make_shared<std::atomic<bool>>(!opens);
        ASSERT_TRUE(OpenURL::open("https://zelk.test/", [reports, opened](bool result) {
            *opened = result;
            // Counted after the result is stored: once the wait sees 1, `opened` is already set.
            ++*reports;
        }));
        ASSERT_TRUE(zelk::testsupport::eventually([&] { return reports->load() == 1; }));
        EXPECT_EQ(opened->load(), opens);
    }
}

TEST_F(OpenURLTest, NoOpenerOnThePath) {
    ::setenv("PATH", (dir / "missing").c_str(), 1);
    // PATH is set but names a missing folder, so the fallback for an empty PATH does not apply.
    EXPECT_FALSE(OpenURL::findOpener());
    EXPECT_FALSE(OpenURL::open("https://zelk.test/"));
}

}  // namespace
