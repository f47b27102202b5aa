// Log files are the user's alone: no home, no log file; a folder or file that
// another user made, or that others may write, is never written nor named.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include "ZelkLogger/Logger.h"
#include "ZelkLogger/ZelkLogFileManager.h"
#include "ZelkLogger/tests/LoggerTestSupport.h"
#include "tests/support/ChildWithoutPasswordEntry.h"
#include "tests/support/TestSupport.h"

using namespace zelk::logger;
using namespace zelk::logger::testing;
using zelk::platform::Bundle;
namespace fs = std::filesystem;
namespace testsupport = zelk::testsupport;

namespace {

constexpr uid_t kOtherUser = 65534;  // nobody, standing for another local user
constexpr const char* kForeignText = "another user's text\n";
// A name the main bundle's logger would continue, newer than any it makes.
constexpr const char* kOwnName = "LoggerTests 2099-01-01 00-00-00-000.log";

struct Stat {
    uid_t owner;
    mode_t mode;
};

std::optional<Stat> statOf(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
    return Stat{info.st_uid, static_cast<mode_t>(info.st_mode & 07777)};
}

fs::path made(const fs::path& path, std::string_view text, mode_t mode, uid_t owner) {
    testsupport::writeFile(path, text);
    ::chmod(path.c_str(), mode);
    EXPECT_EQ(::chown(path.c_str(), owner, owner), 0) << path;
    return path;
}

fs::path folder(const fs::path& path, mode_t mode, uid_t owner) {
    fs::create_directories(path);
    ::chmod(path.c_str(), mode);
    EXPECT_EQ(::chown(path.c_str(), owner, owner), 0) << path;
    return path;
}

fs::path link(const fs::path& path, const fs::path& target, uid_t owner) {
    fs::create_symlink(target, path);
    EXPECT_EQ(::lchown(path.c_str(), owner, owner), 0) << path;
    return path;
}

/// XDG_CACHE_HOME for the loggers made while it lives.
class CachesDirectory {
public:
    explicit CachesDirectory(const fs::path& path) : saved_(std::getenv("XDG_CACHE_HOME")) {
        ::setenv("XDG_CACHE_HOME", path.c_str(), 1);
    }
    ~CachesDirectory() { ::setenv("XDG_CACHE_HOME", saved_.c_str(), 1); }

private:
    std::string saved_;
};

}  // namespace

