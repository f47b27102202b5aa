#include "platform/dispatch/DispatchQueue.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace zelk::platform {

namespace {

thread_local const DispatchQueue* tCurrentQueue = nullptr;

// Taken during the library's static initialisation, which runs on the main thread.
const std::thread::id gMainThreadId = std::this_thread::get_id();

struct WorkList {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<Work> items;
    bool stopping = false;
    bool running = false;  // an item runs (serial queues only)
};

class SerialQueue final : public DispatchQueue {
public:
    // The thread starts with the first work sent: many queues made at start-up get none for a long while.
    explicit SerialQueue(std::string label) : DispatchQueue(std::move(label)), list_(std::make_shared<WorkList>()) {}

    ~SerialQueue() noexcept override {
        {
            std::lock_guard lock(list_->mutex);
            list_->stopping = true;
        }
        list_->cv.notify_all();
        std::thread thread;
        {
            std::lock_guard start(threadMutex_);
            thread = std::move(thread_);
        }
        if (!thread.joinable()) return;
        // The last reference may go away inside the queue's own work.
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();
        } else {
            thread.join();
        }
    }

    void async(Work work) override {
        {
            std::lock_guard start(threadMutex_);
            if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
        }
        {
            std::lock_guard lock(list_->mutex);
            list_->items.push_back(std::move(work));
        }
        list_->cv.notify_one();
    }

    bool runIfIdle(const Work& work) override {
        // The queue stays alive until the work is done, also if the work drops the last other reference.
        const auto self = shared_from_this();
        {
            std::lock_guard lock(list_->mutex);
            if (list_->running || list_->stopping || !list_->items.empty()) return false;
            list_->running = true;
        }
        struct Finish {
            WorkList& list;
            ~Finish() {
                bool more;
                {
                    std::lock_guard lock(list.mutex);
                    list.running = false;
                    more = list.stopping || !list.items.empty();
                }
                if (more) list.cv.notify_one();
            }
        } finish{*list_};
        runMarked(work);
        return true;
    }

private:
    void loop() {
        // Keep the list alive even if the queue object is destroyed from its own thread.
        auto list = list_;
        std::unique_lock lock(list->mutex);
        for (;;) {
            list->cv.wait(lock, [&] { return !list->running && (list->stopping || !list->items.empty()); });
            if (list->items.empty()) return;  // stopping and drained
            Work work = std::move(list->items.front());
            list->items.pop_front();
            const bool stopping = list->stopping;
            list->running = true;
            lock.unlock();
            if (stopping) {
                // The queue object may be gone; run without marking it current.
                work();
            } else {
                runMarked(work);
            }
            work = nullptr;
            lock.lock();
            list->running = false;
        }
    }

    std::shared_ptr<WorkList> list_;
    std::mutex threadMutex_;  // guards starting the thread
    std::thread thread_;
};

class MainQueue final : public DispatchQueue {
public:
    MainQueue() : DispatchQueue(mainLabel) {}

    void async(Work work) override {
        std::function<void()> wake;
        {
            std::lock_guard lock(list.mutex);
            list.items.push_back(std::move(work));
            ++queued;
            wake = wakeUp;
        }
        list.cv.notify_all();
        if (wake) wake();
    }

    /// Runs one item if there is one; waits up to `wait` for one to arrive.
    bool runOne(std::chrono::steady_clock::duration wait) {
        Work work;
        {
            std::unique_lock lock(list.mutex);
            if (list.items.empty() && wait.count() > 0) {
                list.cv.wait_for(lock, wait, [&] { return !list.items.empty() || list.stopping; });
            }
            if (list.items.empty()) return false;
            work = take();
        }
        runMarked(work);
        return true;
    }

    /// Runs the next item if it is among the first `limit` ever queued.
    bool runOneQueuedBefore(std::uint64_t limit) {
        Work work;
        {
            std::lock_guard lock(list.mutex);
            if (list.items.empty() || taken >= limit) return false;
            work = take();
        }
        runMarked(work);
        return true;
    }

    /// Runs items as they come until `stop` is set (under the list's lock);
    /// then clears it.
    void runUntilStopped(std::atomic<bool>& stop) {
        for (;;) {
            Work work;
            {
                std::unique_lock lock(list.mutex);
                list.cv.wait(lock, [&] { return stop.load() || !list.items.empty(); });
                if (stop) {
                    stop = false;
                    return;
                }
                work = take();
            }
            runMarked(work);
        }
    }

