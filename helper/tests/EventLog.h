#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace zelk::helper::testing {

// Reports recorded as short texts, from any thread, for waiting and comparing.
class EventLog {
public:
    std::vector<std::string> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // Waits (bounded) until `predicate` holds for the events; returns them.
    std::vector<std::string> waitUntil(const std::function<bool(const std::vector<std::string>&)>& predicate,
                                       std::chrono::milliseconds bound) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, bound, [&] { return predicate(events_); });
        return events_;
    }

protected:
    void record(std::string event) {
        {
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(event));
        }
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> events_;
};

}  // namespace zelk::helper::testing
