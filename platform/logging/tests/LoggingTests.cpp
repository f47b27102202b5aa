/*
 * Checks the logging classes end to end by logging through real files in temporary directories and
 * reading them back. Writing ties one manager, one file logger and one log object together, and
 * the helpers list and read what reached the disk. A test must wait before it reads, by a
 * synchronous message, by flush(), by destroying the log object or by the end of a child process,
 * since the lines are written on the background writer.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/Clock.h"
#include "platform/logging/FileLogger.h"
#include "platform/logging/Log.h"
#include "tests/support/TestSupport.h"

using namespace zelk::platform;
namespace fs = std::filesystem;

namespace {

using TempDir = zelk::testsupport::TemporaryDirectory;

// Only the flag decides whether a logger gets this message: Log::log compares it with the level
// given to addLogger and does not look at the message's own level.
std::shared_ptr<const LogMessage> message(const std::string& text, LogFlag flag = LogFlag::info) {
    return std::make_shared<const LogMessage>(text, LogLevel::all, flag, 0, "", std::nullopt, 0);
}

// Lines come back without their line feeds. A file that cannot be opened gives an empty list, so
// the comparison in the test fails instead of an exception ending it.
std::vector<std::string> readLines(const fs::path& file) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Sorted, because directory iteration has no fixed order. A missing directory gives an empty list
// through the error code.
std::vector<fs::path> filesIn(const fs::path& directory) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) files.push_back(it->path());
    std::sort(files.begin(), files.end());
    return files;
}

// The members are built top to bottom, each from the one before, and destroyed in reverse. The log
// object therefore goes first, and its destructor waits for the queued messages.
struct Writing {
    std::shared_ptr<DefaultLogFileManager> manager;
    std::shared_ptr<FileLogger> fileLogger;
    std::shared_ptr<Log> log;

    explicit Writing(const fs::path& directory, DefaultLogFileManager::Limits limits = {},
                     LogLevel level = LogLevel::all)
        : manager(std::make_shared<DefaultLogFileManager>(directory, limits)),
          fileLogger(std::make_shared<FileLogger>(manager)),
          log(std::make_shared<Log>()) {
        log->addLogger(fileLogger, level);
    }
};

// Keeps the writer busy long enough for the process to reach its exit first.
class SlowFormatter final : public LogFormatter {
public:
    std::optional<std::string> formatLogMessage(const LogMessage& message) override {
        // With 500 messages this adds up to at least 100 ms of work on the writer, far longer than
        // queueing them takes.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        return message.message();
    }
};

}  // namespace

// The two log objects take turns, so nearly every item changes the logger. The order in the file
// holds only because the writer flushes one logger before it turns to the next.
TEST(LoggingLayer, AsynchronousLinesOfSeveralLogObjectsKeepTheirOrderInOneFile) {
    TempDir dir;
    const fs::path logs = dir.path() / "cache" / "Logs";
    Writing first(logs);
    Writing second(logs);  // continues the file the first one created

    // Asking for the file opens it now, so the second logger finds an existing file below the size
    // limit and continues it.
    const auto chosen = first.fileLogger->currentLogFileInfo().filePath;
    ASSERT_FALSE(chosen.empty());
    EXPECT_EQ(second.fileLogger->currentLogFileInfo().filePath, chosen);

    for (int i = 0; i < 500; ++i) (i % 2 ? second : first).log->log(true, message("line " + std::to_string(i)));
    // Both log objects share one queue, so waiting for this item also waits for the 500 before it,
    // including those of the other log object.
    first.log->log(false, message("last"));  // synchronous: written when it returns

    const auto lines = readLines(chosen);
    ASSERT_EQ(lines.size(), 501u);
    for (int i = 0; i < 500; ++i) EXPECT_EQ(lines[i], "line " + std::to_string(i));
    EXPECT_EQ(lines.back(), "last");
    EXPECT_EQ(filesIn(logs).size(), 1u);
}

// The parent folder "a" is checked too, since directories made on the way to the logs directory
// must be as private as the last one. The mask 07777 also catches set-id and sticky bits.
TEST(LoggingLayer, FilesAndDirectoriesArePrivate) {
    TempDir dir;
    const fs::path logs = dir.path() / "a" / "b" / "Logs";
    Writing writing(logs);
    writing.log->log(false, message("hello"));

    struct stat info {};
    ASSERT_EQ(::stat(logs.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat((dir.path() / "a").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    const auto file = writing.fileLogger->currentLogFileInfo().filePath;
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(readLines(file), std::vector<std::string>{"hello"});
}

// The level warning is 3, so error (1 & 3 = 1) and warning (2 & 3 = 2) pass, while info (4 & 3)
// and debug (8 & 3) give 0 and are not queued.
TEST(LoggingLayer, LevelOfTheLoggerFiltersMessages) {
    TempDir dir;
    Writing writing(dir.path(), {}, LogLevel::warning);
    writing.log->log(true, message("error", LogFlag::error));
    writing.log->log(true, message("warning", LogFlag::warning));
    writing.log->log(true, message("info", LogFlag::info));
    writing.log->log(false, message("debug", LogFlag::debug));
    // The synchronous debug message above was filtered out, so it had no sequence number to wait
    // for. This call is what waits for the two lines that passed.
    writing.log->flush();
    EXPECT_EQ(readLines(writing.fileLogger->currentLogFileInfo().filePath),
              (std::vector<std::string>{"error", "warning"}));
}

// Each line takes 201 bytes. Twenty lines make 4020, still below 4096, so one more is accepted and
// the file ends at 4221. The 200 lines need 40200 bytes, far beyond what three files hold, so
// files must both roll and be deleted.
TEST(LoggingLayer, RollsAtTheSizeLimitAndKeepsABoundedNumberOfFiles) {
    TempDir dir;
    ScopedVirtualClock clock;  // file names carry the clock's date
    Writing writing(dir.path(), {.maximumFileSize = 4096, .maximumNumberOfLogFiles = 3});
    const std::string text(200, 'x');
    std::vector<fs::path> seen;
    for (int i = 0; i < 200; ++i) {
        writing.log->log(false, message(text));
        const auto current = writing.fileLogger->currentLogFileInfo().filePath;
        // Records a path only when it changes, so the list counts the files used, deleted ones
        // included.
        if (seen.empty() || seen.back() != current) seen.push_back(current);
        clock->advance(std::chrono::milliseconds(1));  // each new file gets a name of its own
    }
    EXPECT_GT(seen.size(), 3u);
    const auto files = filesIn(dir.path());
    EXPECT_LE(files.size(), 3u);
    // A file may pass the limit by at most the one line that was begun below it, hence 4096 + 201
    // bytes.
    for (const auto& file : files) EXPECT_LE(fs::file_size(file), 4096u + text.size() + 1);
}

// Names files "App <suffix><date>.log"; like the application's manager, the
// one without a suffix recognises the files of every suffix.
class SuffixManager final : public DefaultLogFileManager {
public:
    SuffixManager(const fs::path& directory, std::string suffix)
        : DefaultLogFileManager(directory), suffix_(std::move(suffix)) {}
    std::string newLogFileName() const override {
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(DispatchClock::current()->date().time_since_epoch());
        return "App " + suffix_ + std::to_string(seconds.count()) + ".log";
    }
    // Overrides only recognition. The inherited isOwnLogFile still compares names without their
    // digits, so "App OVPN200.log" becomes "App OVPN.log" and matches new names of the OVPN
    // manager only.
    bool isLogFile(const std::string& fileName) const override {
        return fileName.starts_with("App ") && fileName.find(suffix_) != std::string::npos;
    }

private:
    std::string suffix_;
};

TEST(LoggingLayer, AManagerContinuesOnlyTheFilesOfItsOwnSuffix) {
    TempDir dir;
    ScopedVirtualClock clock;
    // A plain file, then a newer OVPN file.
    const auto plain = dir.path() / "App 100.log";
    const auto ovpn = dir.path() / "App OVPN200.log";
    std::ofstream(plain) << "plain\n";
    std::ofstream(ovpn) << "ovpn\n";
    // A stream creates files with the default mode, which often lets others read them. The file
    // logger passes such files over, so without this step neither would be continued.
    for (const auto& file : {plain, ovpn}) fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    // Sets the order explicitly, since two files made in quick succession can carry the same time.
    fs::last_write_time(ovpn, fs::last_write_time(plain) + std::chrono::seconds(10));
    // Makes a new logger for each call, so the choice is made afresh from the directory and not
    // from a file already open.
    auto current = [&](const std::string& suffix) {
        return FileLogger(std::make_shared<SuffixManager>(dir.path(), suffix)).currentLogFileInfo().filePath;
    };
    // The OVPN file is the more recent one, so picking by time alone would fail here.
    EXPECT_EQ(current(""), plain);
    EXPECT_EQ(current("OVPN"), ovpn);
    // With only OVPN files left the plain manager starts a file of its own.
    fs::remove(plain);
    const auto started = current("");
    EXPECT_NE(started, ovpn);
    EXPECT_EQ(started.filename().string().find("OVPN"), std::string::npos) << started;
}

// An open descriptor still accepts writes after its file is removed, and those lines would vanish.
// The logger has to notice the loss and open a file that is visible in the directory.
TEST(LoggingLayer, ADeletedFileIsReplacedByANewOne) {
    TempDir dir;
    Writing writing(dir.path());
    writing.log->log(false, message("before"));
    const auto first = writing.fileLogger->currentLogFileInfo().filePath;
    fs::remove(first);
    writing.log->log(false, message("after"));
    const auto files = filesIn(dir.path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(readLines(files.front()), std::vector<std::string>{"after"});
}

TEST(LoggingLayer, DestroyingTheLogObjectWritesWhatWasLogged) {
    TempDir dir;
    fs::path file;
    {
        Writing writing(dir.path());
        // The path is taken before the scope ends, because the logger is gone when the lines are
        // read.
        file = writing.fileLogger->currentLogFileInfo().filePath;
        for (int i = 0; i < 1000; ++i) writing.log->log(true, message(std::to_string(i)));
    }
    EXPECT_EQ(readLines(file).size(), 1000u);
}

TEST(LoggingLayer, ExitingTheProcessWritesWhatWasLogged) {
    // In this style the child starts the test program again and runs this test from its beginning,
    // instead of going on from a fork that has lost the writer thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child re-runs this test: it must write where the parent reads.
    static const char* kDirVariable = "ZELK_LOGGING_EXIT_TEST_DIR";
    std::unique_ptr<TempDir> owned;
    fs::path directory;
    if (const char* given = std::getenv(kDirVariable)) {
        directory = given;
    } else {
        // Only the parent owns the directory. The child leaves this pointer empty and so cannot
        // remove the files before the parent reads them.
        owned = std::make_unique<TempDir>();
        directory = owned->path();
        ::setenv(kDirVariable, directory.c_str(), 1);
    }
    const auto logAndEnd = [](const fs::path& where, void (*end)(int)) {
        fs::create_directories(where);
        auto* writing = new Writing(where);  // never destroyed: only the exit writes the lines
        writing->fileLogger->setLogFormatter(std::make_shared<SlowFormatter>());
        for (int i = 0; i < 500; ++i) writing->log->log(true, message(std::to_string(i)));
        end(0);
    };
    // std::exit runs the atexit handlers and std::quick_exit only the at_quick_exit ones, so the
    // writer's two registrations need a case each.
    EXPECT_EXIT(logAndEnd(directory / "exit", [](int status) { std::exit(status); }), ::testing::ExitedWithCode(0), "");
    // The application ends this way, without destroying statics under running threads.
    EXPECT_EXIT(logAndEnd(directory / "quick-exit", [](int status) { std::quick_exit(status); }),
                ::testing::ExitedWithCode(0), "");
    ::unsetenv(kDirVariable);
    for (const char* ending : {"exit", "quick-exit"}) {
        SCOPED_TRACE(ending);
        const auto files = filesIn(directory / ending);
        ASSERT_EQ(files.size(), 1u);
        const auto lines = readLines(files.front());
        ASSERT_EQ(lines.size(), 500u);
        // The last line proves that the queue was drained to its end in order, not just that
        // enough lines arrived.
        EXPECT_EQ(lines.back(), "499");
    }
}
