/*
 * Builds the registration parameters and turns the service's answers about alerts, multi-factor
 * status, trusted pass and referrals into value types. The `rawValue` overloads hold the wire
 * spelling of the enum cases, and the reverse lookups mostly search through them, so text and case
 * agree in both directions. Alerts keep their group and identifier as plain text while decoding
 * and are interpreted at lookup, so an unknown kind does not spoil the list. The multi-factor
 * status is stricter: unknown text fails the decoding.
 */
#include "ZelkAppCore/account/AccountRequests.h"

namespace zelk::core {

RegisterRequest::RegisterRequest(const std::string& email, const std::string& password,
                                 const std::optional<nlohmann::json>& metadata) {
    platform::Parameters params{{"email", email}, {"password", password}};
    // Without metadata the key is left out altogether rather than sent as null.
    if (metadata) params["metadata"] = *metadata;
    params_ = std::move(params);
}

// ---------------------------------------------------------------- account alerts

std::string rawValue(AccountAlerts::Group) { return "billing"; }

std::string rawValue(AccountAlerts::AlertIdentifier value) {
    switch (value) {
        case AccountAlerts::AlertIdentifier::billingInformationExpiringSoon: return "billing_information_expiring_soon";
        case AccountAlerts::AlertIdentifier::billingInformationExpired: return "billing_information_expired";
        case AccountAlerts::AlertIdentifier::recurringDisabled: return "recurring_disabled";
    }
    // Reached just for a value outside the enumeration; the empty text matches no known
    // identifier.
    return {};
}

// Whatever is not `actionPath` comes out as "project", so a third case would need its own branch
// here.
std::string rawValue(AccountAlerts::MetadataName value) {
    return value == AccountAlerts::MetadataName::actionPath ? "action_path" : "project";
}

// The parameter hides the `rawValue` functions inside this body, so the text is compared with a
// literal, which must stay equal to what `rawValue(Group)` returns.
std::optional<AccountAlerts::Group> accountAlertGroup(const std::string& rawValue) {
    if (rawValue == "billing") return AccountAlerts::Group::billing;
    return std::nullopt;
}

// Tries the listed cases through `rawValue` with an exact, case-sensitive comparison:
// "recurring_disabled" fails twice and matches the third, "Recurring_Disabled" gives none. A new
// case must be added to this list as well as to the switch, or its text stays unknown.
std::optional<AccountAlerts::AlertIdentifier> accountAlertIdentifier(const std::string& text) {
    for (auto value : {AccountAlerts::AlertIdentifier::billingInformationExpiringSoon,
                       AccountAlerts::AlertIdentifier::billingInformationExpired,
                       AccountAlerts::AlertIdentifier::recurringDisabled}) {
        if (rawValue(value) == text) return value;
    }
    return std::nullopt;
}

std::optional<AccountAlerts::MetadataName> accountAlertMetadataName(const std::string& text) {
    for (auto value : {AccountAlerts::MetadataName::actionPath, AccountAlerts::MetadataName::project}) {
        if (rawValue(value) == text) return value;
    }
    return std::nullopt;
}

AccountAlerts::Alert::Metadata AccountAlerts::Alert::Metadata::decode(const Decoder& decoder) {
    return {decoder.decode<std::string>("name"), decoder.decodeIfPresent<std::string>("value")};
}

AccountAlerts::Alert AccountAlerts::Alert::decode(const Decoder& decoder) {
    Alert alert;
    alert.group = decoder.decode<std::string>("group");
    alert.identifier = decoder.decode<std::string>("identifier");
    alert.metadata_ = decoder.decodeIfPresent<std::vector<Metadata>>("metadata");
    return alert;
}

std::optional<AccountAlerts::AlertIdentifier> AccountAlerts::Alert::alertIdentifier() const {
    return accountAlertIdentifier(identifier);
}

std::optional<std::string> AccountAlerts::Alert::metadata(MetadataName for_) const {
    if (!metadata_) return std::nullopt;
    const std::string name = rawValue(for_);
    for (const auto& entry : *metadata_) {
        // The first entry of that name ends the search even when its value is none; a later entry
        // of the same name is not consulted.
        if (entry.name == name) return entry.value;
    }
    return std::nullopt;
}

std::optional<AccountAlerts::Alert> AccountAlerts::operator[](Group group) const {
    const std::string name = rawValue(group);
    for (const auto& alert : alerts_) {
        // Skips alerts whose identifier is unknown: with billing/"other" followed by
        // billing/"recurring_disabled", the second is returned.
        if (alert.group == name && alert.alertIdentifier()) return alert;
    }
    return std::nullopt;
}

AccountAlerts AccountAlerts::decode(const Decoder& decoder) {
    AccountAlerts alerts;
    alerts.alerts_ = decoder.decodeSingle<std::vector<Alert>>();
    return alerts;
}

// ---------------------------------------------------------------- multi-factor status, trusted pass, referrals

std::string rawValue(MFAStatus::StatusType value) {
    switch (value) {
        case MFAStatus::StatusType::enabled: return "enabled";
        case MFAStatus::StatusType::disabled: return "disabled";
        case MFAStatus::StatusType::unavailable: return "unavailable";
    }
    return {};
}

std::optional<MFAStatus::StatusType> mfaStatusType(const std::string& text) {
    for (auto value :
         {MFAStatus::StatusType::enabled, MFAStatus::StatusType::disabled, MFAStatus::StatusType::unavailable}) {
        if (rawValue(value) == text) return value;
    }
    return std::nullopt;
}

MFAStatus MFAStatus::decode(const Decoder& decoder) {
    const auto nested = decoder.nested("status");
    const auto text = nested.decodeSingle<std::string>();
    const auto status = mfaStatusType(text);
    // The dereference below relies on this call not returning. It is made on the nested decoder,
    // so the failure belongs to the "status" value.
    if (!status) nested.dataCorrupted("Cannot initialize StatusType from invalid String value " + text);
    return MFAStatus{*status};
}

TrustedPass TrustedPass::decode(const Decoder& decoder) {
    // Both members are strings, so a swapped order would still compile; "owner_id" must come
    // first, as `id` does in the struct.
    return {decoder.decode<std::string>("owner_id"), decoder.decode<std::string>("token")};
}

ReferralsModel ReferralsModel::decode(const Decoder& decoder) { return {decoder.decode<std::string>("url")}; }

void ReferralsService::requestReferrals(std::function<void(APIResult<ReferralsModel>)> completion) {
    api_->request<ReferralsModel>(std::make_shared<ReferralsRequest>(), nullptr, std::move(completion));
}

}  // namespace zelk::core
