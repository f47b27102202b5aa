/*
 * Starts child processes with chosen streams, environment, signal state and limits, then signals,
 * waits for and reaps them through a pidfd. Spawning builds a shared-nothing state object that
 * owns the pidfd and the parent's pipe ends; waiting, signalling and releasing go through its
 * mutex, so a signal cannot be sent to a child that was already reaped. Communicating runs one
 * poll loop over the pipes and the pidfd until the child ends or a bound is hit. A separate handle
 * type offers signalling and waiting for a process by pid, without reaping it or learning its
 * status.
 */
#include "platform/process/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace zelk::platform {

namespace {

using Clock = std::chrono::steady_clock;

// glibc 2.36 declares these without C linkage for C++: call the kernel directly.
int openPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int sendSignal(int pidfd, int number) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, number, nullptr, 0));
}

std::system_error systemError(int error, const std::string& what) {
    return std::system_error(error, std::generic_category(), what);
}

// Resetting to -1 makes a second close harmless, which the destructors below rely on.
void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Owns the descriptors made for one spawn until they are handed over.
struct Descriptors {
    std::array<int, 3> parentEnd{-1, -1, -1};
    std::array<int, 3> childEnd{-1, -1, -1};
    ~Descriptors() {
        for (int& fd : parentEnd) closeFd(fd);
        for (int& fd : childEnd) closeFd(fd);
    }
};

// Rounds up so that 0.4 ms left becomes 1 rather than 0, which would make callers spin. The cap
// keeps the value within an int; callers loop, so a wait of 150 s is polled as 60, 60 and 30 s.
int pollTimeout(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

}  // namespace

// Kept on the heap because a mutex cannot be moved while Process can.
struct Process::State {
    pid_t pid = -1;
    int pidfd = -1;
    std::array<int, 3> pipes{-1, -1, -1};

    std::mutex mutex;  // guards the fields below and the reaping
    std::optional<ExitStatus> status;
    bool released = false;

    ~State() {
        for (int& fd : pipes) closeFd(fd);
        closeFd(pidfd);
    }

    // Reaps the child when it has ended; answers its status once reaped.
    std::optional<ExitStatus> reapIfEnded() {
        std::lock_guard lock(mutex);
        if (status || released) return status;
        siginfo_t info{};
        int result;
        while ((result = ::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG)) < 0 && errno == EINTR) {
        }
        // With WNOHANG a child that is still running is also a success, told apart by si_pid
        // staying at the zero it was initialised to.
        if (result < 0 || info.si_pid == 0) return std::nullopt;
        // si_status holds the exit code after a normal exit and the signal number otherwise, core
        // dumps included.
        status = info.si_code == CLD_EXITED ? ExitStatus{ExitStatus::Kind::exited, info.si_status}
                                            : ExitStatus{ExitStatus::Kind::signaled, info.si_status};
        return status;
    }

    // Waits (without the lock: others may signal meanwhile) until the pidfd
    // says the child has ended, or the deadline passes.
    std::optional<ExitStatus> waitUntil(std::optional<Clock::time_point> deadline) {
        for (;;) {
            // Looking before the deadline check means a timeout of zero still notices a child that
            // has ended.
            if (auto ended = reapIfEnded()) return ended;
            {
                std::lock_guard lock(mutex);
                if (released) return std::nullopt;
            }
            if (deadline && Clock::now() >= *deadline) return std::nullopt;
            pollfd pfd{pidfd, POLLIN, 0};
            const int ready = ::poll(&pfd, 1, deadline ? pollTimeout(*deadline) : -1);
            if (ready < 0 && errno != EINTR) return reapIfEnded();
        }
    }

    bool send(int number) {
        std::lock_guard lock(mutex);
        // Checked under the same lock as the reaping, so the child cannot be reaped between this
        // check and the signal.
        if (status || released) return false;
        return sendSignal(pidfd, number) == 0;
    }
};