    WorkList list;
    std::function<void()> wakeUp;
    // Counts of items ever queued and ever taken, under the list's lock: an item's
    // place in line, also when a nested drain has taken items meanwhile.
    std::uint64_t queued = 0;
    std::uint64_t taken = 0;

private:
    /// Under the list's lock.
    Work take() {
        Work work = std::move(list.items.front());
        list.items.pop_front();
        ++taken;
        return work;
    }
};

class GlobalQueue final : public DispatchQueue {
public:
    GlobalQueue() : DispatchQueue(globalLabel), limit_(std::max(4u, std::thread::hardware_concurrency())) {}

    void async(Work work) override {
        bool grow = false;
        {
            std::lock_guard lock(list_.mutex);
            list_.items.push_back(std::move(work));
            // A thread is added only when no waiting one is left to take the item.
            grow = waiting_ < list_.items.size() && threads_ < limit_;
            if (grow) ++threads_;
        }
        if (grow) {
            try {
                std::thread([this] { loop(); }).detach();  // the pool lives as long as the process
                return;
            } catch (const std::system_error&) {
                std::lock_guard lock(list_.mutex);
                --threads_;  // the threads there are take the item
            }
        }
        list_.cv.notify_one();
    }

private:
    void loop() {
        std::unique_lock lock(list_.mutex);
        for (;;) {
            ++waiting_;
            list_.cv.wait(lock, [&] { return !list_.items.empty(); });
            --waiting_;
            Work work = std::move(list_.items.front());
            list_.items.pop_front();
            lock.unlock();
            runMarked(work);
            work = nullptr;
            lock.lock();
        }
    }

    WorkList list_;
    const unsigned limit_;
    // Under the list's lock.
    unsigned threads_ = 0;
    std::size_t waiting_ = 0;
};

class ConcurrentQueue final : public DispatchQueue {
public:
    explicit ConcurrentQueue(std::string label) : DispatchQueue(std::move(label)) {}

    void async(Work work) override {
        // The queue stays alive until its queued items have run.
        DispatchQueue::global()->async([self = std::static_pointer_cast<ConcurrentQueue>(shared_from_this()),
                                        work = std::move(work)] { self->runMarked(work); });
    }
};

MainQueue& mainQueue() { return static_cast<MainQueue&>(*DispatchQueue::main()); }

std::atomic<bool> gRunLoopStop{false};  // set under the main queue's lock

}  // namespace

void DispatchWorkItem::perform() {
    if (!isCancelled() && work_) work_();
}

DispatchQueue::Ptr DispatchQueue::serial(std::string label) { return std::make_shared<SerialQueue>(std::move(label)); }

DispatchQueue::Ptr DispatchQueue::concurrent(std::string label) {
    return std::make_shared<ConcurrentQueue>(std::move(label));
}

const DispatchQueue::Ptr& DispatchQueue::main() {
    // Never destroyed: work may still be posted while the process exits.
    static const auto* queue = new Ptr(std::make_shared<MainQueue>());
    return *queue;
}

const DispatchQueue::Ptr& DispatchQueue::global() {
    static const auto* queue = new Ptr(std::make_shared<GlobalQueue>());
    return *queue;
}

std::string DispatchQueue::currentLabel() {
    if (tCurrentQueue) return tCurrentQueue->label();
    if (isMainThread()) return mainLabel;
    return {};
}

DispatchQueue::Ptr DispatchQueue::current() {
    if (tCurrentQueue) return std::const_pointer_cast<DispatchQueue>(tCurrentQueue->weak_from_this().lock());
    if (isMainThread()) return main();
    return nullptr;
}

bool DispatchQueue::isMainThread() { return std::this_thread::get_id() == gMainThreadId; }

bool DispatchQueue::isCurrent() const {
    if (tCurrentQueue) return tCurrentQueue == this;
    return this == main().get() && isMainThread();
}

void DispatchQueue::runMarked(const Work& work) {
    // The work may drop the last other reference to this queue; while it runs
    // the queue is current, so it must outlive the work. Released after the mark.
    const auto keepAlive = weak_from_this().lock();
    const DispatchQueue* previous = tCurrentQueue;
    tCurrentQueue = this;
    struct Restore {
        const DispatchQueue* previous;
        ~Restore() { tCurrentQueue = previous; }
    } restore{previous};
    work();
}

