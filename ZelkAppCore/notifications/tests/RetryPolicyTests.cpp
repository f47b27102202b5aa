/*
 * Checks which delay a policy draws for an attempt number and how a retrier counts attempts and
 * schedules runs with those delays. The policy test draws many times, because the delays are
 * random within a band. The retrier tests put a virtual clock in place before they make a retrier,
 * then advance it and drain the run loop, so delays of minutes pass at once. The last test also
 * reads the log file back, which relies on the log environment registered when the program starts.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <limits>
#include <set>

#include "ZelkAppCore/api/CoreLogger.h"
#include "ZelkAppCore/api/tests/LogEnvironment.h"
#include "ZelkAppCore/notifications/RetryPolicy.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"
#include "tests/support/TestSupport.h"

using namespace zelk;
using namespace zelk::core;
namespace fs = std::filesystem;

namespace {

constexpr auto maxAttempt = std::numeric_limits<std::int64_t>::max();

[[maybe_unused]] auto* const gEnvironment = ::testing::AddGlobalTestEnvironment(
    new zelk::core::testing::LogEnvironment("zelk-retry-tests", "com.zelkvpn.RetryTests", "RetryTests"));

// Flushes first, so that lines the logger still holds are in the file when it is read.
std::string coreLogText() {
    coreLogger()->proxy()->flush();
    return testsupport::readFile(logger::Logger::currentLogFileURL());
}

}  // namespace

TEST(RetryPolicyTest, DefaultBandsDrawWholeSecondsWithBothEnds) {
    const RetryPolicy policy;
    const struct {
        std::int64_t attempt;
        std::int64_t low, high;
    } bands[] = {{1, 5, 10},    {3, 5, 10},    {4, 10, 60},    {10, 10, 60},
                 {11, 60, 300}, {20, 60, 300}, {21, 300, 600}, {maxAttempt, 300, 600}};
    for (const auto& band : bands) {
        for (int i = 0; i < 500; ++i) {
            const auto seconds = policy.timeout(band.attempt);
            ASSERT_GE(seconds, band.low) << band.attempt;
            ASSERT_LE(seconds, band.high) << band.attempt;
        }
    }
    // With six equally likely values, 10000 draws practically cannot miss one, so equality proves
    // that both ends occur and nothing else does.
    std::set<std::int64_t> seen;
    for (int i = 0; i < 10000; ++i) seen.insert(policy.timeout(1));
    EXPECT_EQ(seen, (std::set<std::int64_t>{5, 6, 7, 8, 9, 10}));

    for (const std::int64_t attempt : {std::int64_t{0}, std::int64_t{-1}}) {
        try {
            policy.timeout(attempt);
            ADD_FAILURE() << attempt;
        } catch (const RetryPolicy::Error& error) {
            EXPECT_EQ(error.errorCase(), RetryPolicy::Error::Case::noMatchingAttemptRange);
        }
    }
    try {
        // Attempt 2 lies in both attempt ranges. The first has the empty delay range 10 to 9, the
        // second a usable 1 to 1, so the expected error shows that the first match decides.
        RetryPolicy({{{1, 5}, {10, 9}}, {{1, 5}, {1, 1}}}).timeout(2);
        ADD_FAILURE() << "an empty range gave a delay";
    } catch (const RetryPolicy::Error& error) {
        EXPECT_EQ(error.errorCase(), RetryPolicy::Error::Case::noTimeoutForAttempt);
    }
}

TEST(RetrierTest, EachRetrySchedulesItsOwnRunAfterItsAttemptsDelay) {
    platform::ScopedVirtualClock clock;
    int runs = 0;
    auto policy = std::make_shared<RetryPolicy>(
        std::vector<RetryPolicyType::AttemptTimeout>{{{1, 1}, {3, 3}}, {{2, maxAttempt}, {7, 7}}});
    auto retrier = Retrier::make(policy, [&] { ++runs; });
    std::weak_ptr<Retrier> weak = retrier;
    // The retries count as attempts 1 and 2, so their runs fall due after 3 and 7 seconds.
    // Resetting the counter afterwards must leave both in place.
    retrier->retry();
    retrier->retry();
    retrier->setAttempt(0);
    retrier.reset();
    EXPECT_FALSE(weak.expired()) << "a scheduled run keeps the retrier";

    clock->advance(std::chrono::seconds(2));
    platform::RunLoop::drain();
    EXPECT_EQ(runs, 0);
    clock->advance(std::chrono::seconds(1));
    platform::RunLoop::drain();
    EXPECT_EQ(runs, 1);
    clock->advance(std::chrono::seconds(4));
    platform::RunLoop::drain();
    EXPECT_EQ(runs, 2);
    EXPECT_TRUE(weak.expired());
}

TEST(RetrierTest, CounterStopsAtTheLargestAttempt) {
    platform::ScopedVirtualClock clock;
    int runs = 0;
    auto retrier = Retrier::make(std::make_shared<RetryPolicy>(), [&] { ++runs; });
    // The first retry reaches the maximum and the second must stay there instead of overflowing.
    // Both draw from the last band, so advancing by its upper end of 600 seconds releases both
    // runs.
    retrier->setAttempt(maxAttempt - 1);
    retrier->retry();
    retrier->retry();
    EXPECT_EQ(retrier->attempt(), maxAttempt);
    clock->advance(std::chrono::seconds(600));
    platform::RunLoop::drain();
    EXPECT_EQ(runs, 2);
}

TEST(RetrierTest, PolicyWithoutTheAttemptLogsAndRunsNothing) {
    platform::ScopedVirtualClock clock;
    int runs = 0;
    auto retrier =
        Retrier::make(std::make_shared<RetryPolicy>(std::vector<RetryPolicyType::AttemptTimeout>{{{2, 10}, {1, 1}}}),
                      [&] { ++runs; });
    retrier->retry();
    EXPECT_EQ(retrier->attempt(), 1);
    // The only range starts at attempt 2, so attempt 1 finds no delay. The counter has moved all
    // the same, but nothing may be waiting on the clock.
    EXPECT_EQ(clock->pendingCount(), 0u);
    clock->advance(std::chrono::seconds(60));
    platform::RunLoop::drain();
    EXPECT_EQ(runs, 0);
    const auto text = coreLogText();
    EXPECT_NE(text.find("Failed to retry: noMatchingAttemptRange"), std::string::npos) << text;
}
