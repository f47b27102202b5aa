#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace zelk::core {

/// A closed range of integers; empty when `lowerBound` > `upperBound`.
struct ClosedRange {
    std::int64_t lowerBound;
    std::int64_t upperBound;

    bool contains(std::int64_t value) const { return lowerBound <= value && value <= upperBound; }
    bool operator==(const ClosedRange&) const = default;
};

/// Maps the number of a retry attempt to the seconds to wait before it.
class RetryPolicyType {
public:
    using Ptr = std::shared_ptr<const RetryPolicyType>;
    struct AttemptTimeout {
        ClosedRange attemptRange;
        ClosedRange timeoutRange;
        bool operator==(const AttemptTimeout&) const = default;
    };

    virtual ~RetryPolicyType() noexcept = default;
    virtual const std::vector<AttemptTimeout>& attemptTimeouts() const = 0;
    /// Whole seconds to wait before the attempt; throws RetryPolicy::Error.
    virtual std::int64_t timeout(std::int64_t forAttempt) const = 0;
};

/// A table of attempt bands; the delay is drawn uniformly from the first band that
/// holds the attempt, both ends included, with the system's random source.
class RetryPolicy final : public RetryPolicyType {
public:
    class Error : public std::runtime_error {
    public:
        enum class Case { noMatchingAttemptRange, noTimeoutForAttempt };
        explicit Error(Case c);
        Case errorCase() const noexcept { return case_; }
        /// "noMatchingAttemptRange" or "noTimeoutForAttempt".
        const char* caseName() const noexcept;

    private:
        Case case_;
    };

    /// 1-3: 5-10 s, 4-10: 10-60 s, 11-20: 60-300 s, 21 and later: 300-600 s.
    RetryPolicy();
    explicit RetryPolicy(std::vector<AttemptTimeout> attemptTimeouts) : attemptTimeouts_(std::move(attemptTimeouts)) {}

    const std::vector<AttemptTimeout>& attemptTimeouts() const override { return attemptTimeouts_; }
    std::int64_t timeout(std::int64_t forAttempt) const override;

private:
    std::vector<AttemptTimeout> attemptTimeouts_;
};

/// Counts failed attempts and runs `action` on the main queue after the policy's
/// delay for each new attempt. Owned through std::shared_ptr: a scheduled run keeps
/// the Retrier alive until it has run.
class Retrier : public std::enable_shared_from_this<Retrier> {
public:
    using Ptr = std::shared_ptr<Retrier>;

    static Ptr make(RetryPolicyType::Ptr retryPolicy, std::function<void()> action) {
        return Ptr(new Retrier(std::move(retryPolicy), std::move(action)));
    }

    /// The number of the last attempt (0 at creation).
    std::int64_t attempt() const { return attempt_.load(); }
    /// The owner sets it back to 0 after a success.
    void setAttempt(std::int64_t value) { attempt_.store(value); }
    const RetryPolicyType::Ptr& retryPolicy() const { return retryPolicy_; }

    /// Counts one more attempt and schedules `action` once, the policy's delay from
    /// now. Earlier runs stay scheduled. When the policy has no delay for the attempt,
    /// logs "Failed to retry: " with the error's case name and schedules nothing.
    void retry();

private:
    Retrier(RetryPolicyType::Ptr retryPolicy, std::function<void()> action)
        : retryPolicy_(std::move(retryPolicy)), action_(std::move(action)) {}

    std::atomic<std::int64_t> attempt_{0};
    RetryPolicyType::Ptr retryPolicy_;
    std::function<void()> action_;
};

}  // namespace zelk::core
