#include "tests/support/TestSupport.h"

#include <stdlib.h>

#include <algorithm>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace zelk::testsupport {

TemporaryDirectory::TemporaryDirectory(std::string_view prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / std::string(prefix)).string() + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "cannot create a temporary folder");
    }
    path_ = pattern;
}

TemporaryDirectory::~TemporaryDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void EventRecorder::record(std::string event) {
    // Notified under the lock: a waiter that sees the event may destroy the
    // recorder at once, and must not do so while this call still uses it.
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    changed_.notify_all();
}

std::vector<std::string> EventRecorder::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::size_t EventRecorder::count(const std::string& event) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(events_.begin(), events_.end(), event));
}

bool EventRecorder::waitFor(const std::string& event, std::size_t times, std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] {
        return static_cast<std::size_t>(std::count(events_.begin(), events_.end(), event)) >= times;
    });
}

std::vector<std::string> EventRecorder::waitUntil(const std::function<bool(const std::vector<std::string>&)>& predicate,
                                                  std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, bound, [&] { return predicate(events_); });
    return events_;
}

bool eventually(const std::function<bool()>& predicate, std::chrono::milliseconds bound,
                std::chrono::milliseconds interval) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    const std::chrono::milliseconds::rep attempts = bound / std::max(interval, std::chrono::milliseconds(1)) + 1;
    for (std::chrono::milliseconds::rep attempt = 0; attempt < attempts; ++attempt) {
        if (predicate()) return true;
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(interval);
    }
    return predicate();
}

}  // namespace zelk::testsupport