bool DispatchQueue::runIfIdle(const Work&) { return false; }

void DispatchQueue::async(const DispatchWorkItem::Ptr& item) {
    async([item] { item->perform(); });
}

void DispatchQueue::sync(Work work) {
    if (isCurrent()) {
        throw std::logic_error("DispatchQueue::sync called from its own queue \"" + label_ + "\"");
    }
    std::promise<void> done;
    auto finished = done.get_future();
    async([&] {
        try {
            work();
            done.set_value();
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    });
    finished.get();
}

void DispatchQueue::asyncAfter(DispatchClock::Duration delay, Work work) {
    auto clock = DispatchClock::current();
    clock->schedule(clock->now() + delay,
                    [queue = shared_from_this(), work = std::move(work)]() mutable { queue->async(std::move(work)); });
}

void DispatchQueue::asyncAfter(DispatchClock::Duration delay, const DispatchWorkItem::Ptr& item) {
    asyncAfter(delay, [item] { item->perform(); });
}

// ---- RunLoop ----

void RunLoop::run() {
    gRunLoopStop = false;
    mainQueue().runUntilStopped(gRunLoopStop);
}

void RunLoop::stop() {
    {
        // Under the lock, so that run() cannot miss it between its check and its wait.
        std::lock_guard lock(mainQueue().list.mutex);
        gRunLoopStop = true;
    }
    mainQueue().list.cv.notify_all();
}

bool RunLoop::runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        while (mainQueue().runOne(std::chrono::steady_clock::duration::zero())) {
            if (done()) return true;
        }
        if (done()) return true;
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) return false;
        mainQueue().runOne(std::min<std::chrono::steady_clock::duration>(end - now, std::chrono::milliseconds(20)));
        if (done()) return true;
    }
}

void RunLoop::drain() {
    while (mainQueue().runOne(std::chrono::steady_clock::duration::zero())) {
    }
}

bool RunLoop::drainPending() {
    std::uint64_t limit;
    {
        std::lock_guard lock(mainQueue().list.mutex);
        limit = mainQueue().queued;
    }
    // Items a nested drain (under a modal dialog opened by one of these) has run are not run again,
    // and what was queued after the call waits, however many items the nested drain took.
    while (mainQueue().runOneQueuedBefore(limit)) {
    }
    std::lock_guard lock(mainQueue().list.mutex);
    return !mainQueue().list.items.empty();
}

void RunLoop::setWakeUpHandler(std::function<void()> handler) {
    std::lock_guard lock(mainQueue().list.mutex);
    mainQueue().wakeUp = std::move(handler);
}

// ---- DispatchTimer ----

struct DispatchTimer::State : std::enable_shared_from_this<DispatchTimer::State> {
    DispatchClock::Duration interval{};
    bool repeats = false;
    DispatchQueue::Ptr queue;
    std::function<void()> handler;
    std::atomic<bool> cancelled{false};
    std::atomic<bool> fired{false};

    void arm(DispatchClock::TimePoint deadline) {
        auto clock = DispatchClock::current();
        clock->schedule(deadline, [self = shared_from_this(), deadline] { self->fire(deadline); });
    }

    void fire(DispatchClock::TimePoint deadline) {
        if (cancelled) return;
        if (repeats) arm(deadline + interval);
        queue->async([self = shared_from_this()] {
            // A timer cancelled after this fire was queued stays silent.
            if (self->cancelled) return;
            self->fired = true;
            self->handler();
        });
    }
};

DispatchTimer::Ptr DispatchTimer::scheduled(DispatchClock::Duration interval, bool repeats, DispatchQueue::Ptr queue,
                                            std::function<void()> handler) {
    if (repeats && interval <= DispatchClock::Duration::zero()) {
        throw std::invalid_argument("a repeating timer needs a positive interval");
    }
    auto state = std::make_shared<State>();
    state->interval = interval;
    state->repeats = repeats;
    state->queue = std::move(queue);
    state->handler = std::move(handler);
    state->arm(DispatchClock::current()->now() + interval);
    return std::make_shared<DispatchTimer>(state);
}

DispatchTimer::~DispatchTimer() { cancel(); }

void DispatchTimer::cancel() { state_->cancelled = true; }

bool DispatchTimer::isValid() const { return !state_->cancelled && (state_->repeats || !state_->fired); }

}  // namespace zelk::platform
