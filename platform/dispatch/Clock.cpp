/*
 * Keeps one process-wide clock and two implementations of it, real and virtual. Both hold pending
 * callbacks in a map sorted by deadline, take the earliest out under a mutex and call it with the
 * mutex released. The real clock does this on a background thread that sleeps until the next
 * deadline; the virtual one does it inside advance(), on the caller's thread. A callback stays
 * with the clock it was scheduled on, so replacing the process clock does not move pending work.
 */
#include "platform/dispatch/Clock.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace zelk::platform {

namespace {

std::mutex gClockMutex;
DispatchClock::Ptr& currentClockSlot() {
    // Never destroyed: threads still running while the process exits (a request being
    // retried, a logger) read the clock after static destruction has begun.
    static auto* clock = new DispatchClock::Ptr;
    return *clock;
}

// Deadlines keyed by (time, sequence) so that equal deadlines keep their order.
using DeadlineMap = std::map<std::pair<DispatchClock::TimePoint, std::uint64_t>, std::function<void()>>;

}  // namespace

DispatchClock::Ptr DispatchClock::current() {
    std::lock_guard lock(gClockMutex);
    auto& slot = currentClockSlot();
    if (!slot) slot = std::make_shared<SystemClock>();
    return slot;
}

void DispatchClock::setCurrent(Ptr clock) {
    std::lock_guard lock(gClockMutex);
    currentClockSlot() = clock ? std::move(clock) : std::make_shared<SystemClock>();
}

// ---- SystemClock ----

struct SystemClock::State {
    std::mutex mutex;
    std::condition_variable cv;
    DeadlineMap deadlines;
    std::uint64_t sequence = 0;
    bool stopping = false;
    std::thread thread;
};

SystemClock::SystemClock() : state_(std::make_shared<State>()) {
    // The thread captures the state, not the clock object, so the state outlives a clock destroyed
    // from one of its own callbacks.
    state_->thread = std::thread([state = state_] {
        std::unique_lock lock(state->mutex);
        while (!state->stopping) {
            if (state->deadlines.empty()) {
                state->cv.wait(lock);
                continue;
            }
            auto first = state->deadlines.begin();
            if (first->first.first > std::chrono::steady_clock::now()) {
                // Sleeps only until the earliest deadline, then loops to look again, since a
                // wake-up may be spurious, a stop or an earlier entry.
                state->cv.wait_until(lock, first->first.first);
                continue;
            }
            auto fire = std::move(first->second);
            state->deadlines.erase(first);
            // Callbacks may call schedule(), which locks this same non-recursive mutex.
            lock.unlock();
            fire();
            lock.lock();
        }
    });
}

SystemClock::~SystemClock() noexcept {
    {
        std::lock_guard lock(state_->mutex);
        // Deadlines still pending when the loop sees this are dropped unfired.
        state_->stopping = true;
    }
    state_->cv.notify_all();
    // A callback may release the last reference to the clock, and a thread cannot join itself.
    if (state_->thread.get_id() == std::this_thread::get_id()) {
        state_->thread.detach();
    } else {
        state_->thread.join();
    }
}

DispatchClock::TimePoint SystemClock::now() const { return std::chrono::steady_clock::now(); }

std::chrono::system_clock::time_point SystemClock::date() const { return std::chrono::system_clock::now(); }

void SystemClock::schedule(TimePoint deadline, std::function<void()> fire) {
    {
        std::lock_guard lock(state_->mutex);
        state_->deadlines.emplace(std::make_pair(deadline, state_->sequence++), std::move(fire));
    }
    // With the thread asleep until 500 ms, a new deadline at 100 ms must wake it to shorten the
    // wait.
    state_->cv.notify_all();
}

// ---- VirtualClock ----

struct VirtualClock::State {
    mutable std::mutex mutex;
    TimePoint now{};
    std::chrono::system_clock::time_point startDate;
    TimePoint start{};
    DeadlineMap deadlines;
    std::uint64_t sequence = 0;
};

VirtualClock::VirtualClock() : state_(std::make_shared<State>()) {
    state_->start = std::chrono::steady_clock::now();
    state_->now = state_->start;
    // A whole second, so that what a test does within one second of virtual
    // time stays within one second of the date, whenever the test runs.
    state_->startDate = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

DispatchClock::TimePoint VirtualClock::now() const {
    std::lock_guard lock(state_->mutex);
    return state_->now;
}

std::chrono::system_clock::time_point VirtualClock::date() const {
    std::lock_guard lock(state_->mutex);
    return state_->startDate +
           std::chrono::duration_cast<std::chrono::system_clock::duration>(state_->now - state_->start);
}

void VirtualClock::schedule(TimePoint deadline, std::function<void()> fire) {
    std::lock_guard lock(state_->mutex);
    state_->deadlines.emplace(std::make_pair(deadline, state_->sequence++), std::move(fire));
}

void VirtualClock::advance(Duration by) {
    std::unique_lock lock(state_->mutex);
    // Fixed before any callback runs. From 0, advance(10) with a deadline at 3 fires it with now()
    // at 3; if it schedules one at 7, that fires too, and time ends at 10.
    const TimePoint target = state_->now + by;
    while (!state_->deadlines.empty() && state_->deadlines.begin()->first.first <= target) {
        auto first = state_->deadlines.begin();
        // A deadline already past fires without turning time back.
        if (first->first.first > state_->now) state_->now = first->first.first;
        auto fire = std::move(first->second);
        state_->deadlines.erase(first);
        lock.unlock();
        fire();
        lock.lock();
    }
    state_->now = target;
}

std::size_t VirtualClock::pendingCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->deadlines.size();
}

ScopedVirtualClock::ScopedVirtualClock()
    : clock_(std::make_shared<VirtualClock>()), previous_(DispatchClock::current()) {
    // Must follow the read of previous_, or the destructor would reinstall this virtual clock.
    DispatchClock::setCurrent(clock_);
}

ScopedVirtualClock::~ScopedVirtualClock() { DispatchClock::setCurrent(previous_); }

}  // namespace zelk::platform
