#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ZelkAppCore/account/AccountRequests.h"
#include "ZelkVPN/analytics/ReferralsEventsTracker.h"
#include "ZelkVPN/base/DefaultsKeys.h"
#include "ZelkVPN/uikit/Cells.h"
#include "ZelkVPN/uikit/SmallViews.h"

namespace zelk::app {

/// The hosts and identifiers the refer-a-friend pane builds its addresses from: the
/// application resource "ReferralsSettings.json". A host that is missing or no plain
/// host name leaves its addresses out.
struct ReferralsSettings {
    static constexpr const char* resourceName = "ReferralsSettings";

    /// The maker's main web site (the legal links).
    std::string websiteHost;
    /// The maker's application web site (the Facebook dialogs come back to its root).
    std::string applicationWebsiteHost;
    /// The maker's Facebook application identifier; empty or all zeros: none.
    std::string facebookAppID;
    std::string facebookHost;
    std::string twitterHost;
    std::string whatsappHost;
    std::string wechatHost;
    std::string instagramHost;
    std::string linkedinHost;

    /// The settings of the main bundle, read once; empty when the resource is missing or unreadable.
    static const ReferralsSettings& shared();
    /// The settings of a file; empty when it is missing or unreadable.
    static ReferralsSettings load(const std::filesystem::path& file);
    /// Whether `host` is a plain host name: letters, digits, dots and hyphens, not empty.
    static bool isPlainHost(const std::string& host);
    /// Whether an identifier is set: not empty and not the placeholder of zeros.
    bool hasFacebookAppID() const;
};

/// The card at the top of the pane.
class PreferencesReferralsCardViewModel {
public:
    using Ptr = std::shared_ptr<PreferencesReferralsCardViewModel>;
    struct DTO {
        std::string iconName;
        std::string title;
        std::string subtitle;
        bool operator==(const DTO&) const = default;
    };
    explicit PreferencesReferralsCardViewModel(DTO value) : dto(std::move(value)) {}
    Observable<DTO> dto;
};

/// One how-it-works step.
class PreferencesReferralsHowViewModel {
public:
    using Ptr = std::shared_ptr<PreferencesReferralsHowViewModel>;
    enum class DTO { first, second, third };
    explicit PreferencesReferralsHowViewModel(DTO value) : dto(value) {}
    Observable<DTO> dto;
};

/// The services the pane shares through, in the order of their icons.
enum class ReferralsShareService { facebook, twitter, messenger, whatsapp, wechat, email, instagram, linkedin };

/// What the pane's controller asks of its model.
class PreferencesReferralsInteracting {
public:
    virtual ~PreferencesReferralsInteracting() noexcept = default;
    /// When the pane has loaded, and again from the warning's retry button.
    virtual void loadReferralLink() = 0;
    /// The copy button and the link text.
    virtual void copyReferralLink() = 0;
    /// One of the share icons.
    virtual void share(ReferralsShareService via) = 0;
};

/// Hands the e-mail share to the system.
class PreferencesReferralsCoordinating {
public:
    using Ptr = std::shared_ptr<PreferencesReferralsCoordinating>;
    virtual ~PreferencesReferralsCoordinating() noexcept = default;
    virtual void shareViaEmail(const std::string& subject, const std::string& text, const std::string& link) = 0;
};

/// The e-mail share through the user's mail program: a mailto: address with the subject and
/// a body of the text, a blank line and the link. Without a mail program nothing happens.
class PreferencesReferralsCoordinator final : public PreferencesReferralsCoordinating {
public:
    void shareViaEmail(const std::string& subject, const std::string& text, const std::string& link) override;
    /// The mailto: address of that message, every value percent-encoded.
    static std::string mailtoURL(const std::string& subject, const std::string& text, const std::string& link);
};

/// The refer-a-friend pane's state and actions. Main thread only; the referrals service
/// completes on the main thread.
class PreferencesReferralsViewModel final : public PreferencesReferralsInteracting,
                                            public WarningViewInteracting,
                                            public std::enable_shared_from_this<PreferencesReferralsViewModel> {
public:
    using Ptr = std::shared_ptr<PreferencesReferralsViewModel>;

    /// What the main area shows: the link, a warning, or the loading view.
    struct State {
        enum class Case { ok, error, loading };
        Case stateCase = Case::loading;
        /// `ok`: the referral link, as the service gave it.
        std::string url;
        /// `error`: the banner.
        WarningViewModel::Ptr viewModel;

        static State ok(std::string url) { return {Case::ok, std::move(url), nullptr}; }
        static State error(WarningViewModel::Ptr viewModel) { return {Case::error, {}, std::move(viewModel)}; }
        static State loading() { return {}; }
    };

    struct DTO {
        std::string howHeadline;
        std::string shareHeadline;
        std::string copyButton;
        bool operator==(const DTO&) const = default;
    };

    using ShareService = ReferralsShareService;
    static constexpr ShareService allShareServices[] = {
        ShareService::facebook, ShareService::twitter, ShareService::messenger, ShareService::whatsapp,
        ShareService::wechat,   ShareService::email,   ShareService::instagram, ShareService::linkedin,
    };
    static std::string rawValue(ShareService service);
    /// None for a text outside the list.
    static std::optional<ShareService> shareService(const std::string& rawValue);
    /// The share address of `service` for `link`; none for e-mail and when a host setting (or,
    /// for the two Facebook dialogs, the application identifier) is missing. The link and the
    /// message go only as percent-encoded query values.
    static std::optional<std::string> url(ShareService service, const std::string& link,
                                          const ReferralsSettings& settings = ReferralsSettings::shared());
    /// The services of `allShareServices` that the settings let share: e-mail, and each with an address.
    static std::vector<ShareService> offeredShareServices(const ReferralsSettings& settings);

    static Ptr make(core::ReferralsServicing::Ptr referralsService, ReferralsEventsTracking::Ptr tracker,
                    PreferencesReferralsCoordinating::Ptr coordinator,
                    const ReferralsSettings& settings = ReferralsSettings::shared());
    PreferencesReferralsViewModel(core::ReferralsServicing::Ptr referralsService, ReferralsEventsTracking::Ptr tracker,
                                  PreferencesReferralsCoordinating::Ptr coordinator,
                                  const ReferralsSettings& settings = ReferralsSettings::shared());

    Observable<PreferencesReferralsCardViewModel::Ptr> cardViewModel;
    Observable<std::shared_ptr<LoadingViewModel>> loadingViewModel;
    Observable<std::vector<PreferencesReferralsHowViewModel::Ptr>> howViewModels;
    Observable<std::shared_ptr<const LinkCell::DTO>> bottomLinks;
    Observable<std::optional<DTO>> dto;
    Observable<State> state;
    Observable<std::vector<ShareService>> shareServices;
    const core::ReferralsServicing::Ptr referralsService;
    const ReferralsEventsTracking::Ptr tracker;
    const PreferencesReferralsCoordinating::Ptr coordinator;
    /// The hosts and identifiers the shares are built from.
    const ReferralsSettings settings;

    void loadReferralLink() override;
    void copyReferralLink() override;
    void share(ShareService via) override;
    void warningButtonClicked(const WarningViewModel::Ptr& viewModel) override;

    /// The banners of a failed request.
    static WarningViewModel::Ptr unavailableWarning();
    static WarningViewModel::Ptr genericWarning();
    /// The legal links under the pane.
    static std::shared_ptr<const LinkCell::DTO> makeBottomLinks(const ReferralsSettings& settings);

private:
    void track(ReferralsTrackingEvent event);
};

/// Puts `text` on the clipboard as its only item, plain text.
void copyToPasteboard(const std::string& text);

}  // namespace zelk::app
