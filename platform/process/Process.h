#pragma once

// The one way this tree starts a program: an explicit argument list and
// environment, chosen standard streams, nothing else inherited, and a child
// that is signalled through a pidfd, so never by a recycled process id.

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::platform {

/// How a process ended: its exit code, or the signal that killed it.
struct ExitStatus {
    enum class Kind { exited, signaled };
    Kind kind = Kind::exited;
    int value = 0;

    bool success() const { return kind == Kind::exited && value == 0; }
    bool exitedWith(int code) const { return kind == Kind::exited && value == code; }
    bool killedBy(int signal) const { return kind == Kind::signaled && value == signal; }
    bool operator==(const ExitStatus&) const = default;
};

/// Where one standard stream of a child goes.
struct Stream {
    enum class Kind { null, pipe, descriptor, sameAsOutput };
    Kind kind = Kind::null;
    int fd = -1;

    /// /dev/null.
    static Stream null() { return {}; }
    /// A pipe whose other end the Process keeps (input: to write; output, error: to read).
    static Stream pipe() { return {Kind::pipe}; }
    /// A copy of the caller's descriptor; the caller keeps its own.
    static Stream descriptor(int fd) { return {Kind::descriptor, fd}; }
    /// For standard error only: wherever standard output goes.
    static Stream sameAsOutput() { return {Kind::sameAsOutput}; }
};

/// A resource limit (setrlimit) of a child.
struct ResourceLimit {
    int resource = 0;  ///< RLIMIT_CPU, RLIMIT_AS, ...
    rlim_t soft = RLIM_INFINITY;
    rlim_t hard = RLIM_INFINITY;
};

struct SpawnOptions {
    /// The program, as an absolute path that is never looked up, then its arguments.
    std::vector<std::string> arguments;
    /// "NAME=value" entries: the child's whole environment, except that PATH
    /// is always Process::fixedPath whatever these say.
    std::vector<std::string> environment;
    Stream input;
    Stream output;
    Stream error;
    /// The child leads a process group of its own.
    bool newProcessGroup = false;
    /// The child leads a session of its own (and so a process group), with no
    /// controlling terminal: it lives on apart from the caller's session.
    bool newSession = false;
    /// Set on the child as soon as it runs, before spawn() returns: a child
    /// that first waits for its input is bound before it does any work.
    std::vector<ResourceLimit> limits;
};

struct RunResult;

/// A started child. Its other descriptors are closed before the program runs,
/// its signal dispositions are the defaults and its signal mask is empty. A
/// Process may be used from several threads at once.
class Process {
public:
    static constexpr std::string_view fixedPath = "/usr/sbin:/usr/bin:/sbin:/bin";
    static constexpr std::chrono::milliseconds defaultGrace{5000};

    /// Starts the program. Throws std::invalid_argument for a program path that
    /// is not absolute or an environment entry without '=', std::system_error
    /// when the program cannot be started (missing, not executable).
    static Process spawn(const SpawnOptions& options);

    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    /// A child that still runs (and was not released) is killed and reaped.
    ~Process();

    /// The child's process id; -1 once released or moved from.
    pid_t pid() const;
    /// The parent's end of a pipe stream, owned by the Process; -1 when that stream is no pipe.
    int input() const;
    int output() const;
    int error() const;
    /// Closes the parent's end of the input pipe: the child reads the end of its input.
    void closeInput();

    /// Sends `number` to the child; false once the child has been reaped.
    bool signal(int number);
    /// Waits for the child to end and reaps it.
    ExitStatus wait();
    /// Like wait(), but gives up after `timeout` (zero: only looks) and then answers none.
    std::optional<ExitStatus> waitFor(std::chrono::milliseconds timeout);
    /// SIGTERM, then SIGKILL when the child still runs after `grace`; returns once it is reaped.
    ExitStatus terminate(std::chrono::milliseconds grace = defaultGrace);
    /// Gives the child up: the Process no longer signals, waits for or kills
    /// it, and the caller reaps the returned process id.
    pid_t release();

    /// What communicate() waits for.
    enum class Until {
        /// The child's end: it is reaped, and its status is the result's.
        exit,
        /// The end of the output pipe, for a child whose answer is all of its
        /// output. One that still runs then is killed (SIGKILL), and reported
        /// so, without waiting for it: wait() or the destructor reaps it.
        /// Without an output pipe, as `exit`.
        outputEnds,
    };

    /// Writes `input` to the input pipe and closes it, collects what the child
    /// writes to its output and error pipes, and reaps it. The child is killed
    /// (SIGKILL) once `deadline` has passed (timedOut) or once more than
    /// `outputLimit` bytes came from one stream (outputLimitExceeded); output
    /// beyond the limit is dropped. Another thread may signal the child
    /// meanwhile. Output that descendants write after the child's end is not
    /// waited for.
    RunResult communicate(std::chrono::milliseconds deadline, std::string_view input = {},
                          std::size_t outputLimit = std::string::npos, Until until = Until::exit);

private:
    struct State;
    explicit Process(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

/// Any process, not only a child, held by a pidfd: signals reach the process
/// that had the id when it was opened, never a later one that got the same id.
class ProcessHandle {
public:
    /// None when no process has the id.
    static std::optional<ProcessHandle> open(pid_t pid);

    ProcessHandle(ProcessHandle&& other) noexcept;
    ProcessHandle& operator=(ProcessHandle&& other) noexcept;
    ProcessHandle(const ProcessHandle&) = delete;
    ProcessHandle& operator=(const ProcessHandle&) = delete;
    ~ProcessHandle();

    pid_t pid() const { return pid_; }
    /// Sends `number`; false when the process has ended.
    bool signal(int number);
    /// Whether the process has ended (it may still wait to be reaped by its parent) within `timeout`.
    bool waitEnded(std::chrono::milliseconds timeout);
    /// SIGTERM, then SIGKILL when it still runs after `grace`; whether it ended within `grace` + `killBound`.
    bool terminate(std::chrono::milliseconds grace, std::chrono::milliseconds killBound);

private:
    ProcessHandle(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
    pid_t pid_ = -1;
    int pidfd_ = -1;
};

struct RunResult {
    ExitStatus status;
    /// The deadline passed: the child was killed (SIGKILL).
    bool timedOut = false;
    /// A stream passed its limit: the child was killed (SIGKILL).
    bool outputLimitExceeded = false;
    /// What the child wrote to the output and error pipes.
    std::string output;
    std::string error;

    /// The exit code; -1 when the child was killed (also at the deadline).
    int exitCode() const { return status.kind == ExitStatus::Kind::exited ? status.value : -1; }
};

/// Runs the program to its end, within `deadline` (then it is killed), and
/// collects what it writes to the streams that are pipes; an input pipe is
/// closed at once (Process::communicate). Throws as Process::spawn does.
RunResult run(const SpawnOptions& options, std::chrono::milliseconds deadline);

/// write(2) that never raises SIGPIPE in the calling thread: a reader that
/// went away shows as EPIPE only.
ssize_t writeWithoutBrokenPipeSignal(int fd, const void* data, std::size_t size);

}  // namespace zelk::platform
