/*
 * Exercises how PeerCheckQueue shares its workers between users: limits on what one user may run
 * and queue, turns between users, and the fate of waiting checks when the queue goes away. The
 * tests submit checks that block at a Recorder's gate, wait for named events to learn how far the
 * workers have got, then open the gate and compare the recorded order.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ipc/PeerCheckQueue.h"
#include "tests/support/TestSupport.h"

using namespace zelk::platform;
using namespace std::chrono_literals;

namespace {

// Bounded, so that a check whose gate stays closed gives its worker back after ten seconds.
constexpr auto kWait = 10s;

/// What the checks did, and a gate that holds them until it opens.
class Recorder : public zelk::testsupport::EventRecorder {
public:
    /// A check that records its start, waits (bounded) for the gate, then records its end.
    std::function<void()> check(const std::string& name) {
        // The returned function refers to this Recorder, which therefore has to outlive the check.
        return [this, name] {
            record("start " + name);
            {
                std::unique_lock lock(mutex_);
                ++running_;
                maxRunning_ = std::max(maxRunning_, running_);
                // Waiting releases the mutex, so other checks can enter and be counted meanwhile,
                // and open() can get in to set the flag.
                opened_.wait_for(lock, kWait, [&] { return open_; });
                --running_;
            }
            record("end " + name);
        };
    }
    void open() {
        {
            // The flag changes under the mutex so that a check that has just found it false cannot
            // miss the notification before it sleeps.
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }
    int maxRunning() {
        std::lock_guard lock(mutex_);
        return maxRunning_;
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
    int running_ = 0;
    int maxRunning_ = 0;
};

}  // namespace

TEST(PeerCheckQueue, AFloodingUserNeitherDelaysAnotherNorRunsMoreThanItsShare) {
    Recorder recorder;
    // The first check may already run when the fifth is submitted, so the refusal below holds
    // reliably only if a running check counts towards the bound of 4.
    PeerCheckQueue queue({.workers = 3, .maxRunningPerUser = 1, .maxQueuedPerUser = 4});
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(queue.submit(1000, recorder.check("flood" + std::to_string(i))));
    // The flood is at its bound: more of it is refused at once, and never runs.
    EXPECT_FALSE(queue.submit(1000, recorder.check("refused")));
    ASSERT_TRUE(recorder.waitFor("start flood0"));

    // Another user's check runs while the flood's first check still hangs.
    EXPECT_TRUE(queue.submit(1001, [&] { recorder.record("other user"); }));
    EXPECT_TRUE(recorder.waitFor("other user"));
    // Workers are free at this point, yet flood1 has not started: the limit of one running check
    // per user holds it back.
    EXPECT_EQ(recorder.events(), (std::vector<std::string>{"start flood0", "other user"}));

    recorder.open();
    ASSERT_TRUE(recorder.waitFor("end flood3"));
    EXPECT_EQ(recorder.maxRunning(), 1);
    const auto events = recorder.events();
    EXPECT_EQ(std::count(events.begin(), events.end(), "start refused"), 0);
    // Once its checks are done the user may queue again.
    EXPECT_TRUE(queue.submit(1000, [&] { recorder.record("again"); }));
    EXPECT_TRUE(recorder.waitFor("again"));
}

TEST(PeerCheckQueue, UsersTakeTurns) {
    Recorder recorder;
    PeerCheckQueue queue({.workers = 1, .maxRunningPerUser = 1, .maxQueuedPerUser = 8});
    // Occupies the single worker, so that the checks of users 1 and 2 are queued before one of
    // them can run.
    ASSERT_TRUE(queue.submit(7, recorder.check("blocker")));
    ASSERT_TRUE(recorder.waitFor("start blocker"));
    for (const char* name : {"a1", "a2", "a3"}) ASSERT_TRUE(queue.submit(1, [&, name] { recorder.record(name); }));
    for (const char* name : {"b1", "b2"}) ASSERT_TRUE(queue.submit(2, [&, name] { recorder.record(name); }));
    recorder.open();
    // Two events from the blocker and one from each of the five short checks make seven.
    ASSERT_EQ(recorder.waitForCount(7).size(), 7U);
    // User 2 has nothing left after b2, so a3 follows without another turn in between.
    EXPECT_EQ(recorder.events(),
              (std::vector<std::string>{"start blocker", "end blocker", "a1", "b1", "a2", "b2", "a3"}));
}

TEST(PeerCheckQueue, DestructionDropsWaitingChecksUnrun) {
    Recorder recorder;
    auto held = std::make_shared<int>(0);
    {
        PeerCheckQueue queue({.workers = 1, .maxRunningPerUser = 1, .maxQueuedPerUser = 8});
        ASSERT_TRUE(queue.submit(1, recorder.check("running")));
        ASSERT_TRUE(recorder.waitFor("start running"));
        ASSERT_TRUE(queue.submit(2, [held, &recorder] { recorder.record("dropped ran"); }));
        // The second owner is the copy held inside the waiting check.
        EXPECT_EQ(held.use_count(), 2);
    }
    // Back to one owner: the waiting check was destroyed with the queue and not merely skipped.
    EXPECT_EQ(held.use_count(), 1);
    recorder.open();
    ASSERT_TRUE(recorder.waitFor("end running"));
    EXPECT_EQ(recorder.events(), (std::vector<std::string>{"start running", "end running"}));
}
