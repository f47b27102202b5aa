#include "ZelkVPN/preferences/MFAService.h"

namespace zelk::app {

MFAStatusService& MFAStatusService::shared() {
    static auto* service = new MFAStatusService();  // never released
    return *service;
}

void MFAStatusService::setStatus(const std::optional<core::MFAStatus::StatusType>& status) {
    if (status == status_) return;
    status_ = status;
    observers_.notify([&](MFAStatusObserving& observer) { observer.mfaStatusDidChange(status_); });
}

MFAService::Ptr MFAService::make(std::shared_ptr<UserSessionHelper> userSessionHelper,
                                 RemoteConfigHelper::Ptr remoteConfigHelper) {
    auto service = std::make_shared<MFAService>(std::move(userSessionHelper), std::move(remoteConfigHelper));
    service->userSessionHelper_->userSession()->userObserver().add(service);
    return service;
}

MFAService::MFAService(std::shared_ptr<UserSessionHelper> userSessionHelper, RemoteConfigHelper::Ptr remoteConfigHelper)
    : userSessionHelper_(std::move(userSessionHelper)), remoteConfigHelper_(std::move(remoteConfigHelper)) {}

bool MFAService::isMFAAvailable() const {
    return remoteConfigHelper_->boolValue(RemoteConfigHelper::RemoteParam::mfaFeatureEnabled) &&
           userSessionHelper_->userSession()->isUserLoggedIn();
}

void MFAService::updateStatus() {
    userSessionHelper_->userSession()->requestMFAStatus(
        [](std::optional<core::MFAStatus::StatusType> status) { MFAStatusService::shared().setStatus(status); });
}

void MFAService::userDidChange(const std::optional<core::ZelkUser>&) { updateStatus(); }

}  // namespace zelk::app
