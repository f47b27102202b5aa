#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/dispatch/Clock.h"

namespace zelk::platform {

using Work = std::function<void()>;

/// A unit of work that can be cancelled before it runs.
class DispatchWorkItem {
public:
    using Ptr = std::shared_ptr<DispatchWorkItem>;
    explicit DispatchWorkItem(Work work) : work_(std::move(work)) {}
    static Ptr make(Work work) { return std::make_shared<DispatchWorkItem>(std::move(work)); }

    /// Runs the work unless it was cancelled.
    void perform();
    /// Prevents every later `perform`; work that already runs goes on.
    void cancel() { cancelled_.store(true); }
    bool isCancelled() const { return cancelled_.load(); }

private:
    Work work_;
    std::atomic<bool> cancelled_{false};
};

/// A queue of work. Serial queues run one item at a time in order on a thread
/// of their own; the main queue runs on the process's main thread whenever it is
/// drained (by RunLoop or the application's event loop); the global queue runs
/// items concurrently on a pool.
class DispatchQueue : public std::enable_shared_from_this<DispatchQueue> {
public:
    using Ptr = std::shared_ptr<DispatchQueue>;
    static constexpr const char* mainLabel = "com.zelkvpn.main-thread";
    static constexpr const char* globalLabel = "com.zelkvpn.global";

    virtual ~DispatchQueue() noexcept = default;

    /// A new serial queue with the given label.
    static Ptr serial(std::string label);
    /// A new concurrent queue with the given label: its items run at once, side by
    /// side, on the global pool, each marked as work of this queue.
    static Ptr concurrent(std::string label);
    static const Ptr& main();
    static const Ptr& global();

    /// Label of the queue whose work runs on the calling thread; the main
    /// label on the main thread; empty elsewhere.
    static std::string currentLabel();
    /// The queue whose work runs on the calling thread; the main queue on the
    /// main thread; nullptr on a thread that runs no queue.
    static Ptr current();
    static bool isMainThread();

    const std::string& label() const { return label_; }
    /// Whether the calling thread is running work of this queue.
    bool isCurrent() const;

    virtual void async(Work work) = 0;
    void async(const DispatchWorkItem::Ptr& item);
    /// Runs `work` at once on the calling thread, as this queue's work, when
    /// the queue has nothing queued or running, and answers true; answers false
    /// and runs nothing otherwise. Work queued meanwhile waits for it. Only
    /// serial queues run work this way; the others always answer false.
    virtual bool runIfIdle(const Work& work);
    /// Runs `work` on the queue and waits for it. Throws std::logic_error when
    /// called from the queue itself (that would never finish).
    void sync(Work work);
    /// Runs `work` on the queue once `delay` has passed on the process clock.
    void asyncAfter(DispatchClock::Duration delay, Work work);
    void asyncAfter(DispatchClock::Duration delay, const DispatchWorkItem::Ptr& item);

protected:
    explicit DispatchQueue(std::string label) : label_(std::move(label)) {}
    /// Runs one item with this queue marked as current on the calling thread.
    void runMarked(const Work& work);

private:
    std::string label_;
};

/// Drives the main queue in processes without an event loop of their own.
class RunLoop {
public:
    /// Runs main-queue work on the calling (main) thread until stop() is called.
    static void run();
    /// Makes run() return once the item running now is done.
    static void stop();
    /// Runs main-queue work until `done` answers true or `timeout` of real time passes.
    /// Answers whether `done` became true.
    static bool runUntil(const std::function<bool()>& done,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));
    /// Runs the main-queue work that is pending now (and what it enqueues), then returns.
    static void drain();
    /// Runs only the main-queue work that was pending when it was called (work
    /// those items enqueue waits for the next call), so that an event loop that
    /// drains through it keeps serving its own events. A call from inside one of
    /// those items (a nested event loop) runs the items queued after it, and the
    /// outer call does not run them again. Answers whether work is pending on return.
    static bool drainPending();
    /// Called after each addition to the main queue; an event loop installs a
    /// handler that wakes it so that it drains the queue on its thread.
    static void setWakeUpHandler(std::function<void()> handler);
};

/// A one-shot or repeating timer that runs its handler on a queue. The first
/// fire comes one interval after scheduling; a repeating timer is then
/// rescheduled one interval after each deadline. Dropping the last reference cancels it.
class DispatchTimer {
public:
    using Ptr = std::shared_ptr<DispatchTimer>;
    static Ptr scheduled(DispatchClock::Duration interval, bool repeats, DispatchQueue::Ptr queue,
                         std::function<void()> handler);
    ~DispatchTimer();
    DispatchTimer(const DispatchTimer&) = delete;
    DispatchTimer& operator=(const DispatchTimer&) = delete;

    void cancel();
    bool isValid() const;

    struct State;
    explicit DispatchTimer(std::shared_ptr<State> state) : state_(std::move(state)) {}

private:
    std::shared_ptr<State> state_;
};

}  // namespace zelk::platform
