/*
 * Exercises dispatch queues, the run loop, work items, and delayed work and timers under a virtual
 * or the real clock. Tests queue lambdas that write to locals captured by reference, then wait
 * before checking them: flush() for a serial queue, RunLoop::runUntil, a future or a polling loop
 * for work elsewhere. That wait orders the writes before the reads, so a check moved ahead of it
 * would race with the queue's thread. The main-queue tests rely on gtest running them on the main
 * thread, because they drive its run loop themselves.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/DispatchQueue.h"

using namespace zelk::platform;
using namespace std::chrono_literals;

namespace {

// Waits (bounded) until every item queued on `queue` before this call has run.
void flush(const DispatchQueue::Ptr& queue) {
    // On a serial queue the empty item starts only after the earlier ones have returned, and
    // sync() returns after it. A concurrent queue would give no such guarantee, so pass serial
    // queues only, and never from an item of the same queue, where sync() throws.
    queue->sync([] {});
}

// Linux keeps one entry per thread of the process under /proc/self/task. The count includes
// threads left by earlier tests, so callers compare two counts instead of expecting a fixed
// number.
std::size_t threadCount() {
    const std::filesystem::directory_iterator tasks("/proc/self/task");
    return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}

}  // namespace

TEST(DispatchQueue, SerialQueueStartsItsThreadWithItsFirstWork) {
    // ThreadSanitizer's runtime starts a thread of its own with the process's
    // first one: that happens here, before the count.
    std::thread([] {}).join();
    const std::size_t before = threadCount();
    std::vector<DispatchQueue::Ptr> queues;
    for (int i = 0; i < 20; ++i) queues.push_back(DispatchQueue::serial("test.idle." + std::to_string(i)));
    // Creating the queues must not add a thread; the first work does.
    EXPECT_EQ(threadCount(), before);

    std::thread::id ranOn;
    queues.front()->sync([&] { ranOn = std::this_thread::get_id(); });
    EXPECT_NE(ranOn, std::this_thread::get_id());
    // Only the front queue was given work, so one thread is added and the other nineteen queues
    // still have none.
    EXPECT_EQ(threadCount(), before + 1);
    // Idle queues and the one with a thread end alike.
    queues.clear();
}

TEST(DispatchQueue, SerialQueueRunsInOrderOneAtATime) {
    auto queue = DispatchQueue::serial("test.serial");
    std::vector<int> order;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    for (int i = 0; i < 200; ++i) {
        queue->async([&, i] {
            // fetch_add returns the value before the addition: 0 when no other item is running, 1
            // or more when one is still between its add and its subtract.
            if (running.fetch_add(1) != 0) overlapped = true;
            // The vector has no lock: it depends on the very property under test, one item at a
            // time.
            order.push_back(i);
            running.fetch_sub(1);
        });
    }
    flush(queue);
    // Stops the test here on a short vector, since the loop below indexes all 200 elements.
    ASSERT_EQ(order.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
    EXPECT_FALSE(overlapped);
}

TEST(DispatchQueue, CurrentLabelNamesTheRunningQueue) {
    auto queue = DispatchQueue::serial("com.example.labelled");
    std::string seen;
    queue->sync([&] { seen = DispatchQueue::currentLabel(); });
    EXPECT_EQ(seen, "com.example.labelled");
    EXPECT_EQ(DispatchQueue::currentLabel(), DispatchQueue::mainLabel);  // gtest runs on the main thread

    std::string onGlobal, onPlainThread;
    DispatchQueue::global()->sync([&] { onGlobal = DispatchQueue::currentLabel(); });
    std::thread([&] { onPlainThread = DispatchQueue::currentLabel(); }).join();
    EXPECT_EQ(onGlobal, DispatchQueue::globalLabel);
    EXPECT_EQ(onPlainThread, "");
}

TEST(DispatchQueue, SyncFromItsOwnQueueIsRefused) {
    auto queue = DispatchQueue::serial("test.reentrant");
    bool threw = false;
    // The inner sync() would wait for an item that can't start until this one returns. The queue
    // throws instead of deadlocking, and the item catches it here because sync() would otherwise
    // carry it out to the test.
    queue->sync([&] {
        try {
            queue->sync([] {});
        } catch (const std::logic_error&) {
            threw = true;
        }
    });
    EXPECT_TRUE(threw);
}

TEST(DispatchQueue, SyncPassesExceptionsToTheCaller) {
    auto queue = DispatchQueue::serial("test.throws");
    EXPECT_THROW(queue->sync([] { throw std::runtime_error("boom"); }), std::runtime_error);
    flush(queue);  // the queue still works
}

TEST(DispatchQueue, CancelledWorkItemDoesNotRun) {
    auto queue = DispatchQueue::serial("test.cancel");
    std::atomic<int> ran{0};
    auto gate = std::make_shared<std::promise<void>>();
    auto opened = gate->get_future().share();
    // Holds the queue at its first item, so neither of the next two can start before cancel() has
    // been called.
    queue->async([opened] { opened.wait(); });
    auto kept = DispatchWorkItem::make([&] { ran += 1; });
    auto dropped = DispatchWorkItem::make([&] { ran += 10; });
    queue->async(kept);
    queue->async(dropped);
    dropped->cancel();
    gate->set_value();
    flush(queue);
    // The increments differ so that the sum tells which items ran: 1 for kept alone, 10 for
    // dropped alone, 11 for both.
    EXPECT_EQ(ran, 1);
    EXPECT_TRUE(dropped->isCancelled());
}

TEST(DispatchQueue, MainQueueRunsOnlyWhenDrainedOnTheMainThread) {
    std::thread::id ranOn;
    std::string label;
    std::atomic<bool> done{false};
    DispatchQueue::global()->async([&] {
        DispatchQueue::main()->async([&] {
            ranOn = std::this_thread::get_id();
            label = DispatchQueue::currentLabel();
            done = true;
        });
    });
    // The inner item is queued from a pool thread but runs in this call, on this thread, so ranOn
    // and label need no lock.
    ASSERT_TRUE(RunLoop::runUntil([&] { return done.load(); }, 10s));
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_EQ(label, DispatchQueue::mainLabel);
}

TEST(DispatchQueue, RunLoopStopsWhenAskedFromItsOwnWork) {
    int count = 0;
    DispatchQueue::main()->async([&] { ++count; });
    DispatchQueue::main()->async([&] {
        ++count;
        RunLoop::stop();
    });
    // Both items are queued before the loop starts, so a count of 2 shows that it served them in
    // turn and then returned on the request made by the second.
    RunLoop::run();
    EXPECT_EQ(count, 2);
}

TEST(DispatchQueue, RunLoopStopsWhenAskedFromAnotherThreadWhileIdle) {
    // Asked only once run() is running, and then with nothing left to do.
    DispatchQueue::main()->async([] { DispatchQueue::global()->async([] { RunLoop::stop(); }); });
    // Returning is the whole check: a stop request that failed to wake the waiting loop would
    // leave the test hanging here.
    RunLoop::run();
    SUCCEED();
}

TEST(DispatchQueue, RunIfIdleRunsOnTheCallerOnlyWhenTheSerialQueueIsIdle) {
    auto queue = DispatchQueue::serial("test.inline");
    std::thread::id ranOn;
    std::string label;
    bool nestedSyncRefused = false;
    // The work runs before runIfIdle returns, on the calling thread, yet counts as the queue's
    // own: the label is the queue's and a nested sync() is refused as it would be on the queue's
    // thread.
    EXPECT_TRUE(queue->runIfIdle([&] {
        ranOn = std::this_thread::get_id();
        label = DispatchQueue::currentLabel();
        try {
            queue->sync([] {});
        } catch (const std::logic_error&) {
            nestedSyncRefused = true;
        }
    }));
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_EQ(label, "test.inline");
    EXPECT_TRUE(nestedSyncRefused);

    // Queued or running work: nothing runs here.
    auto gate = std::make_shared<std::promise<void>>();
    // Whether this item has started or is still waiting its turn, the queue isn't idle until the
    // gate opens.
    queue->async([opened = gate->get_future().share()] { opened.wait(); });
    bool ran = false;
    EXPECT_FALSE(queue->runIfIdle([&] { ran = true; }));
    gate->set_value();
    flush(queue);
    EXPECT_FALSE(ran);

    // What is queued while work runs here waits for it. (The queue's thread
    // may still be finishing the flush: retry, bounded.)
    std::atomic<bool> inlineRunning{false}, overlapped{false};
    const Work watched = [&] {
        inlineRunning = true;
        // Must only be queued for now. If the queue's thread started it during the sleep below, it
        // would read inlineRunning as true and set overlapped.
        queue->async([&] { overlapped = inlineRunning.load(); });
        std::this_thread::sleep_for(20ms);  // time for a wrongly started item to show
        inlineRunning = false;
    };
    bool ranHere = false;
    // A refused attempt doesn't run the work, so watched runs at most once however many tries are
    // needed.
    for (int i = 0; i < 1000 && !ranHere; ++i) {
        ranHere = queue->runIfIdle(watched);
        if (!ranHere) std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(ranHere);
    flush(queue);
    EXPECT_FALSE(overlapped);

    // The work may drop the last other reference to its queue.
    auto dropped = DispatchQueue::serial("test.inline.dropped");
    // The call goes through a raw pointer because the work resets the only shared pointer the test
    // holds; runIfIdle has to keep the queue alive until it is done with it.
    DispatchQueue* const raw = dropped.get();
    EXPECT_TRUE(raw->runIfIdle([&] { dropped.reset(); }));

    EXPECT_FALSE(DispatchQueue::main()->runIfIdle([] {}));
    EXPECT_FALSE(DispatchQueue::global()->runIfIdle([] {}));
}

TEST(DispatchQueue, GlobalQueueRunsConcurrently) {
    // Items that each wait until all have started can only finish side by side: the
    // pool grows to four threads (the least it has).
    constexpr int kItems = 4;
    // With three threads the latch would stop at 1 and no item would finish, so reaching kItems
    // proves that four ran at once.
    std::latch started(kItems);
    std::atomic<int> done{0};
    for (int i = 0; i < kItems; ++i) {
        DispatchQueue::global()->async([&] {
            started.arrive_and_wait();
            ++done;
        });
    }
    ASSERT_TRUE(RunLoop::runUntil([&] { return done.load() == kItems; }, 10s));
    // Idle threads take what comes later.
    std::promise<void> ran;
    DispatchQueue::global()->async([&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
}

TEST(DispatchQueue, LabelledConcurrentQueueRunsSideBySideAsItsOwnWork) {
    auto queue = DispatchQueue::concurrent("test.concurrent");
    // Watches the queue's lifetime without prolonging it.
    std::weak_ptr<DispatchQueue> weak = queue;
    std::promise<void> a, b;
    auto fa = a.get_future(), fb = b.get_future();
    std::atomic<int> finished{0};
    std::atomic<int> labelled{0};
    // Each item announces itself, then waits for the other. Run one after the other, the first
    // would time out uncounted and the second would find its future ready, leaving finished at 1
    // instead of 2.
    auto item = [&](std::promise<void>& mine, std::future<void>& other) {
        if (DispatchQueue::currentLabel() == "test.concurrent" && DispatchQueue::current() == weak.lock()) ++labelled;
        mine.set_value();
        if (other.wait_for(10s) == std::future_status::ready) ++finished;
    };
    queue->async([&] { item(a, fb); });
    queue->async([&] { item(b, fa); });
    queue.reset();  // queued items keep it alive until they have run
    for (int i = 0; i < 1000 && finished < 2; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(finished, 2);
    EXPECT_EQ(labelled, 2);
    // An item counts itself before it returns, so the references that keep the queue alive may be
    // dropped slightly after finished reaches 2.
    for (int i = 0; i < 1000 && !weak.expired(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(weak.expired());
}

TEST(VirtualClock, AsyncAfterRunsOnlyWhenTimeReachesTheDeadline) {
    ScopedVirtualClock clock;
    auto queue = DispatchQueue::serial("test.after");
    std::vector<std::string> fired;
    std::mutex m;
    auto record = [&](std::string what) {
        return [&, what] {
            std::lock_guard l(m);
            fired.push_back(what);
        };
    };
    // Queued out of deadline order, with two equal deadlines, to show that work runs by deadline
    // and that ties keep the order in which they were queued.
    queue->asyncAfter(30s, record("30"));
    queue->asyncAfter(10s, record("10"));
    queue->asyncAfter(10s, record("10b"));
    auto cancelled = DispatchWorkItem::make(record("cancelled"));
    queue->asyncAfter(5s, cancelled);
    cancelled->cancel();

    // At 9 s the cancelled item's deadline of 5 s has passed and the 10 s ones are still a second
    // away, so nothing may have fired.
    clock->advance(9s);
    flush(queue);
    EXPECT_TRUE(fired.empty());
    clock->advance(1s);
    flush(queue);
    EXPECT_EQ(fired, (std::vector<std::string>{"10", "10b"}));
    clock->advance(20s);
    flush(queue);
    EXPECT_EQ(fired, (std::vector<std::string>{"10", "10b", "30"}));
    // The cancelled item must not linger in the clock either.
    EXPECT_EQ(clock->pendingCount(), 0u);
}

TEST(VirtualClock, RepeatingAndOneShotTimers) {
    ScopedVirtualClock clock;
    auto queue = DispatchQueue::serial("test.timer");
    std::atomic<int> repeating{0}, oneShot{0};
    auto every180 = DispatchTimer::scheduled(180s, true, queue, [&] { ++repeating; });
    auto once = DispatchTimer::scheduled(30s, false, queue, [&] { ++oneShot; });

    // One big step must fire every period it covers: 3600 / 180 = 20 runs, not one. The one-shot
    // timer fires once at 30 s and is then no longer valid.
    clock->advance(3600s);
    flush(queue);
    EXPECT_EQ(repeating, 20);
    EXPECT_EQ(oneShot, 1);
    EXPECT_TRUE(every180->isValid());
    EXPECT_FALSE(once->isValid());

    every180->cancel();
    // Another hour would bring the count to 40 if the cancelled timer were still scheduled.
    clock->advance(3600s);
    flush(queue);
    EXPECT_EQ(repeating, 20);
    EXPECT_FALSE(every180->isValid());
}

TEST(VirtualClock, DroppingATimerCancelsIt) {
    ScopedVirtualClock clock;
    auto queue = DispatchQueue::serial("test.drop");
    std::atomic<int> fired{0};
    // The returned handle owns the timer. Resetting it at once destroys it before its first second
    // is over, so the ten periods that follow fire nothing.
    DispatchTimer::scheduled(1s, true, queue, [&] { ++fired; }).reset();
    clock->advance(10s);
    flush(queue);
    EXPECT_EQ(fired, 0);
}

TEST(VirtualClock, DatesFollowVirtualTime) {
    ScopedVirtualClock clock;
    const auto before = clock->date();
    clock->advance(3600s);
    // Only the difference is checked, so the test doesn't depend on the date at which the virtual
    // clock starts.
    EXPECT_EQ(clock->date() - before, std::chrono::system_clock::duration(3600s));
}

TEST(SystemClock, AsyncAfterFiresInRealTime) {
    auto queue = DispatchQueue::serial("test.real");
    std::promise<void> fired;
    auto future = fired.get_future();
    queue->asyncAfter(20ms, [&] { fired.set_value(); });
    // The wait is far longer than the 20 ms delay so that a busy machine doesn't fail the test; it
    // ends as soon as the item runs.
    EXPECT_EQ(future.wait_for(10s), std::future_status::ready);
}
