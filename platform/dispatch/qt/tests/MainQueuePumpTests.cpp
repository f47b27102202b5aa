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

// Runs Qt's loop until `done` or a bound of real time; answers `done()`.
bool runQtUntil(const std::function<bool()>& done, std::chrono::milliseconds bound = 10s) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!done() && std::chrono::steady_clock::now() < end) {
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    }
    return done();
}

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

    ASSERT_TRUE(runQtUntil([&] { return count == threads * perThread; }));
    EXPECT_FALSE(offMainThread);
    for (const auto& sequence : seen) {
        ASSERT_EQ(sequence.size(), static_cast<std::size_t>(perThread));
        for (int i = 0; i < perThread; ++i) ASSERT_EQ(sequence[i], i);
    }
}

TEST(MainQueuePump, ModalDialogOpenedByAnItemHoldsLaterItems) {
    MainQueuePump pump;
    std::vector<std::string> events;
    bool finished = false;

    DispatchQueue::main()->async([&] {
        QDialog dialog;
        // Posted while the dialog's loop runs; must wait for this item.
        DispatchQueue::main()->async([&] { events.push_back("posted from the item"); });
        QTimer::singleShot(0, &dialog, [&] {
            std::thread([&] {
                DispatchQueue::main()->async([&] { events.push_back("posted from a thread"); });
            }).join();
        });
        // Close only once Qt has served several rounds of events inside the dialog's loop.
        int rounds = 0;
        QTimer ticker;
        QObject::connect(&ticker, &QTimer::timeout, &dialog, [&] {
            if (++rounds == 5) dialog.reject();
        });
        ticker.start(1);
        events.push_back("dialog opens");
        dialog.exec();
        events.push_back("dialog closed");
    });
    DispatchQueue::main()->async([&] { events.push_back("queued before the dialog"); });
    DispatchQueue::main()->async([&] { finished = true; });

    ASSERT_TRUE(runQtUntil([&] { return finished && events.size() == 5; }));
    EXPECT_EQ(events, (std::vector<std::string>{"dialog opens", "dialog closed", "queued before the dialog",
                                                "posted from the item", "posted from a thread"}));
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

    const bool bothRan = runQtUntil([&] { return timerRuns >= 3 && itemRuns >= 3; });
    stop = true;
    timer.stop();
    EXPECT_TRUE(bothRan) << "timer " << timerRuns << ", item " << itemRuns;
    ASSERT_TRUE(runQtUntil([&] { return !RunLoop::drainPending(); }));
}

TEST(MainQueuePump, WorkPostedBeforeThePumpRunsAndNoneAfterItIsGone) {
    bool early = false;
    DispatchQueue::main()->async([&] { early = true; });
    {
        MainQueuePump pump;
        EXPECT_TRUE(runQtUntil([&] { return early; }));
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
