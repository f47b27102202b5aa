#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

namespace zelk::platform {

/// Extra information of a notification, by text key.
using NotificationUserInfo = std::map<std::string, std::any>;

/// One posted notification.
struct Notification {
    using Name = std::string;

    Name name;
    /// The sender, compared by identity only (never dereferenced); null for none.
    const void* object = nullptr;
    /// Empty when the notification carries no user information.
    NotificationUserInfo userInfo;
};

/// Keeps an observer registered. Destroying it, or `invalidate()`, removes the
/// observer; no call starts after that on the removing thread. It may outlive
/// its centre.
class NotificationObservation {
public:
    NotificationObservation() = default;
    explicit NotificationObservation(std::function<void()> remove) : remove_(std::move(remove)) {}
    NotificationObservation(NotificationObservation&& other) noexcept : remove_(std::exchange(other.remove_, {})) {}
    NotificationObservation& operator=(NotificationObservation&& other) noexcept;
    NotificationObservation(const NotificationObservation&) = delete;
    NotificationObservation& operator=(const NotificationObservation&) = delete;
    ~NotificationObservation() { invalidate(); }

    void invalidate();
    bool isValid() const { return static_cast<bool>(remove_); }

private:
    std::function<void()> remove_;
};

/// An in-process notification centre. Posting calls every matching observer
/// synchronously on the posting thread, in the order the observers were
/// added, outside the centre's lock; observers may add and remove observers
/// (and post) while being called. Safe to use from any thread.
class NotificationCenter {
public:
    using Ptr = std::shared_ptr<NotificationCenter>;
    using Observer = std::function<void(const Notification&)>;

    NotificationCenter();
    ~NotificationCenter();
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    /// The process's default centre.
    static const Ptr& defaultCenter();

    void post(const Notification& notification);
    void post(const Notification::Name& name, const void* object = nullptr, NotificationUserInfo userInfo = {});

    /// Observes the notifications of `name`; with an `object`, only those
    /// that this sender posts, with null those of every sender. An observer
    /// added during a post is called from the next post on.
    [[nodiscard]] NotificationObservation addObserver(const Notification::Name& name, const void* object,
                                                      Observer observer);
    void removeObserver(NotificationObservation& observation) { observation.invalidate(); }

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace zelk::platform
