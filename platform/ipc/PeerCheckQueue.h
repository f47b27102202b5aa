#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>

namespace zelk::platform {

/// Runs the checks of new peers on a small fixed set of worker threads, fair
/// between users: the users with waiting checks take turns, one check each
/// (round robin), a user has at most `maxRunningPerUser` checks running, and
/// at most `maxQueuedPerUser` waiting or running; a check beyond that is
/// refused at once. So a flood of peers from one user neither delays the
/// peers of another user nor grows memory without bound.
class PeerCheckQueue {
public:
    struct Options {
        std::size_t workers = 4;
        std::size_t maxRunningPerUser = 1;
        std::size_t maxQueuedPerUser = 8;
    };

    explicit PeerCheckQueue(Options options);
    PeerCheckQueue() : PeerCheckQueue(Options{}) {}
    /// Drops the waiting checks; running ones finish on their threads.
    ~PeerCheckQueue();
    PeerCheckQueue(const PeerCheckQueue&) = delete;
    PeerCheckQueue& operator=(const PeerCheckQueue&) = delete;

    /// Queues `check` for `user`. Answers false, and drops `check` unrun,
    /// when the user already has `maxQueuedPerUser` checks.
    bool submit(uid_t user, std::function<void()> check);

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace zelk::platform