// Arguments, environment and stream kinds are checked before a descriptor is made. After that, a
// failure throws with the descriptors closed and a child that had already started killed and
// reaped.
Process Process::spawn(const SpawnOptions& options) {
    if (options.arguments.empty() || options.arguments.front().empty() || options.arguments.front().front() != '/') {
        throw std::invalid_argument("a program is started by its absolute path");
    }
    std::vector<std::string> environment;
    environment.reserve(options.environment.size() + 1);
    environment.push_back("PATH=" + std::string(fixedPath));
    for (const auto& entry : options.environment) {
        const auto equals = entry.find('=');
        if (equals == std::string::npos || equals == 0) throw std::invalid_argument("environment entry without a name");
        // Comparing up to and including the equals sign drops "PATH=/x" but keeps "PATHS=/x". The
        // caller's PATH thus cannot replace the fixed one added above.
        if (entry.compare(0, equals + 1, "PATH=") == 0) continue;
        environment.push_back(entry);
    }
    const std::array<Stream, 3> streams{options.input, options.output, options.error};
    if (streams[0].kind == Stream::Kind::sameAsOutput || streams[1].kind == Stream::Kind::sameAsOutput) {
        throw std::invalid_argument("only standard error can follow standard output");
    }

    Descriptors fds;
    for (int target = 0; target < 3; ++target) {
        const Stream& stream = streams[static_cast<std::size_t>(target)];
        if (stream.kind == Stream::Kind::pipe) {
            int ends[2];
            if (::pipe2(ends, O_CLOEXEC) != 0) throw systemError(errno, "pipe2");
            // The child reads from its standard input, so there the parent keeps the write end;
            // for the two outputs it is the other way round.
            fds.parentEnd[target] = target == 0 ? ends[1] : ends[0];
            fds.childEnd[target] = target == 0 ? ends[0] : ends[1];
        } else if (stream.kind == Stream::Kind::descriptor) {
            // A private copy above the standard descriptors: the three dup2s
            // below can then never overwrite one another's source.
            fds.childEnd[target] = ::fcntl(stream.fd, F_DUPFD_CLOEXEC, 3);
            if (fds.childEnd[target] < 0) throw systemError(errno, "fcntl F_DUPFD_CLOEXEC");
        }
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int target = 0; target < 3; ++target) {
        const Stream& stream = streams[static_cast<std::size_t>(target)];
        switch (stream.kind) {
            case Stream::Kind::null:
                posix_spawn_file_actions_addopen(&actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
                break;
            case Stream::Kind::pipe:
            case Stream::Kind::descriptor:
                posix_spawn_file_actions_adddup2(&actions, fds.childEnd[target], target);
                break;
            case Stream::Kind::sameAsOutput:
                // Works because targets are handled in order: descriptor 1 already has its final
                // destination when 2 is copied from it.
                posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
                break;
        }
    }
    // Whatever another thread opened without close-on-exec stays here too.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t signals;
    sigemptyset(&signals);
    // The child starts with an empty signal mask, whatever the calling thread has blocked at this
    // moment.
    posix_spawnattr_setsigmask(&attributes, &signals);
    // Every signal, including the two that glibc keeps for itself and that
    // sigfillset leaves out: otherwise the child starts with them ignored.
    std::memset(&signals, 0xff, sizeof signals);
    // The actions of these two signals cannot be changed.
    sigdelset(&signals, SIGKILL);
    sigdelset(&signals, SIGSTOP);
    posix_spawnattr_setsigdefault(&attributes, &signals);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.newSession) {
        flags |= POSIX_SPAWN_SETSID;  // a session leader also leads its group
    } else if (options.newProcessGroup) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&attributes, 0);
    }
    posix_spawnattr_setflags(&attributes, flags);

    std::vector<char*> argv;
    argv.reserve(options.arguments.size() + 1);
    // These pointers borrow from `options` and `environment`, which must stay unchanged until
    // posix_spawn returns.
    for (const auto& argument : options.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    envp.reserve(environment.size() + 1);
    for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);

    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error number instead of setting errno.
    if (spawned != 0) throw systemError(spawned, "cannot start " + options.arguments.front());

    // The child is not reaped yet, so its pid cannot have been reused.
    const int pidfd = openPidfd(pid);
    if (pidfd < 0) {
        const int error = errno;
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        throw systemError(error, "pidfd_open");
    }
    // Limits are set from outside, on a pid that still belongs to this child because nothing has
    // reaped it. One that cannot be set makes the whole start fail.
    for (const auto& limit : options.limits) {
        const rlimit value{limit.soft, limit.hard};
        if (::prlimit(pid, static_cast<__rlimit_resource>(limit.resource), &value, nullptr) != 0) {
            const int error = errno;
            sendSignal(pidfd, SIGKILL);
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
            ::close(pidfd);
            throw systemError(error, "prlimit");
        }
    }
    auto state = std::make_unique<State>();
    state->pid = pid;
    state->pidfd = pidfd;
    state->pipes = fds.parentEnd;
    // The state owns these ends now; without the reset they would be closed on return. The child's
    // ends do close then, as a write end left open here would keep the output from reaching its
    // end.
    fds.parentEnd = {-1, -1, -1};
    return Process(std::move(state));
}

