/*
 * Counts open and undecided sockets, per user and in total, to hold a listener within its limits.
 * Admission checks and raises the counts under one lock. The ticket it hands out lowers the
 * undecided count at most once, on decision or destruction, and the open count on destruction.
 * Each release wakes the waiting threads.
 */
#include "platform/ipc/AcceptQuota.h"

namespace zelk::platform {

AcceptQuota::Ticket::~Ticket() { quota_->released(user_, undecided_.exchange(false)); }

void AcceptQuota::Ticket::decide() {
    if (undecided_.exchange(false)) quota_->decided(user_);
}

std::shared_ptr<AcceptQuota::Ticket> AcceptQuota::admit(uid_t user) {
    {
        std::lock_guard lock(mutex_);
        const auto found = users_.find(user);
        const Counts own = found == users_.end() ? Counts{} : found->second;
        const bool bound = user != 0;
        if (all_.open >= limits_.open ||
            (bound && (own.open >= limits_.perUser || own.undecided >= limits_.undecidedPerUser ||
                       all_.undecided >= limits_.undecided))) {
            return nullptr;
        }
        Counts& entry = users_[user];
        ++entry.open;
        ++all_.open;
        if (bound) {
            ++entry.undecided;
            ++all_.undecided;
        }
    }
    try {
        return std::make_shared<Ticket>(shared_from_this(), user, user != 0);
    } catch (...) {
        // No ticket exists to give the place back, so it is returned here.
        released(user, user != 0);
        throw;
    }
}

bool AcceptQuota::hasRoom() const {
    std::lock_guard lock(mutex_);
    return all_.open < limits_.open;
}

void AcceptQuota::decided(uid_t user) {
    std::lock_guard lock(mutex_);
    --all_.undecided;
    // The ticket still counts as open here, so the user's entry exists.
    --users_[user].undecided;
}

void AcceptQuota::released(uid_t user, bool undecided) {
    {
        std::lock_guard lock(mutex_);
        Counts& own = users_[user];
        --own.open;
        --all_.open;
        if (undecided) {
            --own.undecided;
            --all_.undecided;
        }
        if (own.open == 0) users_.erase(user);
    }
    changed_.notify_all();
}

void AcceptQuota::wait(std::chrono::milliseconds timeout, const std::atomic<bool>& stop, bool forRoom) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return stop.load() || (forRoom && all_.open < limits_.open); });
}

// Passing through the mutex keeps the signal from falling between a waiter's check of `stop` and
// its sleep, where it would be lost.
void AcceptQuota::wake() {
    { std::lock_guard lock(mutex_); }
    changed_.notify_all();
}

}  // namespace zelk::platform
