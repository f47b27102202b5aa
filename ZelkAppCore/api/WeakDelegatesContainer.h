#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

namespace zelk::core {

/// No lock: calls that may overlap are serialised by the container's owner.
struct NoLock {
    void lock() {}
    void unlock() {}
};

/// A list of listeners held weakly, in the order they were added. It never
/// keeps a listener alive: a released listener is skipped and dropped before
/// the next addition or notification. Objects are told apart by identity.
///
/// `T` is the listener interface. `Mutex` guards the list where the owner
/// shares the container between threads; callbacks always run outside it, on
/// a copy of the list taken when the notification starts.
template <class T, class Mutex = NoLock>
class WeakDelegatesContainer {
public:
    WeakDelegatesContainer() = default;
    WeakDelegatesContainer(const WeakDelegatesContainer&) = delete;
    WeakDelegatesContainer& operator=(const WeakDelegatesContainer&) = delete;

    /// Adds `delegate` at the end unless it is in the list. Any object is
    /// accepted; one that is no `T` is skipped by every notification.
    template <class U>
    void add(const std::shared_ptr<U>& delegate) {
        if (!delegate) return;
        std::lock_guard lock(mutex_);
        removeReleasedDelegates();
        const std::weak_ptr<void> identity =
            std::static_pointer_cast<void>(std::const_pointer_cast<std::remove_cv_t<U>>(delegate));
        for (const auto& wrapper : delegates_) {
            if (sameObject(wrapper->weakRef, identity)) return;
        }
        auto wrapper = std::make_shared<WeakWrapper>();
        wrapper->weakRef = identity;
        wrapper->listener = castToListener(delegate);
        delegates_.push_back(std::move(wrapper));
    }

    /// Removes `delegate` (by identity); the others keep their order.
    template <class U>
    void remove(const std::shared_ptr<U>& delegate) {
        if (!delegate) return;
        std::lock_guard lock(mutex_);
        const std::weak_ptr<void> identity =
            std::static_pointer_cast<void>(std::const_pointer_cast<std::remove_cv_t<U>>(delegate));
        delegates_.erase(std::remove_if(delegates_.begin(), delegates_.end(),
                                        [&](const auto& wrapper) { return sameObject(wrapper->weakRef, identity); }),
                         delegates_.end());
    }

    /// Drops released listeners, then calls `callback` once for every live
    /// listener that is a `T`, in order. Listeners added during the pass are
    /// first told in the next one.
    void notify(const std::function<void(T&)>& callback) {
        std::vector<std::shared_ptr<WeakWrapper>> pass;
        {
            std::lock_guard lock(mutex_);
            removeReleasedDelegates();
            pass = delegates_;
        }
        for (const auto& wrapper : pass) {
            if (wrapper->weakRef.expired()) continue;
            if (auto listener = wrapper->listener.lock()) callback(*listener);
        }
    }

    /// The number of entries, released ones included until they are dropped.
    std::size_t count() const {
        std::lock_guard lock(mutex_);
        return delegates_.size();
    }

private:
    struct WeakWrapper {
        std::weak_ptr<void> weakRef;
        /// The same object as a `T`; empty when it is none.
        std::weak_ptr<T> listener;
    };

    template <class U>
    static std::weak_ptr<T> castToListener(const std::shared_ptr<U>& delegate) {
        if constexpr (std::is_convertible_v<U*, T*>) {
            return std::weak_ptr<T>(std::shared_ptr<T>(delegate));
        } else if constexpr (std::is_polymorphic_v<U> && std::is_polymorphic_v<T>) {
            return std::dynamic_pointer_cast<T>(std::const_pointer_cast<std::remove_cv_t<U>>(delegate));
        } else {
            return {};
        }
    }

    static bool sameObject(const std::weak_ptr<void>& a, const std::weak_ptr<void>& b) {
        return !a.owner_before(b) && !b.owner_before(a);
    }

    void removeReleasedDelegates() {
        delegates_.erase(std::remove_if(delegates_.begin(), delegates_.end(),
                                        [](const auto& wrapper) { return wrapper->weakRef.expired(); }),
                         delegates_.end());
    }

    mutable Mutex mutex_;
    std::vector<std::shared_ptr<WeakWrapper>> delegates_;
};

/// The weak element of the app state manager's list of state listeners.
class AppStateChangeDelegate;
struct WeakAppStateChangeDelegate {
    std::weak_ptr<AppStateChangeDelegate> reference;
};

}  // namespace zelk::core
