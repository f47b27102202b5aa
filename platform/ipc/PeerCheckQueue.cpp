#include "platform/ipc/PeerCheckQueue.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace zelk::platform {

struct PeerCheckQueue::State {
    struct User {
        std::deque<std::function<void()>> waiting;
        std::size_t running = 0;
    };

    explicit State(Options o) : options(o) {}

    // The next check to run, by the user whose turn it is; none when no user may start one.
    std::function<void()> takeLocked(uid_t& user) {
        for (auto it = turns.begin(); it != turns.end(); ++it) {
            User& candidate = users[*it];
            if (candidate.running >= options.maxRunningPerUser) continue;
            user = *it;
            auto check = std::move(candidate.waiting.front());
            candidate.waiting.pop_front();
            ++candidate.running;
            turns.erase(it);
            if (!candidate.waiting.empty()) turns.push_back(user);  // its next turn comes after the others'
            return check;
        }
        return nullptr;
    }

    void work() {
        std::unique_lock lock(mutex);
        for (;;) {
            uid_t user = 0;
            std::function<void()> check;
            changed.wait(lock, [&] { return stopped || (check = takeLocked(user)) != nullptr; });
            if (!check) return;
            lock.unlock();
            try {
                check();
            } catch (...) {
                // A check reports its own failures; it must not end the worker.
            }
            check = nullptr;  // whatever it holds goes before the next one starts
            lock.lock();
            User& done = users[user];
            --done.running;
            if (done.running == 0 && done.waiting.empty()) users.erase(user);
            changed.notify_all();
        }
    }

    const Options options;
    std::mutex mutex;
    std::condition_variable changed;
    std::map<uid_t, User> users;
    std::deque<uid_t> turns;  // users with waiting checks, whose turn is next first
    bool stopped = false;
};

PeerCheckQueue::PeerCheckQueue(Options options) : state_(std::make_shared<State>(options)) {
    for (std::size_t i = 0; i < std::max<std::size_t>(options.workers, 1); ++i) {
        std::thread([state = state_] { state->work(); }).detach();
    }
}

PeerCheckQueue::~PeerCheckQueue() {
    std::deque<std::function<void()>> dropped;  // destroyed after the lock
    {
        std::lock_guard lock(state_->mutex);
        state_->stopped = true;
        for (auto& [user, entry] : state_->users) {
            for (auto& check : entry.waiting) dropped.push_back(std::move(check));
            entry.waiting.clear();
        }
        state_->turns.clear();
    }
    state_->changed.notify_all();
}

bool PeerCheckQueue::submit(uid_t user, std::function<void()> check) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->stopped) return false;
        State::User& entry = state_->users[user];
        if (entry.waiting.size() + entry.running >= state_->options.maxQueuedPerUser) {
            if (entry.waiting.empty() && entry.running == 0) state_->users.erase(user);
            return false;
        }
        if (entry.waiting.empty()) state_->turns.push_back(user);
        entry.waiting.push_back(std::move(check));
    }
    state_->changed.notify_all();
    return true;
}

}  // namespace zelk::platform