Process::Process(std::unique_ptr<State> state) : state_(std::move(state)) {}
Process::Process(Process&& other) noexcept = default;

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        // Takes over the current child, so that leaving this block kills and reaps it unless it
        // had ended or was released.
        Process old(std::move(*this));
        state_ = std::move(other.state_);
    }
    return *this;
}

// Blocks until the killed child is reaped, so no zombie is left behind.
Process::~Process() {
    if (!state_ || state_->reapIfEnded()) return;
    state_->send(SIGKILL);
    state_->waitUntil(std::nullopt);  // at once when released
}

// Still answers the number after the child was reaped, when the system may reuse it; signals
// should therefore go through signal().
pid_t Process::pid() const {
    if (!state_) return -1;
    std::lock_guard lock(state_->mutex);
    return state_->released ? -1 : state_->pid;
}

int Process::input() const { return state_ ? state_->pipes[0] : -1; }
int Process::output() const { return state_ ? state_->pipes[1] : -1; }
int Process::error() const { return state_ ? state_->pipes[2] : -1; }

void Process::closeInput() {
    if (state_) closeFd(state_->pipes[0]);
}

bool Process::signal(int number) { return state_ && state_->send(number); }

ExitStatus Process::wait() {
    if (!state_) throw std::logic_error("wait on a moved-from Process");
    auto status = state_->waitUntil(std::nullopt);
    if (!status) throw std::logic_error("wait on a released Process");
    return *status;
}

std::optional<ExitStatus> Process::waitFor(std::chrono::milliseconds timeout) {
    if (!state_) return std::nullopt;
    return state_->waitUntil(Clock::now() + timeout);
}

// On a released or moved-from Process nothing is signalled and the final wait() throws.
ExitStatus Process::terminate(std::chrono::milliseconds grace) {
    signal(SIGTERM);
    if (auto status = waitFor(grace)) return *status;
    signal(SIGKILL);
    return wait();
}

// Passes the duty of reaping to the caller: from here on this object neither signals nor reaps the
// child. A child already reaped, or a second call, gives -1.
pid_t Process::release() {
    if (!state_) return -1;
    std::lock_guard lock(state_->mutex);
    if (state_->released) return -1;
    state_->released = true;
    return state_->status ? -1 : state_->pid;
}

std::optional<ProcessHandle> ProcessHandle::open(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    const int pidfd = openPidfd(pid);
    if (pidfd < 0) return std::nullopt;
    return ProcessHandle(pid, pidfd);
}

ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), pidfd_(std::exchange(other.pidfd_, -1)) {}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept {
    if (this != &other) {
        closeFd(pidfd_);
        pid_ = std::exchange(other.pid_, -1);
        pidfd_ = std::exchange(other.pidfd_, -1);
    }
    return *this;
}

ProcessHandle::~ProcessHandle() { closeFd(pidfd_); }

bool ProcessHandle::signal(int number) { return pidfd_ >= 0 && sendSignal(pidfd_, number) == 0; }

bool ProcessHandle::waitEnded(std::chrono::milliseconds timeout) {
    // An empty handle, such as one moved from, counts as ended.
    if (pidfd_ < 0) return true;
    const auto end = Clock::now() + timeout;
    for (;;) {
        pollfd pfd{pidfd_, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, pollTimeout(end));
        if (ready > 0) return true;
        if ((ready < 0 && errno != EINTR) || Clock::now() >= end) return false;
    }
}

// False means the process was still there after both waits, or that waiting failed.
bool ProcessHandle::terminate(std::chrono::milliseconds grace, std::chrono::milliseconds killBound) {
    signal(SIGTERM);
    if (waitEnded(grace)) return true;
    signal(SIGKILL);
    return waitEnded(killBound);
}

