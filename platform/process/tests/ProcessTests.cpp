/*
 * Runs real programs, mostly short /bin/sh scripts, and judges the spawning code by what the child
 * prints, how it ended and what the kernel reports about it. Options come from shell() or are
 * filled in by hand; they go to run() for a complete round, or to Process::spawn() where a test
 * drives the child step by step. Where the outcome depends on how far the child has got, the child
 * prints a line first or blocks on its input, so the order does not rest on timing. Tests that
 * change the environment, the signal state or the descriptors of the test process undo that before
 * they check the result.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "platform/process/Process.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using zelk::platform::ExitStatus;
using zelk::platform::Process;
using zelk::platform::ProcessHandle;
using zelk::platform::run;
using zelk::platform::SpawnOptions;
using zelk::platform::Stream;

// A ceiling, not an expected duration: the children given it should end far sooner, and those
// meant to outlast it sleep for 30 or 60 seconds.
constexpr auto kBound = 20s;

// Input stays Stream::null and the environment stays empty, so a script sees end of file on its
// input at once and gets PATH from Process alone. Tests override single streams afterwards.
SpawnOptions shell(const std::string& script) {
    SpawnOptions options;
    options.arguments = {"/bin/sh", "-c", script};
    options.output = Stream::pipe();
    options.error = Stream::pipe();
    return options;
}

// Reads one line from a pipe (bounded).
std::string readLine(int fd) {
    std::string line;
    char c;
    // Reading byte by byte leaves whatever follows the newline in the pipe for a later reader. The
    // 20 seconds apply to a single byte, not to the line; on a timeout, an error or end of file
    // the part read so far is returned.
    while (line.size() < 4096) {
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, 20000) != 1 || ::read(fd, &c, 1) != 1 || c == '\n') break;
        line += c;
    }
    return line;
}

// A pidfd polls as readable once its process has terminated, reaped or not. The zero timeout makes
// this a look, not a wait.
bool hasEnded(int pidfd) {
    pollfd pfd{pidfd, POLLIN, 0};
    return ::poll(&pfd, 1, 0) == 1;
}

TEST(ProcessTest, RefusesWhatItCannotStartSafely) {
    SpawnOptions relative;
    relative.arguments = {"sh", "-c", "true"};
    EXPECT_THROW(Process::spawn(relative), std::invalid_argument);
    // Default options have an empty argument list, so there is no program path to start from.
    EXPECT_THROW(Process::spawn(SpawnOptions{}), std::invalid_argument);

    SpawnOptions unnamed = shell("true");
    unnamed.environment = {"NOEQUALS"};
    EXPECT_THROW(Process::spawn(unnamed), std::invalid_argument);
    // Here the '=' is present but the name before it is empty, which is refused as well.
    unnamed.environment = {"=value"};
    EXPECT_THROW(Process::spawn(unnamed), std::invalid_argument);

    SpawnOptions followsInput = shell("true");
    // sameAsOutput means something for standard error alone; as the output itself it would refer
    // to itself.
    followsInput.output = Stream::sameAsOutput();
    EXPECT_THROW(Process::spawn(followsInput), std::invalid_argument);

    SpawnOptions missing;
    // The path is absolute and so passes the argument check; the failure comes from starting the
    // program, hence the other exception type.
    missing.arguments = {"/nonexistent/program"};
    EXPECT_THROW(Process::spawn(missing), std::system_error);
}

TEST(ProcessTest, TheEnvironmentIsExactlyTheGivenOneWithTheFixedPath) {
    ::setenv("ZELK_PROCESS_TEST_INHERITED", "leak", 1);
    SpawnOptions options;
    options.arguments = {"/usr/bin/env"};
    // The PATH entry sits between two others to show that it is dropped, not merely overridden:
    // the expected output has one PATH, the fixed one, in front, and A and B in their given order.
    options.environment = {"A=1", "PATH=/tmp/evil", "B=two words"};
    options.output = Stream::pipe();
    const auto result = run(options, kBound);
    ::unsetenv("ZELK_PROCESS_TEST_INHERITED");
    EXPECT_TRUE(result.status.success());
    EXPECT_EQ(result.output, "PATH=/usr/sbin:/usr/bin:/sbin:/bin\nA=1\nB=two words\n");
}

TEST(ProcessTest, ArgumentsReachTheProgramUnchangedAndNothingIsLookedUp) {
    SpawnOptions options;
    // printf reuses its format for as long as arguments remain, so four arguments give four
    // bracketed items. The empty last one must arrive as an argument of its own to produce the
    // final [].
    options.arguments = {"/usr/bin/printf", "[%s]", "$HOME", "a b", "'q'", ""};
    options.output = Stream::pipe();
    EXPECT_EQ(run(options, kBound).output, "[$HOME][a b]['q'][]");
}

TEST(ProcessTest, StandardStreamsGoWhereTheyAreSent) {
    // Null input reads as empty; output and error pipes are kept apart.
    auto separate = run(shell("cat; echo out; echo err >&2"), kBound);
    EXPECT_EQ(separate.output, "out\n");
    EXPECT_EQ(separate.error, "err\n");

    auto joined = shell("echo out; echo err >&2");
    // Both streams now share one pipe, so the two lines arrive in the order the shell wrote them.
    joined.error = Stream::sameAsOutput();
    EXPECT_EQ(run(joined, kBound).output, "out\nerr\n");

    // A pipe for input, written by the caller.
    auto echo = shell("cat");
    echo.input = Stream::pipe();
    auto process = Process::spawn(echo);
    ASSERT_EQ(::write(process.input(), "hello\n", 6), 6);
    // cat ends only at the end of its input; with this end still open, the wait() below would
    // block.
    process.closeInput();
    EXPECT_EQ(readLine(process.output()), "hello");
    EXPECT_TRUE(process.wait().success());

    // A descriptor of the caller's: a file; and the caller's own standard
    // output given as standard error does not get in the way of the others.
    const zelk::testsupport::TemporaryDirectory directory("zelk-process");
    const auto file = directory / "output";
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    auto toFile = shell("echo to-file");
    toFile.output = Stream::descriptor(fd);
    EXPECT_TRUE(run(toFile, kBound).status.success());
    ::close(fd);
    EXPECT_EQ(zelk::testsupport::readFile(file), "to-file\n");
}

TEST(ProcessTest, NoOtherDescriptorReachesTheChild) {
    // Opened without close-on-exec, as another thread or library might.
    const int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 0);
    // F_DUPFD picks the lowest free number from 200 up and leaves close-on-exec off, so a high
    // descriptor is tested along with a low one.
    const int highLeaked = ::fcntl(leaked, F_DUPFD, 200);
    // $$ expands to the shell's own process id, so the listing shows the descriptors of the
    // spawned child.
    const auto result = run(shell("ls /proc/$$/fd"), kBound);
    ::close(leaked);
    ::close(highLeaked);
    EXPECT_EQ(result.output, "0\n1\n2\n");
}

TEST(ProcessTest, TheChildStartsWithDefaultSignalsAndAnEmptyMask) {
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    sigaddset(&blocked, SIGTERM);
    // A blocked mask and ignored signals both survive fork and exec, so without a reset in the
    // child they would show up in its status.
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    struct sigaction ignore {
    }, oldInt{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGINT, &ignore, &oldInt);

    SpawnOptions options;
    // grep is started directly and reads its own status, so no shell in between can alter the
    // signal state first.
    options.arguments = {"/bin/grep", "-E", "^Sig(Blk|Ign):", "/proc/self/status"};
    options.output = Stream::pipe();
    const auto result = run(options, kBound);

    ::sigaction(SIGINT, &oldInt, nullptr);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    // The masks are hexadecimal with bit n-1 standing for signal n: an inherited block of SIGTERM
    // (15) would show as 4000, an ignored SIGINT (2) as 2.
    EXPECT_EQ(result.output, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST(ProcessTest, ANewProcessGroupOrSessionOnlyWhenAsked) {
    // Fields 5 and 6 of /proc/<pid>/stat are the process group and the session.
    struct Ids {
        pid_t pid, group, session;
    };
    const auto ids = [](bool group, bool session) {
        SpawnOptions options;
        options.arguments = {"/bin/cat", "/proc/self/stat"};
        options.output = Stream::pipe();
        options.newProcessGroup = group;
        options.newSession = session;
        auto process = Process::spawn(options);
        std::istringstream fields(readLine(process.output()));
        std::string field;
        // Skips process id, name, state and parent id. Splitting at blanks works because the name
        // is "(cat)"; a name with a space in it would shift the fields.
        for (int i = 0; i < 4; ++i) fields >> field;
        long groupId = 0, sessionId = 0;
        fields >> groupId >> sessionId;
        const pid_t pid = process.pid();
        process.wait();
        return Ids{pid, static_cast<pid_t>(groupId), static_cast<pid_t>(sessionId)};
    };
    const auto group = ids(true, false);
    EXPECT_EQ(group.group, group.pid);
    // A new group alone must leave the child in the caller's session.
    EXPECT_EQ(group.session, ::getsid(0));
    // A session leader already leads its own group, and the kernel refuses setpgid on one, so
    // asking for both has to give the same result as asking for the session alone.
    for (const bool alsoGroup : {false, true}) {
        const auto session = ids(alsoGroup, true);
        EXPECT_EQ(session.session, session.pid);
        EXPECT_EQ(session.group, session.pid);
    }
    const auto plain = ids(false, false);
    EXPECT_EQ(plain.group, ::getpgrp());
    EXPECT_EQ(plain.session, ::getsid(0));
}

TEST(ProcessTest, ReportsHowTheChildEnded) {
    const auto exited = run(shell("exit 3"), kBound);
    // The outer parentheses keep the macro from taking the comma inside the braces as an argument
    // separator.
    EXPECT_EQ(exited.status, (ExitStatus{ExitStatus::Kind::exited, 3}));
    EXPECT_EQ(exited.exitCode(), 3);
    const auto killed = run(shell("kill -KILL $$"), kBound);
    EXPECT_TRUE(killed.status.killedBy(SIGKILL));
    EXPECT_EQ(killed.exitCode(), -1);
    EXPECT_TRUE(run(shell("true"), kBound).status.success());
}

TEST(ProcessTest, WaitForGivesUpAtItsDeadlineAndTerminateEndsTheChild) {
    // exec puts sleep in the shell's place, so the signal hits sleep itself and no orphaned sleep
    // is left behind.
    auto process = Process::spawn(shell("exec sleep 30"));
    EXPECT_EQ(process.waitFor(0ms), std::nullopt);
    EXPECT_EQ(process.waitFor(50ms), std::nullopt);
    EXPECT_TRUE(process.terminate().killedBy(SIGTERM));
    // Reaped: nothing is signalled any more, and the status stays.
    EXPECT_FALSE(process.signal(SIGKILL));
    EXPECT_TRUE(process.waitFor(0ms)->killedBy(SIGTERM));
}

TEST(ProcessTest, TerminateKillsAChildThatIgnoresSigterm) {
    auto process = Process::spawn(shell("trap '' TERM; echo ready; while :; do sleep 0.05; done"));
    // The line proves that the trap is set. A SIGTERM sent earlier would end the shell and the
    // test would see the wrong signal.
    ASSERT_EQ(readLine(process.output()), "ready");
    EXPECT_TRUE(process.terminate(100ms).killedBy(SIGKILL));
}

TEST(ProcessTest, SeveralThreadsMayWaitWhileAnotherSignals) {
    auto process = Process::spawn(shell("exec sleep 30"));
    ExitStatus first, second;
    // Either thread may be the one that reaps the child; the other must still get the same status.
    // It makes no difference whether the signal arrives before or after they start waiting.
    std::thread a([&] { first = process.wait(); });
    std::thread b([&] { second = *process.waitFor(kBound); });
    EXPECT_TRUE(process.signal(SIGUSR1));
    a.join();
    b.join();
    EXPECT_TRUE(first.killedBy(SIGUSR1));
    EXPECT_EQ(first, second);
}

TEST(ProcessTest, DestroyingARunningProcessKillsAndReapsIt) {
    int pidfd = -1;
    pid_t pid = -1;
    {
        auto process = Process::spawn(shell("exec sleep 30"));
        pid = process.pid();
        // Opened while the child is unreaped, this descriptor keeps naming that very process after
        // the destructor has run, even if its id is used again.
        pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        ASSERT_GE(pidfd, 0);
    }
    EXPECT_TRUE(hasEnded(pidfd));
    // Reaped as well: no zombie is left for this process to collect.
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    ::close(pidfd);
}

TEST(ProcessTest, AReleasedChildOutlivesItsProcessAndIsTheCallersToReap) {
    pid_t pid = -1;
    {
        auto process = Process::spawn(shell("exec sleep 30"));
        pid = process.release();
        EXPECT_EQ(process.pid(), -1);
        EXPECT_FALSE(process.signal(SIGKILL));
        EXPECT_EQ(process.waitFor(0ms), std::nullopt);
    }
    ASSERT_GT(pid, 0);
    // Zero means that the child exists and has not ended, so the destructor above left it running.
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0);
    ::kill(pid, SIGKILL);
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
}

TEST(ProcessTest, RunKillsAChildAtTheDeadline) {
    const auto result = run(shell("echo before; exec sleep 30"), 300ms);
    EXPECT_TRUE(result.timedOut);
    EXPECT_TRUE(result.status.killedBy(SIGKILL));
    // Output that arrived before the deadline is kept although the child was killed.
    EXPECT_EQ(result.output, "before\n");
}

TEST(ProcessTest, RunDoesNotWaitForDescendantsThatKeepItsPipes) {
    // The background sleep inherits the write ends of the pipes and holds them for 30 seconds.
    // Waiting for end of file would therefore pass the 20 seconds of kBound and set timedOut.
    const auto result = run(shell("sleep 30 & echo $!; echo done"), kBound);
    EXPECT_FALSE(result.timedOut);
    EXPECT_TRUE(result.status.success());
    std::istringstream lines(result.output);
    pid_t descendant = 0;
    std::string last;
    lines >> descendant >> last;
    EXPECT_EQ(last, "done");
    // If parsing failed the id is 0, and kill() with 0 would signal the test's own process group.
    if (descendant > 0) ::kill(descendant, SIGKILL);
}

TEST(ProcessTest, CommunicateFeedsTheInputAndBoundsTheOutput) {
    // More input than a pipe holds, echoed back while it is still being written.
    const std::string input(1 << 20, 'x');
    auto options = shell("cat; echo done >&2");
    options.input = Stream::pipe();
    // Writing and reading have to alternate: if the megabyte were written first, cat would block
    // on its full output pipe and the writer on its full input pipe, until the deadline.
    auto echoed = Process::spawn(options).communicate(kBound, input);
    EXPECT_TRUE(echoed.status.success());
    EXPECT_EQ(echoed.output, input);
    EXPECT_EQ(echoed.error, "done\n");
    EXPECT_FALSE(echoed.outputLimitExceeded);

    // A child that writes past the limit is killed; what came within it is kept.
    auto flood = Process::spawn(shell("exec yes")).communicate(kBound, {}, 4096);
    EXPECT_TRUE(flood.outputLimitExceeded);
    EXPECT_FALSE(flood.timedOut);
    EXPECT_TRUE(flood.status.killedBy(SIGKILL));
    EXPECT_EQ(flood.output.size(), 4096u);

    // A child that leaves without reading its input: the writer sees no SIGPIPE.
    options = shell("exit 3");
    options.input = Stream::pipe();
    // The unread input makes the write fail with EPIPE, which must end the feeding without hiding
    // the child's own exit code.
    EXPECT_TRUE(Process::spawn(options).communicate(kBound, input).status.exitedWith(3));
}

TEST(ProcessTest, CommunicateUntilTheOutputEndsDoesNotWaitForTheChild) {
    // A child that closes its output and stays: the answer is taken, the child killed and reaped.
    auto options = shell("read line; echo \"$line\"; exec >&-; sleep 60");
    options.input = Stream::pipe();
    auto lingering = Process::spawn(options);
    // The child sleeps for 60 seconds after closing its output, longer than kBound, so waiting for
    // its exit would time out. Its error pipe stays open, which shows that the end of the output
    // alone decides.
    const auto answered = lingering.communicate(kBound, "answer\n", std::string::npos, Process::Until::outputEnds);
    EXPECT_FALSE(answered.timedOut);
    EXPECT_EQ(answered.output, "answer\n");
    EXPECT_TRUE(answered.status.killedBy(SIGKILL));
    EXPECT_TRUE(lingering.wait().killedBy(SIGKILL));

    // One that has ended by then is reported as it ended; the bounds hold as before.
    auto ended = Process::spawn(shell("echo done; exit 4"));
    // The child is reaped before communicate() starts; its status must be remembered and not
    // replaced by a SIGKILL.
    ASSERT_TRUE(ended.waitFor(kBound));
    EXPECT_TRUE(ended.communicate(kBound, {}, std::string::npos, Process::Until::outputEnds).status.exitedWith(4));
    auto flood = Process::spawn(shell("exec yes")).communicate(kBound, {}, 4096, Process::Until::outputEnds);
    EXPECT_TRUE(flood.outputLimitExceeded);
    EXPECT_TRUE(flood.status.killedBy(SIGKILL));
}

TEST(ProcessTest, ResourceLimitsHoldBeforeTheChildWorks) {
    // The read holds the script until "go" is sent, after spawn() has returned and the limits are
    // in place. ulimit -t then reports the soft processor limit, 3 rather than 4, and -Hn the hard
    // descriptor limit, 20.
    auto options = shell("read line; ulimit -t; ulimit -Hn");
    options.input = Stream::pipe();
    options.limits = {{RLIMIT_CPU, 3, 4}, {RLIMIT_NOFILE, 20, 20}};
    const auto result = Process::spawn(options).communicate(kBound, "go\n");
    EXPECT_EQ(result.output, "3\n20\n");
    // A child that spins past its processor time is ended by the kernel.
    options = shell("while :; do :; done");
    options.limits = {{RLIMIT_CPU, 1, 2}};
    const auto spun = Process::spawn(options).communicate(kBound);
    // SIGKILL is accepted below because the kernel sends it at the hard limit; this check rules
    // out that it came from the deadline instead.
    EXPECT_FALSE(spun.timedOut);
    EXPECT_TRUE(spun.status.killedBy(SIGXCPU) || spun.status.killedBy(SIGKILL));
}

TEST(ProcessHandleTest, SignalsAndWatchesAProcessItDidNotStart) {
    // kill() gives -1 and 0 a special meaning, many processes or the caller's group; here they
    // name no process, so no handle comes back.
    EXPECT_EQ(ProcessHandle::open(-1), std::nullopt);
    EXPECT_EQ(ProcessHandle::open(0), std::nullopt);

    auto polite = Process::spawn(shell("exec sleep 30"));
    auto handle = ProcessHandle::open(polite.pid());
    ASSERT_TRUE(handle);
    EXPECT_FALSE(handle->waitEnded(0ms));
    // The child is still unreaped at this point, as that is left to polite.wait(); having
    // terminated is enough for the handle to count it as ended.
    EXPECT_TRUE(handle->terminate(kBound, kBound));
    EXPECT_TRUE(polite.wait().killedBy(SIGTERM));
    // Ended (and reaped): the handle signals nothing any more.
    EXPECT_FALSE(handle->signal(SIGKILL));

    auto stubborn = Process::spawn(shell("trap '' TERM; echo ready; while :; do sleep 0.05; done"));
    ASSERT_EQ(readLine(stubborn.output()), "ready");
    auto stubbornHandle = ProcessHandle::open(stubborn.pid());
    ASSERT_TRUE(stubbornHandle);
    // SIGTERM is ignored for the 100 ms of grace, so the true result depends on the SIGKILL that
    // follows, which has kBound to take effect.
    EXPECT_TRUE(stubbornHandle->terminate(100ms, kBound));
    EXPECT_TRUE(stubborn.wait().killedBy(SIGKILL));
}

}  // namespace
