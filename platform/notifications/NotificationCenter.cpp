/*
 * Delivers posted notifications to observers stored by name in a State that the centre owns and
 * its tokens refer to weakly. A post copies the matching entries under the mutex and calls them
 * after releasing it; removal clears an entry's active flag and then takes it out of the list. The
 * flag is what stops a removed entry that a running post has already copied.
 */
#include "platform/notifications/NotificationCenter.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace zelk::platform {

NotificationObservation& NotificationObservation::operator=(NotificationObservation&& other) noexcept {
    if (this != &other) {
        // The old registration ends before the new one is taken over; without the self check,
        // assigning a token to itself would remove its observer.
        invalidate();
        remove_ = std::exchange(other.remove_, {});
    }
    return *this;
}

void NotificationObservation::invalidate() {
    // remove_ is emptied before the call, so a repeated or nested invalidate() does nothing.
    if (auto remove = std::exchange(remove_, {})) remove();
}

struct NotificationCenter::State {
    struct Entry {
        std::uint64_t id = 0;
        const void* object = nullptr;
        Observer observer;
        std::atomic<bool> active{true};
    };

    std::mutex mutex;
    std::uint64_t nextId = 1;
    std::unordered_map<Notification::Name, std::vector<std::shared_ptr<Entry>>> byName;

    void remove(const Notification::Name& name, std::uint64_t id) {
        std::lock_guard lock(mutex);
        auto it = byName.find(name);
        if (it == byName.end()) return;
        auto& list = it->second;
        list.erase(std::remove_if(list.begin(), list.end(), [id](const auto& e) { return e->id == id; }), list.end());
        if (list.empty()) byName.erase(it);
    }
};

NotificationCenter::NotificationCenter() : state_(std::make_shared<State>()) {}
NotificationCenter::~NotificationCenter() = default;

const NotificationCenter::Ptr& NotificationCenter::defaultCenter() {
    static const Ptr center = std::make_shared<NotificationCenter>();
    return center;
}

void NotificationCenter::post(const Notification::Name& name, const void* object, NotificationUserInfo userInfo) {
    post(Notification{.name = name, .object = object, .userInfo = std::move(userInfo)});
}

void NotificationCenter::post(const Notification& notification) {
    std::vector<std::shared_ptr<State::Entry>> matching;
    {
        std::lock_guard lock(state_->mutex);
        auto it = state_->byName.find(notification.name);
        if (it == state_->byName.end()) return;
        for (const auto& entry : it->second) {
            if (!entry->object || entry->object == notification.object) matching.push_back(entry);
        }
    }
    for (const auto& entry : matching) {
        if (entry->active.load()) entry->observer(notification);
    }
}

NotificationObservation NotificationCenter::addObserver(const Notification::Name& name, const void* object,
                                                        Observer observer) {
    auto entry = std::make_shared<State::Entry>();
    entry->object = object;
    entry->observer = std::move(observer);
    {
        std::lock_guard lock(state_->mutex);
        // Ids are given out under the lock and counted upwards, so removal by id hits one entry.
        entry->id = state_->nextId++;
        state_->byName[name].push_back(entry);
    }
    // Weak pointers let the token outlive the centre and keep neither the state nor the observer
    // alive.
    return NotificationObservation([weakState = std::weak_ptr<State>(state_),
                                    weakEntry = std::weak_ptr<State::Entry>(entry), name, id = entry->id] {
        if (auto e = weakEntry.lock()) e->active.store(false);
        if (auto state = weakState.lock()) state->remove(name, id);
    });
}

}  // namespace zelk::platform
