#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace zelk::platform {

/// The time source behind every delayed call and timer of the dispatch layer.
/// Processes use the system clock; tests install a VirtualClock and advance it.
class DispatchClock {
public:
    using Ptr = std::shared_ptr<DispatchClock>;
    using TimePoint = std::chrono::steady_clock::time_point;
    using Duration = std::chrono::steady_clock::duration;

    virtual ~DispatchClock() noexcept = default;

    /// Monotonic now, used for deadlines.
    virtual TimePoint now() const = 0;
    /// Wall-clock now, for dates that code stamps on records and messages.
    virtual std::chrono::system_clock::time_point date() const = 0;
    /// Calls `fire` once, on a thread of the clock's choosing, at or after `deadline`.
    virtual void schedule(TimePoint deadline, std::function<void()> fire) = 0;

    /// The clock in use by the process (the system clock unless replaced).
    static Ptr current();
    /// Replaces the process clock; nullptr restores the system clock.
    static void setCurrent(Ptr clock);
};

/// Real time: one background thread fires the deadlines in order.
class SystemClock final : public DispatchClock {
public:
    SystemClock();
    ~SystemClock() noexcept override;
    TimePoint now() const override;
    std::chrono::system_clock::time_point date() const override;
    void schedule(TimePoint deadline, std::function<void()> fire) override;

private:
    struct State;
    std::shared_ptr<State> state_;
};

/// Time that only moves when a test advances it. Deadlines that fall due are
/// fired on the advancing thread, in deadline order (then in order of scheduling).
class VirtualClock final : public DispatchClock {
public:
    VirtualClock();
    TimePoint now() const override;
    std::chrono::system_clock::time_point date() const override;
    void schedule(TimePoint deadline, std::function<void()> fire) override;

    /// Moves time forward by `by`, firing everything that falls due on the way,
    /// including deadlines that fired work schedules within the interval.
    void advance(Duration by);
    /// Number of deadlines not yet fired.
    std::size_t pendingCount() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

/// Installs a virtual clock for the lifetime of the object and restores the previous one.
class ScopedVirtualClock {
public:
    ScopedVirtualClock();
    ~ScopedVirtualClock();
    ScopedVirtualClock(const ScopedVirtualClock&) = delete;
    ScopedVirtualClock& operator=(const ScopedVirtualClock&) = delete;
    VirtualClock& operator*() const { return *clock_; }
    VirtualClock* operator->() const { return clock_.get(); }

private:
    std::shared_ptr<VirtualClock> clock_;
    DispatchClock::Ptr previous_;
};

}  // namespace zelk::platform