TEST_F(LoggerTest, FoldersAndFilesOfOtherUsersAreNeitherWrittenNorNamed) {
    if (::geteuid() != 0) GTEST_SKIP() << "making files of another user needs root";
    struct Case {
        const char* name;
        // Plants what the other user (or a careless earlier run) left in `logs`, or
        // in `elsewhere`, a folder of that user outside the caches directory.
        std::function<void(const fs::path& logs, const fs::path& elsewhere)> plant;
        bool ownFile;  // whether the logger writes a fresh file of the user's own
    };
    const Case cases[] = {
        {"another user's Logs folder, open to all, with a log file in it",
         [](const fs::path& logs, const fs::path&) {
             folder(logs, 0777, kOtherUser);
             made(logs / kOwnName, kForeignText, 0666, kOtherUser);
         },
         false},
        {"a link in place of Logs, to another user's folder",
         [](const fs::path& logs, const fs::path& elsewhere) {
             made(elsewhere / kOwnName, kForeignText, 0666, kOtherUser);
             fs::create_directories(logs.parent_path());
             link(logs, elsewhere, kOtherUser);
         },
         false},
        {"another user's log file in the user's own folder",
         [](const fs::path& logs, const fs::path&) {
             folder(logs, 0700, ::geteuid());
             made(logs / kOwnName, kForeignText, 0666, kOtherUser);
         },
         true},
        {"a log file of the user's own that others may write",
         [](const fs::path& logs, const fs::path&) {
             folder(logs, 0700, ::geteuid());
             made(logs / kOwnName, kForeignText, 0646, ::geteuid());
         },
         true},
        {"a link named as a log file, to another user's file",
         [](const fs::path& logs, const fs::path& elsewhere) {
             folder(logs, 0700, ::geteuid());
             link(logs / kOwnName, made(elsewhere / "target", kForeignText, 0666, kOtherUser), kOtherUser);
         },
         true},
        {"the user's own Logs folder left open to others",
         [](const fs::path& logs, const fs::path&) { folder(logs, 0777, ::geteuid()); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const testsupport::TemporaryDirectory scratch("zelk-logger-owners");
        const fs::path logs = scratch.path() / "cache" / "com.zelkvpn.LoggerTests" / "Logs";
        const fs::path elsewhere = folder(scratch.path() / "elsewhere", 0777, kOtherUser);
        c.plant(logs, elsewhere);
        const CachesDirectory caches(scratch.path() / "cache");

        const std::string line = std::string("a line beside ") + c.name;
        ::testing::internal::CaptureStderr();
        const auto logger = quietLogger(Bundle::main());
        const auto current = logger->proxy()->currentLogFileInfo().value_or(zelk::platform::LogFileInfo{}).filePath;
        logger->info(line, {.async = false});
        settle({logger});
        const std::string standardError = ::testing::internal::GetCapturedStderr();

        // What the other user made is as it was.
        for (const auto* file : {&logs, &elsewhere}) {
            std::error_code ec;
            for (fs::recursive_directory_iterator it(*file, ec), end; !ec && it != end; it.increment(ec)) {
                if (it->is_regular_file() && statOf(it->path())->owner == kOtherUser) {
                    EXPECT_EQ(testsupport::readFile(it->path()), kForeignText) << it->path();
                }
            }
        }
        EXPECT_EQ(testsupport::readFile(elsewhere / kOwnName).find(line), std::string::npos);
        if (!c.ownFile) {
            EXPECT_TRUE(current.empty()) << current;
            EXPECT_NE(standardError.find(line), std::string::npos) << standardError;
            continue;
        }
        ASSERT_FALSE(current.empty());
        EXPECT_EQ(current.parent_path(), logs);
        EXPECT_NE(current.filename(), kOwnName);
        const auto file = statOf(current);
        ASSERT_TRUE(file);
        EXPECT_EQ(file->owner, ::geteuid());
        EXPECT_EQ(file->mode, 0600u);
        EXPECT_EQ(statOf(logs)->mode, 0700u);
        EXPECT_NE(testsupport::readFile(current).find(line), std::string::npos);
        EXPECT_EQ(standardError.find(line), std::string::npos) << standardError;
    }
}

// Runs again as a user that the password database does not know, with no HOME
// and no XDG settings: there is no folder of the user's own, and nothing may be
// written to a shared one instead.
constexpr const char* kWithoutHomeChild = "ZELK_LOGGER_TEST_WITHOUT_HOME";

TEST(LogFilesWithoutHome, NoFileIsWrittenAndTheLinesGoToStandardError) {
    if (std::getenv(kWithoutHomeChild)) {
        ::unsetenv("HOME");
        ::unsetenv("XDG_CACHE_HOME");
        EXPECT_TRUE(ZelkLogFileManager::appLogsDirectory().empty());
        const auto logger = std::make_shared<Logger>(Bundle::main());
        logger->info("logged without a home", {.async = false});
        settle({logger});
        EXPECT_TRUE(Logger::currentLogFileURL().empty());
        return;
    }
    if (::geteuid() != 0) GTEST_SKIP() << "starting a process as a user without a password entry needs root";
    const auto result = testsupport::runCurrentTestWithoutPasswordEntry(kWithoutHomeChild);
    EXPECT_NE(result.error.find("> logged without a home\n"), std::string::npos) << result.error;
    // Where such a process once wrote its log, for any other user to read.
    std::error_code ec;
    for (fs::recursive_directory_iterator it("/tmp/.cache/com.zelkvpn.LoggerTests", ec), end; !ec && it != end;
         it.increment(ec)) {
        EXPECT_NE(statOf(it->path())->owner, testsupport::uidWithoutPasswordEntry()) << it->path();
    }
}
