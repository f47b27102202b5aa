#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <limits>
#include <map>
#include <memory>
#include <mutex>

namespace zelk::platform {

/// Bounds on the sockets that a listener holds. A socket is open from its
/// acceptance until its descriptors are closed, and undecided from its
/// acceptance until the delegate resumes or invalidates its connection.
/// Root (uid 0) is bound by `open` only, and counted there only.
struct AcceptLimits {
    static constexpr std::size_t unbounded = std::numeric_limits<std::size_t>::max();
    /// Open sockets of one user; a new one beyond them is closed unread.
    std::size_t perUser = unbounded;
    /// Undecided sockets of one user; a new one beyond them is closed unread.
    std::size_t undecidedPerUser = unbounded;
    /// Undecided sockets of all users; a new one beyond them is closed unread.
    std::size_t undecided = unbounded;
    /// Open sockets of all users; at this bound accepting pauses until one
    /// closes. The listener lowers it to what its share of the process's
    /// descriptor limit allows.
    std::size_t open = unbounded;
};

/// The counts behind AcceptLimits, kept by a listener's accepting thread and
/// the tickets of its sockets.
class AcceptQuota : public std::enable_shared_from_this<AcceptQuota> {
public:
    /// One socket's place in the counts, given back when the last copy goes.
    class Ticket {
    public:
        Ticket(std::shared_ptr<AcceptQuota> quota, uid_t user, bool undecided)
            : quota_(std::move(quota)), user_(user), undecided_(undecided) {}
        ~Ticket();
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        /// The delegate has decided about the socket; later calls do nothing.
        void decide();

    private:
        const std::shared_ptr<AcceptQuota> quota_;
        const uid_t user_;
        std::atomic<bool> undecided_;  // counted as undecided
    };

    explicit AcceptQuota(AcceptLimits limits) : limits_(limits) {}

    /// A ticket for a new socket of `user`, counted as open and undecided;
    /// null when a bound refuses it.
    std::shared_ptr<Ticket> admit(uid_t user);
    /// Whether another socket may be accepted under `open`.
    bool hasRoom() const;
    /// Waits, at most `timeout`, until `stop` is set or, when `forRoom`, there is room again.
    void wait(std::chrono::milliseconds timeout, const std::atomic<bool>& stop, bool forRoom);
    /// Ends the waits (after their `stop` was set).
    void wake();

    const AcceptLimits& limits() const { return limits_; }

private:
    struct Counts {
        std::size_t open = 0;
        std::size_t undecided = 0;
    };
    void decided(uid_t user);
    void released(uid_t user, bool undecided);

    const AcceptLimits limits_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    Counts all_;
    std::map<uid_t, Counts> users_;  // users with open sockets
};

}  // namespace zelk::platform
