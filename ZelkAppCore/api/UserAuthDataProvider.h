#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "ZelkAppCore/api/UserAuthData.h"
#include "ZelkAppCore/api/WeakDelegatesContainer.h"

namespace zelk::core {

/// Where the user's tokens are stored (the database helper in the application).
class UserAuthDataStoring {
public:
    using Ptr = std::shared_ptr<UserAuthDataStoring>;
    virtual ~UserAuthDataStoring() noexcept = default;
    virtual std::optional<UserAuthData> userAuthData() const = 0;
    virtual void setUserAuthData(const std::optional<UserAuthData>& userAuthData) = 0;
    /// Deletes the stored tokens.
    virtual void clearAuthData() { setUserAuthData(std::nullopt); }
};

using UserAuthDataObservers = WeakDelegatesContainer<UserAuthDataObserverDelegate, std::mutex>;

/// Reads and replaces the stored tokens and keeps the listeners told. Keeps no copy:
/// every read, and every listener after a change, gets what the store holds.
class UserAuthDataProvider {
public:
    using Ptr = std::shared_ptr<UserAuthDataProvider>;
    explicit UserAuthDataProvider(UserAuthDataStoring::Ptr dbHelper) : dbHelper_(std::move(dbHelper)) {}
    virtual ~UserAuthDataProvider() noexcept = default;

    std::optional<UserAuthData> userAuthData() const { return dbHelper_ ? dbHelper_->userAuthData() : std::nullopt; }
    /// Stores the pair in place of any other, then tells the listeners.
    void setUserAuthData(const UserAuthData& userAuthData) {
        if (dbHelper_) dbHelper_->setUserAuthData(userAuthData);
        notifyObservers();
    }
    /// Deletes the stored pair, then tells the listeners.
    void clearAuthData() {
        if (dbHelper_) dbHelper_->clearAuthData();
        notifyObservers();
    }
    /// Tells each live listener what the store holds now, read afresh for each.
    void notifyObservers() {
        observers_.notify(
            [this](UserAuthDataObserverDelegate& observer) { observer.userAuthDataDidChange(userAuthData()); });
    }
    const UserAuthDataStoring::Ptr& dbHelper() const { return dbHelper_; }
    UserAuthDataObservers& userAuthDataObserver() { return observers_; }

private:
    UserAuthDataStoring::Ptr dbHelper_;
    UserAuthDataObservers observers_;
};

}  // namespace zelk::core
