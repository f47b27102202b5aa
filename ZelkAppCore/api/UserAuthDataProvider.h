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
};

using UserAuthDataObservers = WeakDelegatesContainer<UserAuthDataObserverDelegate, std::mutex>;

/// Reads the stored tokens and keeps the listeners told of new ones.
class UserAuthDataProvider {
public:
    using Ptr = std::shared_ptr<UserAuthDataProvider>;
    explicit UserAuthDataProvider(UserAuthDataStoring::Ptr dbHelper) : dbHelper_(std::move(dbHelper)) {}
    virtual ~UserAuthDataProvider() noexcept = default;

    std::optional<UserAuthData> userAuthData() const { return dbHelper_ ? dbHelper_->userAuthData() : std::nullopt; }
    const UserAuthDataStoring::Ptr& dbHelper() const { return dbHelper_; }
    UserAuthDataObservers& userAuthDataObserver() { return observers_; }

private:
    UserAuthDataStoring::Ptr dbHelper_;
    UserAuthDataObservers observers_;
};

}  // namespace zelk::core