// Turns a closed reading end into a plain EPIPE result by blocking SIGPIPE on this thread alone,
// leaving the process-wide signal action untouched.
ssize_t writeWithoutBrokenPipeSignal(int fd, const void* data, std::size_t size) {
    sigset_t pipeSignal, previous;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    ssize_t written;
    do {
        written = ::write(fd, data, size);
    } while (written < 0 && errno == EINTR);
    const int error = errno;
    if (written < 0 && error == EPIPE) {
        // The signal this write raised is pending on this thread: take it.
        const timespec noWait{};
        // The zero timeout matters when SIGPIPE is ignored: nothing is pending then, and waiting
        // would hang. Taking the signal has to come before the old mask returns, or it would be
        // delivered.
        sigtimedwait(&pipeSignal, nullptr, &noWait);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = error;
    return written;
}

RunResult Process::communicate(std::chrono::milliseconds deadline, std::string_view input, std::size_t outputLimit,
                               Until until) {
    if (!state_) throw std::logic_error("communicate on a moved-from Process");
    const auto end = Clock::now() + deadline;
    RunResult result;
    int inputFd = state_->pipes[0];
    if (inputFd >= 0 && input.empty()) {
        // With nothing to send, closing at once lets a child that reads its input see the end of
        // it.
        closeInput();
        inputFd = -1;
    }
    // A blocking write of a large input could fill the pipe and stall here while the child waits
    // for its own output to be read.
    if (inputFd >= 0) ::fcntl(inputFd, F_SETFL, ::fcntl(inputFd, F_GETFL) | O_NONBLOCK);
    std::array<int, 2> fds{output(), error()};
    // Without an output pipe there is no end of the output to wait for.
    const bool untilOutputEnds = until == Until::outputEnds && fds[0] >= 0;
    const std::array<std::string*, 2> sinks{&result.output, &result.error};
    std::array<char, 16384> buffer{};
    // Reads once (or, when `all`, until nothing is left, bounded: a
    // descendant may keep writing); false at the end of the stream.
    const auto read = [&](std::size_t index, bool all) {
        // At most 64 pieces of 16384 bytes, 1 MiB in one call.
        for (int pieces = 0; pieces < 64; ++pieces) {
            const ssize_t n = ::read(fds[index], buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            std::string& sink = *sinks[index];
            // With a limit of 4096 and 4000 bytes stored, room is 96: a piece of 200 adds 96 bytes
            // and marks the limit as exceeded. Output that fits exactly does not.
            const std::size_t room = outputLimit - std::min(outputLimit, sink.size());
            sink.append(buffer.data(), std::min(room, static_cast<std::size_t>(n)));
            if (static_cast<std::size_t>(n) > room) result.outputLimitExceeded = true;
            if (!all) return true;
        }
        return false;
    };

    std::optional<ExitStatus> status;
    while (!status) {
        if (Clock::now() >= end || result.outputLimitExceeded) {
            signal(SIGKILL);
            result.timedOut = !result.outputLimitExceeded;
            break;
        }
        // poll skips negative descriptors and reports no events for them, so finished streams can
        // keep their places and the indices below stay fixed.
        std::array<pollfd, 4> pfds{pollfd{fds[0], POLLIN, 0}, pollfd{fds[1], POLLIN, 0},
                                   pollfd{state_->pidfd, POLLIN, 0}, pollfd{inputFd, POLLOUT, 0}};
        if (::poll(pfds.data(), pfds.size(), pollTimeout(end)) < 0) continue;  // the deadline still holds
        for (std::size_t i = 0; i < fds.size(); ++i) {
            // A hang-up can arrive with data still in the pipe, so the stream is dropped only when
            // a read finds its end or fails.
            if (fds[i] >= 0 && (pfds[i].revents & (POLLIN | POLLHUP | POLLERR)) && !read(i, false)) fds[i] = -1;
        }
        if (inputFd >= 0 && pfds[3].revents != 0) {
            const ssize_t n = writeWithoutBrokenPipeSignal(inputFd, input.data(), input.size());
            if (n > 0) input.remove_prefix(static_cast<std::size_t>(n));
            // EAGAIN leaves the rest for the next round. Another error, such as EPIPE from a child
            // that stopped reading, drops the remaining input without failing the call.
            if (input.empty() || (n < 0 && errno != EAGAIN)) {
                closeInput();
                inputFd = -1;
            }
        }
        if (pfds[2].revents != 0) status = state_->reapIfEnded();
        if (!status && untilOutputEnds && fds[0] < 0) {
            status = state_->reapIfEnded();
            if (!status) {
                signal(SIGKILL);
                // Filled in by hand without waiting; the killed child is reaped by a later wait or
                // by the destructor.
                status = ExitStatus{ExitStatus::Kind::signaled, SIGKILL};
            }
        }
    }
    // Reached without a status after the deadline or output limit: SIGKILL was sent, and this
    // collects the child.
    if (!status) status = wait();
    // What the child left in the pipes; descendants that hold them open are not waited for.
    for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i] < 0) continue;
        ::fcntl(fds[i], F_SETFL, ::fcntl(fds[i], F_GETFL) | O_NONBLOCK);
        read(i, true);
    }
    result.status = *status;
    return result;
}

RunResult run(const SpawnOptions& options, std::chrono::milliseconds deadline) {
    // The temporary Process lives until communicate has returned, so its destructor does not cut
    // the run short.
    return Process::spawn(options).communicate(deadline);
}

}  // namespace zelk::platform
