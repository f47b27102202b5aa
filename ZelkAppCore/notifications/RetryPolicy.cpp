/*
 * Draws a random wait for an attempt number and schedules the next try after it. Retrier::retry()
 * raises its counter first and asks the policy for the delay of the new number, so the first retry
 * is attempt 1, not 0. An error thrown by the policy ends in retry() as a log line, and the chain
 * of retries stops there.
 */
#include "ZelkAppCore/notifications/RetryPolicy.h"

#include <chrono>
#include <limits>
#include <random>

#include "ZelkAppCore/api/CoreLogger.h"
#include "platform/dispatch/DispatchQueue.h"

namespace zelk::core {

namespace {

const char* name(RetryPolicy::Error::Case c) {
    switch (c) {
        case RetryPolicy::Error::Case::noMatchingAttemptRange: return "noMatchingAttemptRange";
        case RetryPolicy::Error::Case::noTimeoutForAttempt: return "noTimeoutForAttempt";
    }
    // Reached only for a value outside the enumeration; the caller still gets a valid string.
    return "noMatchingAttemptRange";
}

}  // namespace

RetryPolicy::Error::Error(Case c) : std::runtime_error(name(c)), case_(c) {}

const char* RetryPolicy::Error::caseName() const noexcept { return name(case_); }

// The bands join without a gap from 1 up to the largest integer. Attempt 0 and negative numbers
// match none and make timeout() throw.
RetryPolicy::RetryPolicy()
    : attemptTimeouts_{{{1, 3}, {5, 10}},
                       {{4, 10}, {10, 60}},
                       {{11, 20}, {60, 300}},
                       {{21, std::numeric_limits<std::int64_t>::max()}, {300, 600}}} {}

// Attempt 4, for example, passes over {1, 3}, matches {4, 10} and draws from 10 to 60 seconds.
std::int64_t RetryPolicy::timeout(std::int64_t forAttempt) const {
    for (const auto& pair : attemptTimeouts_) {
        if (!pair.attemptRange.contains(forAttempt)) continue;
        const auto& range = pair.timeoutRange;
        // Has to come before the draw, since uniform_int_distribution requires ordered bounds.
        if (range.lowerBound > range.upperBound) throw Error(Error::Case::noTimeoutForAttempt);
        std::random_device source;
        return std::uniform_int_distribution<std::int64_t>(range.lowerBound, range.upperBound)(source);
    }
    throw Error(Error::Case::noMatchingAttemptRange);
}

void Retrier::retry() {
    // The count stops at the largest attempt number rather than wrapping around.
    std::int64_t current = attempt_.load();
    std::int64_t next = 0;
    do {
        // A failed exchange reloads `current`, so `next` is computed again on each pass and
        // concurrent calls count separately.
        next = current == std::numeric_limits<std::int64_t>::max() ? current : current + 1;
    } while (!attempt_.compare_exchange_weak(current, next));

    std::int64_t seconds = 0;
    try {
        seconds = retryPolicy_->timeout(next);
    } catch (const RetryPolicy::Error& error) {
        coreLogger()->log(platform::LogFlag::error, std::string("Failed to retry: ") + error.caseName(), "retry()",
                          __LINE__);
        return;
    }
    platform::DispatchQueue::main()->asyncAfter(std::chrono::seconds(seconds),
                                                [self = shared_from_this()] { self->action_(); });
}

}  // namespace zelk::core
