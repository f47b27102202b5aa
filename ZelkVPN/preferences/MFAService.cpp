/*
 * Holds the process-wide multi-factor status and makes the requests behind it. The answer to a
 * status request goes through MFAStatusService::update, which compares it with the shared value,
 * lets the listener hear a difference and then runs the caller's completion. The service keeps no
 * status of its own, so services made side by side read and change the same one. Links to the
 * account site start from an address granted by the session, whose query is extended here.
 */
#include "ZelkVPN/preferences/MFAService.h"

#include <utility>
#include <vector>

#include "ZelkAppCore/api/CoreBundle.h"

namespace zelk::app {

namespace {

constexpr const char* securityPagePath = "/account-settings/account-security/";
constexpr const char* mfaRedirect = "zelkvpn-sl://mfa_finished";

/// A query item's name or value as the query carries it; the redirect link stays readable.
std::string queryText(const std::string& text) { return platform::percentEncode(text, ":/"); }

}  // namespace

// ---- the shared status

Observable<MFAStatusType>& MFAStatusService::observable() {
    static auto* shared = new Observable<MFAStatusType>(std::nullopt);  // never released
    return *shared;
}

void MFAStatusService::update(MFAStatusType status, MFAServiceProviding* service,
                              const std::function<void()>& completion) {
    // Going from none to enabled tells the listener and passes true to the analytics; going from
    // enabled to none passes false. The same status again skips both, yet the completion still
    // runs, so a caller waiting for the answer gets it.
    if (status != this->status()) {
        observable().setWrappedValue(status);
        if (service && service->mfaStatusAnalyticsObservation) {
            service->mfaStatusAnalyticsObservation(status == core::MFAStatus::StatusType::enabled);
        }
    }
    if (completion) completion();
}

// ---- the service

std::optional<std::string> MFAService::accountSecurityPageAddress() {
    const auto host = core::serviceSetting(core::UserSession::accountWebsiteHostSetting);
    if (!host) return std::nullopt;
    // The path starts with a slash, so the setting must hold a bare host, without scheme or
    // trailing slash.
    return "https://" + *host + securityPagePath;
}

MFAService::MFAService(std::shared_ptr<UserSessionHelper> userSessionHelper_,
                       RemoteConfigHelper::Ptr remoteConfigHelper_)
    : userSessionHelper(std::move(userSessionHelper_)), remoteConfigHelper(std::move(remoteConfigHelper_)) {}

MFAService::Ptr MFAService::make(std::shared_ptr<UserSessionHelper> userSessionHelper,
                                 RemoteConfigHelper::Ptr remoteConfigHelper) {
    Ptr service(new MFAService(std::move(userSessionHelper), std::move(remoteConfigHelper)));
    // The refresh calls shared_from_this, which needs an owning shared_ptr, so it starts here and
    // not in the constructor.
    service->refreshStatus(nullptr);
    return service;
}

bool MFAService::isMFAAvailable() const {
    return remoteConfigHelper->boolValue(RemoteConfigHelper::RemoteParam::mfaFeatureEnabled) &&
           userSessionHelper->userSession()->isUserLoggedIn();
}

void MFAService::refreshStatus(std::function<void()> completion) {
    // The request keeps the service until it answers.
    userSessionHelper->userSession()->requestMFAStatus(
        [self = shared_from_this(), completion = std::move(completion)](MFAStatusType status) {
            self->mfaStatusService.update(status, self.get(), completion);
        });
}

void MFAService::makeMFAURL(const std::string& address, bool fromSettings, URLCompletion completion) {
    userSessionHelper->userSession()->requestTrustedPassURL(
        address, [weak = weak_from_this(), fromSettings,
                  completion = std::move(completion)](std::optional<platform::URL> passURL) {
            if (!passURL || !weak.lock()) return completion(std::nullopt);
            auto components = platform::URLComponents::parse(passURL->absoluteString());
            if (!components) return completion(std::nullopt);
            const std::vector<std::pair<std::string, std::string>> items = {
                {"utm_medium", "app"},
                {"utm_source", "zelkvpn_mac"},
                {"utm_campaign", fromSettings ? "zelkvpn_mac_MFA_settings" : "zelkvpn_mac_MFA_onboarding"},
                {"redirect_uri", mfaRedirect},
            };
            // The existing query stays in its encoded form, so it is not encoded twice: "a=1"
            // grows to "a=1&utm_medium=app" and so on, while an address without a query begins at
            // "utm_medium=app" with no leading ampersand.
            std::string query = components->percentEncodedQuery.value_or("");
            for (const auto& [name, value] : items) {
                if (!query.empty()) query += "&";
                query += queryText(name) + "=" + queryText(value);
            }
            components->percentEncodedQuery = std::move(query);
            completion(platform::URL::make(components->string()));
        });
}

}  // namespace zelk::app
