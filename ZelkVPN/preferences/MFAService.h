#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ZelkAppCore/account/AccountRequests.h"
#include "ZelkVPN/account/AccountServices.h"
#include "ZelkVPN/base/DefaultsKeys.h"
#include "ZelkVPN/base/RemoteConfigHelper.h"
#include "platform/http/URL.h"

namespace zelk::app {

class MFAServiceProviding;

/// The account's multi-factor status as the application knows it: none for no answer yet
/// and for a failed request.
using MFAStatusType = std::optional<core::MFAStatus::StatusType>;

/// Reads and writes the one multi-factor status of the process.
class MFAStatusServicing {
public:
    virtual ~MFAStatusServicing() noexcept = default;
    virtual MFAStatusType status() const = 0;
    virtual void setStatus(MFAStatusType status) = 0;
};

/// A view of the process-wide multi-factor status: every value shares the same status and
/// the same single listener slot (whoever binds last hears the changes). Main thread only.
class MFAStatusService final : public MFAStatusServicing {
public:
    /// The shared status, made on first use with no value and no listener; never released.
    static Observable<MFAStatusType>& observable();

    MFAStatusType status() const override { return observable().wrappedValue(); }
    /// Stores the value and tells the listener, whether or not it changed.
    void setStatus(MFAStatusType status) override { observable().setWrappedValue(status); }

    /// Keeps `status` when it differs from the shared one: the listener hears it, then
    /// `service`'s analytics observation (true for enabled). `completion` runs last in
    /// every case.
    void update(MFAStatusType status, MFAServiceProviding* service, const std::function<void()>& completion);
};

/// What the account pane, the start-up, the onboarding and the link handler ask of the
/// multi-factor service.
class MFAServiceProviding {
public:
    using Ptr = std::shared_ptr<MFAServiceProviding>;
    using URLCompletion = std::function<void(std::optional<platform::URL>)>;
    virtual ~MFAServiceProviding() noexcept = default;

    virtual bool isMFAAvailable() const = 0;
    virtual void refreshStatus(std::function<void()> completion) = 0;
    virtual void makeMFAURL(const std::string& address, bool fromSettings, URLCompletion completion) = 0;

    /// Told after every change of the shared status: true when it became enabled.
    std::function<void(bool)> mfaStatusAnalyticsObservation;
};

/// The multi-factor service. Making one refreshes the shared status once; it follows no
/// session change by itself. Main thread only.
class MFAService final : public MFAServiceProviding, public std::enable_shared_from_this<MFAService> {
public:
    using Ptr = std::shared_ptr<MFAService>;

    /// The account site's security page, on the host of the installation's setting; none
    /// when the installation names no account site.
    static std::optional<std::string> accountSecurityPageAddress();

    /// Makes the service and starts one status refresh.
    static Ptr make(std::shared_ptr<UserSessionHelper> userSessionHelper, RemoteConfigHelper::Ptr remoteConfigHelper);

    /// The remote flag "mfa_feature_enabled" is on and a user is stored (the session is not
    /// asked with the flag off).
    bool isMFAAvailable() const override;
    /// Asks the service for the status and updates the shared one with the answer (none when
    /// the request failed); then `completion`.
    void refreshStatus(std::function<void()> completion) override;
    /// `address` with the session's trusted pass and this application's four items appended:
    /// the campaign names the preferences (`fromSettings`) or the onboarding window. None
    /// when no pass is given or the service is gone meanwhile. The address is a secret: it is
    /// opened, never logged.
    void makeMFAURL(const std::string& address, bool fromSettings, URLCompletion completion) override;

    const std::shared_ptr<UserSessionHelper> userSessionHelper;
    const RemoteConfigHelper::Ptr remoteConfigHelper;
    MFAStatusService mfaStatusService;

private:
    MFAService(std::shared_ptr<UserSessionHelper> userSessionHelper, RemoteConfigHelper::Ptr remoteConfigHelper);
};

}  // namespace zelk::app
