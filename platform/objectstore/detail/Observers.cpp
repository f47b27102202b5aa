/*
 * Routes sets of changes to the callbacks registered for a store's path. The shared list holds
 * registrations weakly; a token's holder owns one strongly and switches it off when destroyed.
 * Publishing finds the matches under the mutex and delivers them after releasing it, on the
 * calling thread for synchronous registrations and on the main queue for the others.
 */
#include <mutex>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/objectstore/detail/Internal.h"

namespace zelk::platform {

struct NotificationToken::Holder {
    std::shared_ptr<detail::Registration> registration;
    ~Holder() { registration->active.store(false); }
};

void NotificationToken::invalidate() {
    // Switched off explicitly, so that it ends even if something else still shares the holder.
    if (holder_) holder_->registration->active.store(false);
    holder_.reset();
}

bool NotificationToken::isValid() const { return holder_ && holder_->registration->active.load(); }

namespace detail {

namespace {

struct Observers {
    std::mutex mutex;
    std::unordered_map<std::string, std::vector<std::weak_ptr<Registration>>> byPath;
};

Observers& observers() {
    static auto* instance = new Observers;  // notifications may be posted while the process exits
    return *instance;
}

void deliver(const std::shared_ptr<Registration>& registration, ObservationChange change) {
    if (registration->synchronous) {
        if (registration->active.load()) registration->callback(change);
        return;
    }
    DispatchQueue::main()->async([registration, change] {
        // Asked again when the block runs: the token may have been invalidated while it waited in
        // the queue.
        if (!registration->active.load()) return;
        // Deletion is the last event. Cleared before the callback, so blocks queued later for this
        // registration do nothing.
        if (change == ObservationChange::deleted) registration->active.store(false);
        registration->callback(change);
    });
}

std::optional<ObservationChange> match(const Registration& registration, const ChangeSet& changes) {
    if (registration.kind == Registration::Kind::type) {
        // A change to a linked type counts too: with related types A and B, a change in B alone
        // gives an update.
        for (const auto& type : registration.relatedTypes) {
            if (changes.types.count(type)) return ObservationChange::update;
        }
        return std::nullopt;
    }
    auto it = changes.types.find(registration.type);
    if (it == changes.types.end()) return std::nullopt;
    const TypeChanges& typeChanges = it->second;
    // Tested before the updates, so a record both modified and deleted in one set is reported as
    // deleted. For a list, `key` is its owner.
    if (typeChanges.deleted.count(registration.key)) return ObservationChange::deleted;
    if (registration.kind == Registration::Kind::object) {
        if (typeChanges.modified.count(registration.key)) return ObservationChange::update;
        for (const auto& [property, owners] : typeChanges.lists) {
            if (owners.count(registration.key)) return ObservationChange::update;
        }
        return std::nullopt;
    }
    auto list = typeChanges.lists.find(registration.property);
    if (list != typeChanges.lists.end() && list->second.count(registration.key)) return ObservationChange::update;
    return std::nullopt;
}

}  // namespace

NotificationToken registerObservation(std::shared_ptr<Registration> registration, bool deliverInitial) {
    {
        auto& state = observers();
        std::lock_guard lock(state.mutex);
        auto& list = state.byPath[registration->path];
        std::erase_if(list, [](const std::weak_ptr<Registration>& entry) { return entry.expired(); });
        list.push_back(registration);
    }
    // Outside the lock, since a synchronous callback may itself register an observation and the
    // mutex is not recursive.
    if (deliverInitial) deliver(registration, ObservationChange::initial);
    auto holder = std::make_shared<NotificationToken::Holder>();
    holder->registration = std::move(registration);
    return NotificationToken(std::move(holder));
}

void publishChanges(const std::string& path, const ChangeSet& changes) {
    // Strong references keep the matched registrations alive once the lock is released.
    std::vector<std::pair<std::shared_ptr<Registration>, ObservationChange>> matched;
    {
        auto& state = observers();
        std::lock_guard lock(state.mutex);
        auto it = state.byPath.find(path);
        if (it == state.byPath.end()) return;
        auto& list = it->second;
        std::erase_if(list, [](const std::weak_ptr<Registration>& entry) {
            auto registration = entry.lock();
            return !registration || !registration->active.load();
        });
        for (const auto& entry : list) {
            auto registration = entry.lock();
            // Tokens are released without this mutex, so an owner can vanish even after the
            // pruning above.
            if (!registration) continue;
            if (auto change = match(*registration, changes)) matched.emplace_back(registration, *change);
        }
    }
    for (const auto& [registration, change] : matched) deliver(registration, change);
}

}  // namespace detail

}  // namespace zelk::platform
