#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "ZelkAppCore/account/AccountRequests.h"
#include "ZelkAppCore/account/UserSession.h"
#include "ZelkAppCore/api/WeakDelegatesContainer.h"
#include "ZelkVPN/account/AccountServices.h"
#include "ZelkVPN/base/RemoteConfigHelper.h"

namespace zelk::app {

/// Told when the known multi-factor status changes.
class MFAStatusObserving {
public:
    virtual ~MFAStatusObserving() noexcept = default;
    virtual void mfaStatusDidChange(const std::optional<core::MFAStatus::StatusType>& status) = 0;
};

/// The multi-factor status last answered by the service, for the whole application.
/// Main thread only.
class MFAStatusService {
public:
    static MFAStatusService& shared();

    const std::optional<core::MFAStatus::StatusType>& status() const { return status_; }
    /// Keeps `status`; observers are told only when it differs from the kept one.
    void setStatus(const std::optional<core::MFAStatus::StatusType>& status);
    /// Held weakly.
    core::WeakDelegatesContainer<MFAStatusObserving>& observers() { return observers_; }

private:
    std::optional<core::MFAStatus::StatusType> status_;
    core::WeakDelegatesContainer<MFAStatusObserving> observers_;
};

/// The multi-factor service: whether the feature is offered, and the status
/// fetched again whenever the signed-in user changes.
class MFAService : public core::UserObserverDelegate, public std::enable_shared_from_this<MFAService> {
public:
    using Ptr = std::shared_ptr<MFAService>;

    /// Makes the service and lets it follow the session's user.
    static Ptr make(std::shared_ptr<UserSessionHelper> userSessionHelper, RemoteConfigHelper::Ptr remoteConfigHelper);
    MFAService(std::shared_ptr<UserSessionHelper> userSessionHelper, RemoteConfigHelper::Ptr remoteConfigHelper);

    /// The remote flag "mfa_feature_enabled" is on and a user is stored.
    bool isMFAAvailable() const;
    /// Asks the service for the status and keeps the answer in the shared status service.
    void updateStatus();

    void userDidChange(const std::optional<core::ZelkUser>& user) override;

private:
    std::shared_ptr<UserSessionHelper> userSessionHelper_;
    RemoteConfigHelper::Ptr remoteConfigHelper_;
};

}  // namespace zelk::app
