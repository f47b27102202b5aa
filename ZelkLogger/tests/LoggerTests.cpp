/*
 * Checks the logger from its level names and message fields to the lines it writes to disk. Most
 * cases use the LoggerTest fixture and follow one path: make a logger, log or change levels, flush
 * or settle, then compare the text read back from the log files. The thread a call is made on
 * matters throughout: on the main thread or a dispatch queue, start headers and level reports are
 * scheduled there and appear later, while on a plain thread they are left out. Tests use plain
 * threads to set up state without extra lines.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include "ZelkLogger/Logger.h"
#include "ZelkLogger/ZelkDDLogMessage.h"
#include "ZelkLogger/ZelkLogFormatter.h"
#include "ZelkLogger/tests/LoggerTestSupport.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"

using namespace zelk::logger;
using namespace zelk::logger::testing;
using ::testing::HasSubstr;
using ::testing::Not;
using zelk::platform::Bundle;
using zelk::platform::DispatchQueue;
using zelk::platform::LogFlag;
using zelk::platform::LogLevel;
using zelk::platform::LogTag;
namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

// Counts matches that do not overlap, so "aa" is found once in "aaa". The part must not be empty,
// because the search moves on by its length.
std::size_t count(const std::string& text, const std::string& part) {
    std::size_t found = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++found;
    return found;
}

// Reads the files anew on every call, so lines still waiting in a logger are missed unless it was
// flushed first.
std::vector<std::string> linesContaining(const std::string& part) {
    std::vector<std::string> found;
    for (const auto& line : logLines()) {
        if (line.find(part) != std::string::npos) found.push_back(line);
    }
    return found;
}

// Builds the text after the "> " of a report, such as: File log level for bundle "Core" was
// changed from "Verbose" to "Info".
std::string reportLine(const std::string& kind, const std::string& name, const std::string& from,
                       const std::string& to) {
    return kind + " log level for bundle \"" + name + "\" was changed from \"" + from + "\" to \"" + to + "\"";
}

// Runs the work where no dispatch queue is current, so a level change made in it is stored without
// a report. The join lets the work capture locals by reference.
void onPlainThread(const std::function<void()>& work) { std::thread(work).join(); }

// Can be turned into text only through its stream operator, which makes the logger use that way of
// formatting.
struct Streamable {
    friend std::ostream& operator<<(std::ostream& out, const Streamable&) { return out << "streamed"; }
};

// The +0100 relies on the zone set by the test environment. POSIX zone strings count hours west of
// UTC, so "XYZ-1" lies one hour east.
const std::string kDatePattern = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \+0100)";

}  // namespace

TEST(LoggerLevels, NamesAndDefaults) {
    // The value 5 is no named level, so its description is the plain number.
    const std::pair<LogLevel, std::string> names[] = {
        {LogLevel::off, "Off"},   {LogLevel::error, "Error"},      {LogLevel::warning, "Warning"},
        {LogLevel::info, "Info"}, {LogLevel::debug, "Debug"},      {LogLevel::verbose, "Verbose"},
        {LogLevel::all, "All"},   {static_cast<LogLevel>(5), "5"},
    };
    for (const auto& [level, name] : names) EXPECT_EQ(description(level), name);
    // Every bit is set, so a flag with a bit of its own outside the named levels passes too.
    EXPECT_EQ(static_cast<std::size_t>(LogLevel::all), SIZE_MAX);
    // These hold without the fixture, whatever the test order, because LoggerTest puts both
    // defaults back in its TearDown.
    EXPECT_EQ(Logger::defaultFileZelkLogLevel(), LogLevel::verbose);
    EXPECT_EQ(Logger::defaultConsoleZelkLogLevel(), LogLevel::off);
    EXPECT_EQ(bundle()->bundleIdentifier(), "com.zelkvpn.ZelkLogger");
    EXPECT_EQ(bundle()->name(), "ZelkLogger");
    EXPECT_TRUE(bundle()->shortVersion());
}

TEST(ZelkDDLogMessage, FieldsFollowTheFlag) {
    // Neither 32 nor 6 is one of the five named flags, so both fall back to the level all.
    const std::pair<LogFlag, LogLevel> levels[] = {
        {LogFlag::error, LogLevel::error},        {LogFlag::warning, LogLevel::warning},
        {LogFlag::info, LogLevel::info},          {LogFlag::debug, LogLevel::debug},
        {LogFlag::verbose, LogLevel::verbose},    {static_cast<LogFlag>(32), LogLevel::all},
        {static_cast<LogFlag>(6), LogLevel::all},
    };
    for (const auto& [flag, level] : levels) EXPECT_EQ(ZelkDDLogMessage::levelFor(flag), level);

    // With virtual time the stamp taken by the constructor can be compared exactly with the
    // clock's date further down.
    zelk::platform::ScopedVirtualClock clock;
    const auto core = frameworkBundle("MessageFields");
    // The two empty optionals are the tag and the timestamp; without a timestamp the message takes
    // the current date of the clock.
    const ZelkDDLogMessage stamped("text", LogFlag::debug, -3, "f()", 12, std::nullopt, std::nullopt, core);
    EXPECT_EQ(stamped.message(), "text");
    EXPECT_EQ(stamped.level(), LogLevel::debug);
    EXPECT_EQ(stamped.flag(), LogFlag::debug);
    EXPECT_EQ(stamped.context(), -3);
    EXPECT_EQ(stamped.file(), "");
    EXPECT_EQ(stamped.function(), "f()");
    EXPECT_EQ(stamped.line(), 12u);
    EXPECT_FALSE(stamped.tag());
    EXPECT_EQ(stamped.timestamp(), clock->date());
    EXPECT_EQ(stamped.queueLabel(), DispatchQueue::mainLabel);
    EXPECT_EQ(stamped.bundle(), core);
    // A timestamp passed in wins over the clock.
    const auto date = system_clock::time_point(1000h);
    EXPECT_EQ(ZelkDDLogMessage("t", LogFlag::info, 0, "", 0, std::nullopt, date, core).timestamp(), date);
}

TEST(ZelkDDLogMessage, Equality) {
    const auto core = frameworkBundle("MessageEquality");
    // One shared date keeps the timestamps from making messages differ, so each comparison below
    // depends only on what it varies.
    const auto date = system_clock::time_point(1000h);
    // A null bundle stands for core, so a call names only the parts that should differ from the
    // base message.
    auto make = [&](std::optional<LogTag> tag = std::nullopt, std::string text = "t", Bundle::Ptr bundle = nullptr) {
        return ZelkDDLogMessage(std::move(text), LogFlag::info, 0, "f", 1, std::move(tag), date,
                                bundle ? bundle : core);
    };
    const auto message = make();
    EXPECT_TRUE(message == message);
    EXPECT_TRUE(make() == make());  // same thread, fields and bundle
    EXPECT_FALSE(make() == make(std::nullopt, "u"));
    EXPECT_FALSE(make() == make(std::nullopt, "t", frameworkBundle("Other")));
    // An equal bundle is another object with the same identifier.
    EXPECT_TRUE(make() == make(std::nullopt, "t", frameworkBundle("MessageEquality")));

    // Tags holding separate strings are equal when their types and values are.
    EXPECT_TRUE(make(LogTag(std::string("a"))) == make(LogTag(std::string("a"))));
    EXPECT_FALSE(make(LogTag(std::string("a"))) == make(LogTag(std::string("b"))));
    EXPECT_FALSE(make(LogTag(1)) == make());
    EXPECT_FALSE(make(LogTag(1)) == make(LogTag(1L)));  // different types
    struct Opaque {};                                   // not comparable: equal only as the very same object
    const LogTag opaque{Opaque{}};
    EXPECT_TRUE(make(opaque) == make(opaque));
    EXPECT_FALSE(make(opaque) == make(LogTag(Opaque{})));

    // Built from the same arguments as make(), but on another thread: where a message was created
    // counts in the comparison.
    std::optional<ZelkDDLogMessage> otherThread;
    std::thread([&] { otherThread.emplace("t", LogFlag::info, 0, "f", 1, std::nullopt, date, core); }).join();
    EXPECT_FALSE(make() == *otherThread);
}

TEST_F(LoggerTest, LevelMasksDecideWhatIsWrittenNeverTheConsoleLevel) {
    const auto bundle = frameworkBundle("Masks");
    auto logger = quietLogger(bundle);
    // The numbers are the suffixes of the five calls below that should reach the file. Info lists
    // 1, 2 and 4, so error, warning and info are written while debug and verbose are dropped.
    const std::pair<LogLevel, std::vector<int>> table[] = {
        {LogLevel::off, {}},
        {LogLevel::error, {1}},
        {LogLevel::warning, {1, 2}},
        {LogLevel::info, {1, 2, 4}},
        {LogLevel::debug, {1, 2, 4, 8}},
        {LogLevel::verbose, {1, 2, 4, 8, 16}},
        {LogLevel::all, {1, 2, 4, 8, 16}},
    };
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    for (const auto& [level, written] : table) {
        // The same list is expected for all three console levels, which shows that the file output
        // does not depend on them.
        for (const LogLevel console : {LogLevel::off, LogLevel::all, LogLevel::error}) {
            // Changed on a plain thread so that no report of the change is queued between the
            // rounds.
            onPlainThread([&] { logger->setConfiguration({level, console}); });
            // Both levels are part of the prefix, because the lines of earlier rounds stay in the
            // files and must not match this one.
            const std::string prefix = "mask " + description(level) + " " + description(console) + " ";
            logger->error(prefix + "1");
            logger->warning(prefix + "2");
            logger->info(prefix + "4");
            logger->debug(prefix + "8");
            logger->verbose(prefix + "16");
            logger->proxy()->flush();
            std::vector<std::string> expected;
            for (int flag : written) expected.push_back(prefix + std::to_string(flag));
            std::vector<std::string> found;
            // Cuts off the date and the bracketed fields: what follows the first "> " is the
            // message, for instance "mask Info Off 4".
            for (const auto& line : linesContaining("> " + prefix)) found.push_back(line.substr(line.find("> ") + 2));
            EXPECT_EQ(found, expected) << prefix;
        }
    }
    // Nothing is printed even in the rounds whose console level is all.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    // Each line names the framework and the message's level.
    const auto lines = linesContaining("> mask Debug Off 8");
    // Checked with ASSERT because the lines below read the first element.
    ASSERT_EQ(lines.size(), 1u);
    const std::regex expected(kDatePattern + R"( \[Masks\] \[Debug\] \[main\] > mask Debug Off 8)");
    EXPECT_TRUE(std::regex_match(lines[0], expected)) << lines[0];
}

TEST_F(LoggerTest, ConfigurationChangesAreReportedOnTheCallersQueue) {
    const auto bundle = frameworkBundle("Reported");
    auto logger = quietLogger(bundle);

    logger->setConfiguration({LogLevel::info, LogLevel::all});
    EXPECT_EQ(logger->configuration(), (LoggerConfiguration{LogLevel::info, LogLevel::all}));
    // Flushing alone does not run the main queue, so the files stay empty until settle drains it.
    Logger::logger()->proxy()->flush();
    EXPECT_EQ(logText(), "");  // reported later, by the main queue
    settle();
    const std::string expected = "[ZelkLogger] [Info] [main] > ";
    // One call that changes both levels gives two reports, the file level first.
    EXPECT_THAT(linesContaining("log level for bundle"),
                ::testing::ElementsAre(HasSubstr(expected + reportLine("File", "Reported", "Verbose", "Info")),
                                       HasSubstr(expected + reportLine("Console", "Reported", "Off", "All"))));

    logger->setConfiguration({LogLevel::info, LogLevel::all});                           // unchanged
    onPlainThread([&] { logger->setConfiguration({LogLevel::debug, LogLevel::all}); });  // no queue: stored only
    EXPECT_EQ(logger->configuration(), (LoggerConfiguration{LogLevel::debug, LogLevel::all}));
    settle();
    // Still the two lines from before: neither the unchanged setting nor the change on a plain
    // thread added one.
    EXPECT_EQ(linesContaining("log level for bundle").size(), 2u);

    auto queue = DispatchQueue::serial("com.zelkvpn.test.reports");
    queue->sync([&] { logger->setConfiguration({LogLevel::warning, LogLevel::all}); });
    queue->sync([] {});  // the report scheduled by the change has run
    settle();
    // The old level is Debug, not Info: the change made on the plain thread was stored although it
    // was not reported. The console level stayed the same, so the file report is the last line.
    EXPECT_THAT(linesContaining("log level for bundle").back(),
                HasSubstr("[ZelkLogger] [Info] com.zelkvpn.test.reports > " +
                          reportLine("File", "Reported", "Debug", "Warning")));

    // Every logger of a bundle shares its entry; a bundle without a name is "Unknown".
    EXPECT_EQ(quietLogger(frameworkBundle("Reported"))->configuration().fileLogLevel, LogLevel::warning);
    // This identifier does not contain the generation number, so a repeated run can find the level
    // stored by the one before. The new level is therefore chosen to differ from the current one:
    // Verbose becomes Error, and Error becomes Info.
    auto nameless = quietLogger(Bundle::make({.identifier = "...", .hasInfoDictionary = false}));
    const LogLevel before = nameless->configuration().fileLogLevel;
    const LogLevel after = before == LogLevel::error ? LogLevel::info : LogLevel::error;
    nameless->setConfiguration({after, LogLevel::off});
    settle();
    EXPECT_THAT(logText(), HasSubstr(reportLine("File", "Unknown", description(before), description(after))));
}

TEST_F(LoggerTest, MakingALoggerStoresOnlyLevelsOtherThanTheDefaults) {
    const auto kept = frameworkBundle("Kept");
    // The entry exists before a logger does and is stored on a plain thread, so it causes no
    // report.
    onPlainThread([&] { bundleLogConfigurations().set(kept, {LogLevel::info, LogLevel::off}); });
    // Made with the default levels, the logger leaves the existing entry as it is.
    auto keeper = std::make_shared<Logger>(kept);
    EXPECT_EQ(keeper->configuration(), (LoggerConfiguration{LogLevel::info, LogLevel::off}));

    const auto plain = frameworkBundle("Plain");
    // Levels equal to the defaults create no entry, which leaves the bundle free to follow later
    // changes of the defaults.
    std::make_shared<Logger>(plain);
    EXPECT_FALSE(bundleLogConfigurations().contains(plain));

    const auto console = frameworkBundle("ConsoleOnly");
    // One level that differs is enough for an entry, and the entry holds both, so the file level
    // is stored as Verbose as well.
    std::make_shared<Logger>(console, "", Logger::defaultFileZelkLogLevel(), LogLevel::all);
    EXPECT_TRUE(bundleLogConfigurations().contains(console));
    EXPECT_EQ(bundleLogConfigurations()[console], (LoggerConfiguration{LogLevel::verbose, LogLevel::all}));

    const auto file = frameworkBundle("FileOnly");
    std::make_shared<Logger>(file, "", LogLevel::info);
    EXPECT_EQ(bundleLogConfigurations()[file], (LoggerConfiguration{LogLevel::info, LogLevel::off}));

    settle();
    // Exactly two reports: the entry for Kept was stored on a plain thread, and Plain got none.
    EXPECT_THAT(linesContaining("log level for bundle"),
                ::testing::ElementsAre(HasSubstr(reportLine("Console", "ConsoleOnly", "Off", "All")),
                                       HasSubstr(reportLine("File", "FileOnly", "Verbose", "Info"))));
}

TEST_F(LoggerTest, DefaultChangesAreLoggedAtOnceAndFollowedByBundlesWithoutEntries) {
    auto follower = quietLogger(frameworkBundle("Follower"));
    auto keeper = quietLogger(frameworkBundle("Keeper"));
    // Stores the values the defaults have now. The levels in force stay the same, but with an
    // entry of its own the bundle no longer follows the defaults.
    onPlainThread([&] { keeper->setConfiguration({LogLevel::verbose, LogLevel::off}); });

    onPlainThread([] { Logger::setDefaultFileZelkLogLevel(LogLevel::info); });  // logged on any thread
    Logger::setDefaultConsoleZelkLogLevel(LogLevel::warning);
    Logger::setDefaultConsoleZelkLogLevel(LogLevel::warning);  // unchanged: not logged
    Logger::logger()->proxy()->flush();
    // The first line has no queue field because it was logged from a plain thread; the second
    // carries [main].
    EXPECT_THAT(linesContaining("log level was changed"),
                ::testing::ElementsAre(
                    HasSubstr("[ZelkLogger] [Info] > Default file log level was changed from \"Verbose\" to \"Info\""),
                    HasSubstr("[ZelkLogger] [Info] [main] > Default console log level was changed from \"Off\" to "
                              "\"Warning\"")));
    // Without an entry, the bundle takes both new defaults.
    EXPECT_EQ(follower->configuration(), (LoggerConfiguration{LogLevel::info, LogLevel::warning}));

    // Under the default Info the follower drops debug and writes info, while the keeper's stored
    // Verbose still lets debug through.
    follower->debug("follower debug");
    follower->info("follower info");
    keeper->debug("keeper debug");
    settle({follower, keeper});
    const std::string text = logText();
    EXPECT_THAT(text, Not(HasSubstr("follower debug")));
    EXPECT_THAT(text, HasSubstr("follower info"));
    EXPECT_THAT(text, HasSubstr("keeper debug"));
    // A bundle that follows a new default has had no change of its own, so nothing is reported for
    // it.
    EXPECT_THAT(linesContaining("log level for bundle"), ::testing::IsEmpty());
}

TEST_F(LoggerTest, SeveralBundlesWriteIntoTheMainBundlesFiles) {
    const auto core = frameworkBundle("Core");
    auto mainLogger = quietLogger(Bundle::main());
    auto coreLogger = quietLogger(core);
    // Same bundle as coreLogger; the suffix alone sends its lines to another file.
    auto ovpnLogger = quietLogger(core, "OVPN");

    mainLogger->info("from main");
    coreLogger->debug("from core");
    ovpnLogger->info("from ovpn");
    // The sync call keeps the order of the lines fixed and gives this one the queue's label
    // instead of [main].
    DispatchQueue::serial("core-queue")->sync([&] { coreLogger->error("on a queue"); });
    mainLogger->warning("again main", {.async = false});
    settle({coreLogger, ovpnLogger});

    const auto files = logFiles();
    // Three loggers, two files: main and core share the one without a suffix.
    ASSERT_EQ(files.size(), 2u);
    // Without a suffix a space comes before the date, while a suffix is followed by the date
    // directly. Neither pattern matches the other's name, so the two searches find different
    // files.
    const std::regex plainName(R"(LoggerTests \d{4}-\d\d-\d\d \d\d-\d\d-\d\d-\d{3}\.log)");
    const std::regex ovpnName(R"(LoggerTests OVPN\d{4}-\d\d-\d\d \d\d-\d\d-\d\d-\d{3}\.log)");
    const auto plainFile = std::find_if(files.begin(), files.end(), [&](const fs::path& f) {
        return std::regex_match(f.filename().string(), plainName);
    });
    const auto ovpnFile = std::find_if(files.begin(), files.end(), [&](const fs::path& f) {
        return std::regex_match(f.filename().string(), ovpnName);
    });
    ASSERT_NE(plainFile, files.end());
    ASSERT_NE(ovpnFile, files.end());

    auto readLines = [](const fs::path& file) {
        std::ifstream in(file);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    };
    const auto plainLines = readLines(*plainFile);
    const std::string date = kDatePattern;
    ASSERT_EQ(plainLines.size(), 4u);
    // Lines of the main bundle carry no bundle name; those of the framework start with [Core].
    EXPECT_TRUE(std::regex_match(plainLines[0], std::regex(date + R"( \[Info\] \[main\] > from main)")))
        << plainLines[0];
    EXPECT_TRUE(std::regex_match(plainLines[1], std::regex(date + R"( \[Core\] \[Debug\] \[main\] > from core)")))
        << plainLines[1];
    EXPECT_TRUE(std::regex_match(plainLines[2], std::regex(date + R"( \[Core\] \[Error\] core-queue > on a queue)")))
        << plainLines[2];
    EXPECT_TRUE(std::regex_match(plainLines[3], std::regex(date + R"( \[Warning\] \[main\] > again main)")))
        << plainLines[3];
    const auto ovpnLines = readLines(*ovpnFile);
    ASSERT_EQ(ovpnLines.size(), 1u);
    EXPECT_TRUE(std::regex_match(ovpnLines[0], std::regex(date + R"( \[Core\] \[Info\] \[main\] > from ovpn)")))
        << ovpnLines[0];
}

TEST_F(LoggerTest, StartHeaders) {
    // Three loggers are made on the main thread, so each schedules a header. They cover a full
    // bundle, one without an info dictionary and one without a usable name.
    auto framework = std::make_shared<Logger>(frameworkBundle("Header"));
    auto infoLess =
        std::make_shared<Logger>(Bundle::make({.identifier = "com.zelkvpn.test.NoInfo", .hasInfoDictionary = false}));
    auto nameless =
        std::make_shared<Logger>(Bundle::make({.identifier = "....", .hasInfoDictionary = true}), "", LogLevel::info);
    auto quiet = quietLogger(frameworkBundle("Quiet"));
    EXPECT_EQ(count(logText(), "New logger instance:"), 0u);  // scheduled on the main queue
    settle();

    const std::string text = logText();
    const std::string head = "[ZelkLogger] [Info] [main] > New logger instance:";
    // The Bundle line appears only for the named bundle; the other two headers go straight to the
    // file level.
    EXPECT_THAT(text, HasSubstr(head + "\n\tBundle: Header. Version: 1.4 Build: 9 \n\tFile log level: Verbose\n"));
    EXPECT_THAT(text, HasSubstr(head + "\n\tFile log level: Verbose\n"));
    EXPECT_THAT(text, HasSubstr(head + "\n\tFile log level: Info\n"));
    // The quiet logger adds no fourth header.
    EXPECT_EQ(count(text, "New logger instance:"), 3u);
    EXPECT_THAT(text, Not(HasSubstr("Log file:")));

    auto queue = DispatchQueue::serial("com.zelkvpn.test.headers");
    // The header is scheduled on the queue the logger is made on, and that queue's label shows in
    // the line.
    queue->sync([] { std::make_shared<Logger>(frameworkBundle("OnQueue")); });
    // A serial queue runs its work in order, so this empty block returns only after the header's
    // block has run.
    queue->sync([] {});
    settle();
    EXPECT_THAT(logText(), HasSubstr("[ZelkLogger] [Info] com.zelkvpn.test.headers > New logger instance:\n\tBundle: "
                                     "OnQueue. Version: 1.4 Build: 9 \n"));
}

TEST_F(LoggerTest, CallSitesPassFunctionLineAndOptions) {
    auto logger = quietLogger(frameworkBundle("Calls"));
    // The proxy hands out its file logger as a weak pointer, so it must be locked and checked
    // before the formatter is replaced.
    auto fileLogger = std::dynamic_pointer_cast<ZelkDDLogProxy>(logger->proxy())->fileLogger().lock();
    ASSERT_TRUE(fileLogger);
    // Leaves only year, line number and function name in front of the message, so whole lines can
    // be compared as strings.
    fileLogger->setLogFormatter(std::make_shared<ZelkLogFormatter>(ZelkLogFormatter::Options::date |
                                                                       ZelkLogFormatter::Options::lineNumber |
                                                                       ZelkLogFormatter::Options::functionName,
                                                                   "yyyy"));

    // Number of the line with the first call. The expected numbers count from here, so the calls
    // below must keep their places, one to a line. The declaration of the null pointer takes the
    // fifth offset, which is why the list goes from +4 to +6.
    const auto line = __LINE__ + 1;
    logger->info("plain text");
    logger->error(fmt::format("formatted {}", 7));
    logger->warning(42);
    logger->debug(std::string_view("view"));
    logger->verbose(Streamable{});
    const char* none = nullptr;
    // A null C string is written as "(null)".
    logger->info(none);
    // The given timestamp replaces the clock's, so this line shows 1999. Noon on the second of
    // January keeps the year the same in every time zone.
    logger->info(true, {.timestamp = sys_days{year{1999} / 1 / 2} + 12h, .async = false});

    // Taken in the same function as the calls, so it gives the name their source locations carry.
    const std::string function = std::source_location::current().function_name();
    const std::string year = DateFormatter("yyyy").string(zelk::platform::DispatchClock::current()->date());
    const std::vector<std::string> expected = {
        year + " [" + std::to_string(line) + "] " + function + " > plain text",
        year + " [" + std::to_string(line + 1) + "] " + function + " > formatted 7",
        year + " [" + std::to_string(line + 2) + "] " + function + " > 42",
        year + " [" + std::to_string(line + 3) + "] " + function + " > view",
        year + " [" + std::to_string(line + 4) + "] " + function + " > streamed",
        year + " [" + std::to_string(line + 6) + "] " + function + " > (null)",
        "1999 [" + std::to_string(line + 7) + "] " + function + " > true",
    };
    EXPECT_EQ(logLines(), expected);
}

TEST_F(LoggerTest, LoggingFromManyThreadsWhileLevelsChange) {
    auto logger = quietLogger(frameworkBundle("Busy"));
    std::atomic<bool> stop{false};
    std::thread changer([&] {
        // Only the console level alternates, off for even and all for odd rounds. The file level
        // stays Verbose, so no message may be lost. The loop ends when the writers are done or
        // after 10000 rounds.
        for (int i = 0; !stop && i < 10000; ++i) {
            logger->setConfiguration({LogLevel::verbose, i % 2 ? LogLevel::all : LogLevel::off});
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        // The index is captured by value because the loop variable changes while the threads run.
        writers.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) logger->info(fmt::format("busy {} {}", t, i));
        });
    }
    for (auto& writer : writers) writer.join();
    // Set only after the writers have been joined, so that level changes can overlap with their
    // logging.
    stop = true;
    changer.join();
    settle({logger});
    // Four writers with 200 messages each.
    EXPECT_EQ(linesContaining("> busy ").size(), 800u);
}
