#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QTimer>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/qt/MainQueuePump.h"
#include "tests/support/QtTestEnvironment.h"

namespace zelk::platform {
namespace {

using namespace std::chrono_literals;

const auto* const environment = ::testing::AddGlobalTestEnvironment(new testsupport::QtTestEnvironment);

TEST(DrainPending, RunsOnlyWhatWasPendingAndSaysWhatIsLeft) {
    std::vector<int> ran;
    DispatchQueue::main()->async([&] {
        ran.push_back(1);
        DispatchQueue::main()->async([&] { ran.push_back(3); });
    });
    DispatchQueue::main()->async([&] { ran.push_back(2); });

    EXPECT_TRUE(RunLoop::drainPending());
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
    EXPECT_FALSE(RunLoop::drainPending());
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
    EXPECT_FALSE(RunLoop::drainPending());
}

TEST(MainQueuePump, RunsPostsFromSeveralThreadsOnTheMainThreadInEachThreadsOrder) {
    MainQueuePump pump;
    constexpr int threads = 4;
    constexpr int perThread = 500;
    std::vector<std::vector<int>> seen(threads);
    int count = 0;
    bool offMainThread = false;

    std::vector<std::thread> posters;
    for (int t = 0; t < threads; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) {
                DispatchQueue::main()->async([&, t, i] {
                    offMainThread = offMainThread || !DispatchQueue::isMainThread();
                    seen[t].push_back(i);
                    ++count;
                });
            }
        });
    }
    for (auto& poster : posters) poster.join();

    ASSERT_TRUE(testsupport::runQtEventsUntil([&] { return count == threads * perThread; }));
    EXPECT_FALSE(offMainThread);
    for (const auto& sequence : seen) {
        ASSERT_EQ(sequence.size(), static_cast<std::size_t>(perThread));
        for (int i = 0; i < perThread; ++i) ASSERT_EQ(sequence[i], i);
    }
}

TEST(DrainPending, ADrainInsideAnItemRunsTheItemsAfterItAndTheOuterOneSkipsThem) {
    std::vector<int> ran;
    DispatchQueue::main()->async([&] {
        ran.push_back(1);
        DispatchQueue::main()->async([&] {
            ran.push_back(3);
            DispatchQueue::main()->async([&] { ran.push_back(4); });
        });
        // What the pump does inside a modal dialog that this item opened.
        EXPECT_TRUE(RunLoop::drainPending());
        ran.push_back(-1);
    });
    DispatchQueue::main()->async([&] { ran.push_back(2); });

    // The outer call ran nothing twice, and not the item queued after the inner call.
    EXPECT_TRUE(RunLoop::drainPending());
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, -1}));
    EXPECT_FALSE(RunLoop::drainPending());
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, -1, 4}));
}

// A modal dialog opened by an item: the items queued after it (before the
// dialog, from inside it, from another thread) run inside its loop, in order,
// one at a time; one of them closes it; the item resumes after them. A second
// dialog opened inside the first nests the same way.
TEST(MainQueuePump, ItemsQueuedAfterAnItemRunWhileItWaitsInAModalDialog) {
    MainQueuePump pump;
    std::vector<std::string> events;
    bool finished = false;
    // A dialog that no item closes gives up, so that the fault fails the test instead of holding it.
    const auto bound = [&](QDialog& dialog) {
        QTimer::singleShot(10s, &dialog, [&] {
            events.push_back("given up");
            dialog.reject();
        });
    };
    // Records an event as a main-queue item of its own.
    const auto item = [&](std::string name, std::function<void()> then = {}) {
        return [&, name = std::move(name), then = std::move(then)] {
            events.push_back(name);
            if (then) then();
        };
    };

    QDialog* outer = nullptr;
    bool innerOpen = false;
    DispatchQueue::main()->async([&] {
        QDialog dialog;
        outer = &dialog;
        bound(dialog);
        DispatchQueue::main()->async(item("posted from the item"));
        QTimer::singleShot(0, &dialog, [&] {
            std::thread([&] {
                DispatchQueue::main()->async(item("posted from a thread", [&] {
                    // An item that waits in a dialog of its own, closed by the next item.
                    QDialog inner;
                    bound(inner);
                    DispatchQueue::main()->async(item("closes the inner dialog", [&] { inner.reject(); }));
                    events.push_back("inner dialog opens");
                    innerOpen = true;
                    inner.exec();
                    innerOpen = false;
                    events.push_back("inner dialog closed");
                    DispatchQueue::main()->async(item("closes the outer dialog", [&] {
                        if (outer) outer->reject();
                    }));
                }));
            }).join();
        });
        events.push_back("dialog opens");
        dialog.exec();
        events.push_back("dialog closed");
        outer = nullptr;
    });
    DispatchQueue::main()->async(item("queued before the dialog"));
    DispatchQueue::main()->async([&] { finished = true; });

    ASSERT_TRUE(testsupport::runQtEventsUntil([&] { return finished && !outer && !innerOpen; }, 30s));
    EXPECT_EQ(events, (std::vector<std::string>{"dialog opens", "queued before the dialog", "posted from the item",
                                                "posted from a thread", "inner dialog opens", "closes the inner dialog",
                                                "inner dialog closed", "closes the outer dialog", "dialog closed"}));
}

TEST(MainQueuePump, RepostingItemDoesNotStopAZeroTimer) {
    MainQueuePump pump;
    int itemRuns = 0;
    bool stop = false;
    std::function<void()> repost = [&] {
        ++itemRuns;
        if (!stop) DispatchQueue::main()->async(repost);
    };
    DispatchQueue::main()->async(repost);

    int timerRuns = 0;
    QTimer timer;
    timer.setInterval(0);
    QObject::connect(&timer, &QTimer::timeout, [&] { ++timerRuns; });
    timer.start();

    const bool bothRan = testsupport::runQtEventsUntil([&] { return timerRuns >= 3 && itemRuns >= 3; });
    stop = true;
    timer.stop();
    EXPECT_TRUE(bothRan) << "timer " << timerRuns << ", item " << itemRuns;
    ASSERT_TRUE(testsupport::runQtEventsUntil([&] { return !RunLoop::drainPending(); }));
}

TEST(MainQueuePump, WorkPostedBeforeThePumpRunsAndNoneAfterItIsGone) {
    bool early = false;
    DispatchQueue::main()->async([&] { early = true; });
    {
        MainQueuePump pump;
        EXPECT_TRUE(testsupport::runQtEventsUntil([&] { return early; }));
    }
    bool late = false;
    DispatchQueue::main()->async([&] { late = true; });
    QCoreApplication::processEvents();
    EXPECT_FALSE(late);
    RunLoop::drain();
    EXPECT_TRUE(late);
}

}  // namespace
}  // namespace zelk::platform
