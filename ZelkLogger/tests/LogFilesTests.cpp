/*
 * Checks the log file side of the logger: display names, date formatting and its cache, file names
 * and their recognition, the logs directory, the line layout, and the file a running logger
 * writes. Most tests are tables of inputs and expected results run through one loop, and a fixed
 * date keeps the expected text constant. The expected local times depend on the test process
 * running in a +0100 zone. The last test uses the LoggerTest fixture, since it works with real
 * files on disk.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "ZelkLogger/Logger.h"
#include "ZelkLogger/ZelkDDLogMessage.h"
#include "ZelkLogger/ZelkLogFileManager.h"
#include "ZelkLogger/ZelkLogFormatter.h"
#include "ZelkLogger/tests/LoggerTestSupport.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"

using namespace zelk::logger;
using namespace zelk::logger::testing;
using zelk::platform::Bundle;
using zelk::platform::DispatchQueue;
using zelk::platform::LogFlag;
using zelk::platform::LogLevel;
using zelk::platform::LogMessage;
using Options = ZelkLogFormatter::Options;
namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

// 2024-03-05 13:07:09.123 UTC, which is 14:07:09.123 in the tests' zone (+0100).
const system_clock::time_point kDate = sys_days{year{2024} / March / 5} + 13h + 7min + 9s + 123ms;

// Leaves out the name so that displayName has to fall back on the identifier; passing false also
// covers the path where the info dictionary is not consulted.
Bundle::Ptr noNameBundle(const std::string& identifier, bool infoDictionary = true) {
    return Bundle::make({.identifier = identifier, .hasInfoDictionary = infoDictionary});
}

}  // namespace

TEST(ZelkLogFiles, DisplayNameOfABundle) {
    struct Case {
        Bundle::Ptr bundle;
        std::optional<std::string> expected;
    };
    // An explicit name wins over the identifier, a trailing dot is skipped, and an identifier with
    // no non-empty piece gives none, just as a null bundle does.
    const Case cases[] = {
        {Bundle::make({.identifier = "com.zelkvpn.Core", .name = "ZelkAppCore"}), "ZelkAppCore"},
        {noNameBundle("a.b.Tool"), "Tool"},
        {noNameBundle("Tool"), "Tool"},
        {noNameBundle("a.b.Tool."), "Tool"},
        {noNameBundle("a.b.Tool", false), "Tool"},
        {noNameBundle(""), std::nullopt},
        {noNameBundle("..."), std::nullopt},
        {nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        // The failure text has to guard against the null bundle, which is one of the cases.
        EXPECT_EQ(displayName(c.bundle), c.expected) << (c.bundle ? c.bundle->bundleIdentifier() : "null");
    }
}

TEST(ZelkLogFiles, DatesAreFormattedInTheLocalZone) {
    EXPECT_EQ(DateFormatter("yyyy-MM-dd HH:mm:ss.SSS Z").string(kDate), "2024-03-05 14:07:09.123 +0100");
    EXPECT_EQ(DateFormatter("yyyy-MM-dd HH-mm-ss-SSS").string(kDate), "2024-03-05 14-07-09-123");
    // Adding 3 h to 13:07 UTC gives 16:07, so 17:07 local. The 999999 µs only carry the seconds
    // from 9.123 to 10.122999, leaving the minute alone. Quoted letters are literal text and a
    // doubled quote prints one quote.
    EXPECT_EQ(DateFormatter("yy/M/d 'at' HH''mm ZZZZZ").string(kDate + 3h + 999999us), "24/3/5 at 17'07 +01:00");
    // Times before 1970 and fractions round down, never up.
    EXPECT_EQ(DateFormatter("yyyy-MM-dd HH:mm:ss.SSS").string(system_clock::time_point(-1ms)),
              "1970-01-01 00:59:59.999");
}

TEST(ZelkLogFiles, DateFormattersAreCachedPerThreadAndFormat) {
    const DateFormatter* first = &cachedDateFormatter("yyyy");
    EXPECT_EQ(&cachedDateFormatter("yyyy"), first);
    EXPECT_NE(&cachedDateFormatter("yyyy-MM"), first);
    EXPECT_EQ(first->locale(), "en_US_POSIX");
    const DateFormatter* other = nullptr;
    // The join makes the write to other visible before it is compared. The first formatter is
    // still alive while the thread runs, so the two cannot share an address; the thread's own
    // formatter is gone afterwards, so the pointer is compared but never followed.
    std::thread([&] { other = &cachedDateFormatter("yyyy"); }).join();
    EXPECT_NE(other, first);
}

TEST(ZelkLogFiles, NewLogFileNames) {
    // newLogFileName reads the current dispatch clock; with a virtual one in place, the expected
    // date and the names made below agree to the millisecond.
    zelk::platform::ScopedVirtualClock clock;
    const std::string date = DateFormatter("yyyy-MM-dd HH-mm-ss-SSS").string(clock->date());
    EXPECT_EQ(ZelkLogFileManager(Bundle::main(), "").newLogFileName(), "LoggerTests " + date + ".log");
    EXPECT_EQ(ZelkLogFileManager(Bundle::main(), "OVPN").newLogFileName(), "LoggerTests OVPN" + date + ".log");
    // This bundle has neither a name nor an identifier, so displayName gives none and the fallback
    // is used.
    EXPECT_EQ(ZelkLogFileManager(noNameBundle(""), "OVPN").newLogFileName(), "Unknown OVPN" + date + ".log");
    EXPECT_EQ(ZelkLogFileManager(Bundle::main(), "").dateFormat(), "yyyy-MM-dd HH-mm-ss-SSS");
}

TEST(ZelkLogFiles, RecognisesItsOwnFiles) {
    const ZelkLogFileManager plain(Bundle::main(), "");
    const ZelkLogFileManager ovpn(Bundle::main(), "OVPN");
    // Has no display name, so its prefix is "Unknown" and it recognises no file that begins with a
    // real bundle's name.
    const ZelkLogFileManager unknown(noNameBundle(""), "");
    struct Case {
        std::string name;
        bool plain, ovpn, unknown;
    };
    // The three flags are the expected answers of the managers above. The suffixed "LoggerTests"
    // file is accepted by both plain and ovpn, while the unsuffixed one fails for ovpn. Two-digit
    // milliseconds fail because the format's last letter would have to match the dot of ".log".
    const Case cases[] = {
        {"LoggerTests 2024-03-05 14-07-09-123.log", true, false, false},
        {"LoggerTests OVPN2024-03-05 14-07-09-123.log", true, true, false},
        {"LoggerTests 2024-03-05 14-07-09-123.txt", true, false, false},  // extension not looked at
        {"LoggerTests 2024-03-05 14-07-09-123", true, false, false},
        {"LoggerTests notes.log", false, false, false},                    // no date
        {"LoggerTests 2024-03-05 14-07-09-12.log", false, false, false},   // short milliseconds
        {"LoggerTests 2024-03-05 14:07:09.123.log", false, false, false},  // other separators
        {"LoggerTests OVPN.log", false, false, false},
        {"Other 2024-03-05 14-07-09-123.log", false, false, false},
        {"old LoggerTests 2024-03-05 14-07-09-123.log", false, false, false},  // prefix must begin the name
        {"Unknown 2024-03-05 14-07-09-123.log", false, false, true},
        {"Unknown OVPN2024-03-05 14-07-09-123.log", false, false, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(plain.isLogFile(c.name), c.plain) << c.name;
        EXPECT_EQ(ovpn.isLogFile(c.name), c.ovpn) << c.name;
        EXPECT_EQ(unknown.isLogFile(c.name), c.unknown) << c.name;
    }
}

// The plain manager recognises the files of every suffix (it counts and deletes
// them) but writes on only those it names itself.
TEST(ZelkLogFiles, WritesOnlyOnFilesNamedAsItNamesNewOnes) {
    const ZelkLogFileManager plain(Bundle::main(), "");
    const ZelkLogFileManager ovpn(Bundle::main(), "OVPN");
    struct Case {
        std::string name;
        bool plain, ovpn;
    };
    // Stricter than isLogFile: the ".txt" name and the suffixed name, both recognised by the plain
    // manager in the previous test, are refused for writing. The date itself may be any that fits
    // the format, as the 1999 name shows.
    const Case cases[] = {
        {"LoggerTests 2024-03-05 14-07-09-123.log", true, false},
        {"LoggerTests 1999-12-31 23-59-59-999.log", true, false},
        {"LoggerTests OVPN2024-03-05 14-07-09-123.log", false, true},
        {"LoggerTests 2024-03-05 14-07-09-123.txt", false, false},
        {"LoggerTests OVPN.log", false, false},
        {"Other 2024-03-05 14-07-09-123.log", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(plain.isOwnLogFile(c.name), c.plain) << c.name;
        EXPECT_EQ(ovpn.isOwnLogFile(c.name), c.ovpn) << c.name;
    }
}

TEST(ZelkLogFiles, LogsDirectoryLiesUnderTheCachesDirectory) {
    EXPECT_EQ(ZelkLogFileManager(Bundle::main(), "").logsDirectory(), logsDirectory());
    // A caches directory that already names the bundle (a sandbox's own) is used as it is.
    const std::string saved = std::getenv("XDG_CACHE_HOME");
    const char* home = std::getenv("HOME");
    // Copied now because a later setenv may invalidate the pointer that getenv returned.
    const std::string savedHome = home ? home : "";
    // The identifier is a middle folder here, which shows that it need not be the last one to
    // count as already named.
    const std::string own = saved + "/app/com.zelkvpn.LoggerTests/cache";
    ::setenv("XDG_CACHE_HOME", own.c_str(), 1);
    EXPECT_EQ(ZelkLogFileManager::appLogsDirectory(), fs::path(own) / "Logs");
    ::setenv("XDG_CACHE_HOME", "relative/ignored", 1);
    ::setenv("HOME", saved.c_str(), 1);
    // A relative XDG_CACHE_HOME is ignored, so the path comes from HOME plus ".cache"; that does
    // not name the bundle, so the identifier is added before "Logs".
    EXPECT_EQ(ZelkLogFileManager::appLogsDirectory(), fs::path(saved) / ".cache" / "com.zelkvpn.LoggerTests" / "Logs");
    ::setenv("XDG_CACHE_HOME", saved.c_str(), 1);
    // The environment belongs to the whole process, so a HOME that was unset must be unset again
    // rather than left as an empty string.
    if (home) {
        ::setenv("HOME", savedHome.c_str(), 1);
    } else {
        ::unsetenv("HOME");
    }
}

TEST(ZelkLogFormatter, LineFormat) {
    const auto main = Bundle::main();
    const auto core = Bundle::make({.identifier = "com.zelkvpn.Core", .name = "ZelkAppCore"});
    const auto nameless = noNameBundle("");
    auto made = [](std::string text, LogFlag flag, Bundle::Ptr bundle, std::size_t line = 0,
                   std::string function = "fn()", system_clock::time_point date = kDate) {
        return std::make_shared<ZelkDDLogMessage>(std::move(text), flag, 0, std::move(function), line, std::nullopt,
                                                  date, std::move(bundle));
    };
    std::shared_ptr<ZelkDDLogMessage> onQueue;
    // The message has to be built inside the block to pick up the queue's label; it is formatted
    // later, outside the queue, and still prints "sync-queue". Its time is 123 ms + 333 ms, hence
    // .456 in the expected line.
    DispatchQueue::serial("sync-queue")->sync([&] {
        onQueue = made("Refreshed", LogFlag::debug, core, 0, "fn()", kDate + 333ms);
    });
    // A plain base message, for what ZelkDDLogMessage cannot carry: a file path, no function, and
    // a level that does not follow from the flag. It prints "[All]" although its flag is info,
    // because the formatter reads the level.
    const auto fromFile = std::make_shared<LogMessage>("text", LogLevel::all, LogFlag::info, 0, "/src/a/File.swift",
                                                       std::nullopt, 12, std::nullopt, kDate);

    const Options standard = Options::date | Options::bundle | Options::level | Options::threadName;
    // 1 + 2 + 4 + 8, the same set that ZelkDDLogProxy gives its file logger.
    ASSERT_EQ(standard.rawValue, 15);
    struct Case {
        Options options;
        std::shared_ptr<const LogMessage> message;
        std::string expected;
    };
    // The bundle tag appears for core alone: main is left out on purpose and nameless has no
    // display name to print. The later cases take the options singly or in small groups, showing
    // that the file path is cut to its last component and that empty functions vanish.
    const Case cases[] = {
        {standard, made("Started", LogFlag::info, main), "2024-03-05 14:07:09.123 +0100 [Info] [main] > Started"},
        {standard, onQueue, "2024-03-05 14:07:09.456 +0100 [ZelkAppCore] [Debug] sync-queue > Refreshed"},
        {standard, made("x", LogFlag::error, nameless), "2024-03-05 14:07:09.123 +0100 [Error] [main] > x"},
        {standard, fromFile, "2024-03-05 14:07:09.123 +0100 [All] [main] > text"},
        {Options::lineNumber, made("x", LogFlag::info, main, 0), "> x"},
        {Options::lineNumber, made("x", LogFlag::info, main, 12), "[12] > x"},
        {Options::lineNumber, fromFile, "[12] > text"},
        {Options::fileName, fromFile, "[File.swift] > text"},
        {Options::fileName | Options::lineNumber, fromFile, "[File.swift:12] > text"},
        {Options::fileName | Options::lineNumber, made("x", LogFlag::info, main, 7), "[7] > x"},
        {Options::functionName, made("x", LogFlag::warning, main), "fn() > x"},
        {Options::functionName, made("x", LogFlag::warning, main, 0, ""), "> x"},
        {Options::functionName, fromFile, "> text"},
        {Options::level | Options::functionName | Options::lineNumber, made("", LogFlag::verbose, core, 3),
         "[Verbose] [3] fn() > "},
        {Options(), made("plain", LogFlag::info, core), "> plain"},
    };
    for (const auto& c : cases) {
        ZelkLogFormatter formatter(c.options, "yyyy-MM-dd HH:mm:ss.SSS Z");
        EXPECT_EQ(formatter.formatLogMessage(*c.message), c.expected);
    }
}

TEST_F(LoggerTest, CurrentLogFileURL) {
    // Asking for the URL is enough to have a file on disk, before this test has logged a line.
    const fs::path current = Logger::currentLogFileURL();
    ASSERT_FALSE(current.empty());
    EXPECT_EQ(current.parent_path(), logsDirectory());
    EXPECT_TRUE(ZelkLogFileManager(Bundle::main(), "").isLogFile(current.filename().string()));
    // A second call must return the same file instead of starting another.
    EXPECT_EQ(Logger::currentLogFileURL(), current);

    struct stat info {};
    ASSERT_EQ(::stat(current.c_str(), &info), 0);
    // The mask drops the file type bits and keeps the permissions: the owner alone may read and
    // write the file, and below, enter the directory.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat(logsDirectory().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);

    // A logger of the main bundle continues that file and names it in its start header.
    auto mainLogger = std::make_shared<Logger>(Bundle::main());
    // Logged synchronously, so the call returns once the line is written.
    mainLogger->info("into the current file", {.async = false});
    settle({mainLogger});
    // Exactly one file, the one found earlier: the new logger continued it and created none of its
    // own.
    ASSERT_EQ(logFiles(), std::vector<fs::path>{current});
    EXPECT_NE(logText().find("\tLog file: " + current.string() + "\n"), std::string::npos) << logText();
}
