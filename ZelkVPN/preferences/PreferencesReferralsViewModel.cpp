/*
 * Turns bundled settings and one referral link into what the refer-a-friend pane shows and does.
 * The settings are read from JSON and decide which share services are offered and where the legal
 * links lead. A new model starts in the loading state; loadReferralLink then moves it to the link
 * or to a warning, and the warning's button can start the request again. Copying and sharing work
 * from the link held in the ok state and do nothing in the other states. A share goes out as an
 * https address opened by the desktop, or as a mailto: address through the coordinator.
 */
#include "ZelkVPN/preferences/PreferencesReferralsViewModel.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QUrl>

#include <nlohmann/json.hpp>

#include <fstream>

#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/uikit/Palette.h"
#include "ZelkVPN/uikit/ViewHelpers.h"
#include "platform/bundle/Bundle.h"
#include "platform/desktop/DesktopServices.h"

namespace zelk::app {

using ShareService = PreferencesReferralsViewModel::ShareService;

namespace {

// Escapes everything but letters, digits and "-._~", as UTF-8 bytes, so a value cannot end its own
// query item: "a&b=c" becomes "a%26b%3Dc". A space becomes "%20", not "+".
std::string encoded(const std::string& value) {
    return QUrl::toPercentEncoding(QString::fromStdString(value)).toStdString();
}

/// "https://<host><path>" with the query items in order; none when the host is no plain host.
std::optional<std::string> secureAddress(const std::string& host, const std::string& path,
                                         const std::vector<std::pair<std::string, std::string>>& items = {}) {
    // The host goes into the address unescaped, so it has to pass this test first. The callers
    // take the missing result to mean that the service or link has no address.
    if (!ReferralsSettings::isPlainHost(host)) return std::nullopt;
    std::string address = "https://" + host + path;
    for (std::size_t i = 0; i < items.size(); ++i) {
        // Names are appended as they are and must already be fit for a URL; only values are
        // escaped. Items a=1 and b="x y" give "?a=1&b=x%20y". The query lands after the whole
        // path, so a path that carries a "#" fragment must be passed without items.
        address += (i == 0 ? "?" : "&") + items[i].first + "=" + encoded(items[i].second);
    }
    return address;
}

/// An 11 px link of `title` to `address`, centred in the system's dark grey.
AttributedString linkText(const std::string& title, const std::optional<std::string>& address) {
    TextAttributes attributes;
    attributes.font = systemFont(11);
    attributes.foreground = ThemeColor::darkGray();
    attributes.background = QColor(Qt::transparent);
    attributes.alignment = Qt::AlignCenter;
    // With no address the title is still shown, as plain text without a link.
    attributes.link = address;
    return AttributedString(QString::fromStdString(title), attributes);
}

}  // namespace

// ---- settings

bool ReferralsSettings::isPlainHost(const std::string& host) {
    // A host of 253 characters still passes and one of 254 does not.
    if (host.empty() || host.size() > 253) return false;
    for (const char c : host) {
        // Checked by ASCII ranges, so the result does not depend on the locale. Since ':', '/',
        // '@' and '?' are refused, a setting cannot bring in a port, path, user part or query:
        // "a.b-c" passes, "a:80" and "a/b" do not. An international name has to be written in its
        // ASCII form.
        const bool plain =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
        if (!plain) return false;
    }
    return true;
}

// One search covers both unset forms: an empty text and a text of zeros both have no character
// other than '0'. "0010" counts as set.
bool ReferralsSettings::hasFacebookAppID() const { return facebookAppID.find_first_not_of('0') != std::string::npos; }

ReferralsSettings ReferralsSettings::load(const std::filesystem::path& file) {
    ReferralsSettings settings;
    std::ifstream stream(file);
    if (!stream) return settings;
    // The last argument turns exceptions off: malformed text gives a discarded value, which the
    // object test below rejects together with arrays and plain values.
    const auto json = nlohmann::json::parse(stream, nullptr, false);
    if (!json.is_object()) return settings;
    // A key that is absent or holds anything but a string reads as empty, so one bad entry does
    // not spoil the others. The application identifier must therefore be quoted in the file;
    // written as a bare number it counts as missing.
    const auto text = [&](const char* key) {
        const auto found = json.find(key);
        return found != json.end() && found->is_string() ? found->get<std::string>() : std::string();
    };
    settings.websiteHost = text("websiteHost");
    settings.applicationWebsiteHost = text("applicationWebsiteHost");
    settings.facebookAppID = text("facebookAppID");
    settings.facebookHost = text("facebookHost");
    settings.twitterHost = text("twitterHost");
    settings.whatsappHost = text("whatsappHost");
    settings.wechatHost = text("wechatHost");
    settings.instagramHost = text("instagramHost");
    settings.linkedinHost = text("linkedinHost");
    return settings;
}

const ReferralsSettings& ReferralsSettings::shared() {
    // The static is initialised on the first call, and the language makes that happen once even
    // with several threads. Later changes to the file are not seen until the next start.
    static const ReferralsSettings settings = [] {
        const auto file = platform::Bundle::main()->path(resourceName, "json");
        return file ? load(*file) : ReferralsSettings{};
    }();
    return settings;
}

// ---- e-mail

std::string PreferencesReferralsCoordinator::mailtoURL(const std::string& subject, const std::string& text,
                                                       const std::string& link) {
    // Line breaks of a mailto: body are CR LF.
    return "mailto:?subject=" + encoded(subject) + "&body=" + encoded(text + "\r\n\r\n" + link);
}

// The whole message travels inside one address, so subject and body are escaped there; the blank
// line before the link arrives as "%0D%0A%0D%0A".
void PreferencesReferralsCoordinator::shareViaEmail(const std::string& subject, const std::string& text,
                                                    const std::string& link) {
    platform::DesktopServices::composeEmail(mailtoURL(subject, text, link));
}

// ---- share services

std::string PreferencesReferralsViewModel::rawValue(ShareService service) {
    // These names are the lookup keys of shareService and also the labels share sends to the
    // tracker. Renaming one changes both.
    switch (service) {
        case ShareService::facebook: return "facebook";
        case ShareService::twitter: return "twitter";
        case ShareService::messenger: return "messenger";
        case ShareService::whatsapp: return "whatsapp";
        case ShareService::wechat: return "wechat";
        case ShareService::email: return "email";
        case ShareService::instagram: return "instagram";
        case ShareService::linkedin: return "linkedin";
    }
    // Reached only by a value outside the enumeration.
    return {};
}

// Inverse of rawValue by trying every service, so there is no second table to keep in step. The
// match is exact: "email" is found, "Email" and an empty text are not.
std::optional<ShareService> PreferencesReferralsViewModel::shareService(const std::string& raw) {
    for (const auto service : allShareServices) {
        if (rawValue(service) == raw) return service;
    }
    return std::nullopt;
}

std::optional<std::string> PreferencesReferralsViewModel::url(ShareService service, const std::string& link,
                                                              const ReferralsSettings& settings) {
    const std::string message = strings::settingsReferralsMessageText() + " " + link;
    // Needed by the two Facebook dialogs alone. Without an application web site host both drop
    // out, even when the Facebook host is set.
    const auto redirect = secureAddress(settings.applicationWebsiteHost, "/");
    switch (service) {
        case ShareService::facebook:
            if (!redirect || !settings.hasFacebookAppID()) return std::nullopt;
            return secureAddress(settings.facebookHost, "/dialog/share",
                                 {{"app_id", settings.facebookAppID}, {"href", link}, {"redirect_uri", *redirect}});
        case ShareService::twitter: return secureAddress(settings.twitterHost, "/intent/tweet", {{"text", message}});
        case ShareService::messenger:
            // The send dialog carries the user's link: over the secure scheme like every other share.
            if (!redirect || !settings.hasFacebookAppID()) return std::nullopt;
            return secureAddress(settings.facebookHost, "/dialog/send",
                                 {{"app_id", settings.facebookAppID}, {"link", link}, {"redirect_uri", *redirect}});
        case ShareService::whatsapp: return secureAddress(settings.whatsappHost, "/send", {{"text", message}});
        // This address does not contain the link, nor does Instagram's; share puts the link on the
        // clipboard so the user can paste it.
        case ShareService::wechat: return secureAddress(settings.wechatHost, "/");
        // E-mail has no web address and goes through the coordinator, so callers must treat it
        // apart from a service that lacks its setting.
        case ShareService::email: return std::nullopt;
        case ShareService::instagram: return secureAddress(settings.instagramHost, "/");
        case ShareService::linkedin:
            return secureAddress(settings.linkedinHost, "/sharing/share-offsite", {{"url", link}});
    }
    return std::nullopt;
}

// Asks url itself instead of repeating its conditions, so an offered icon has an address to open.
// With empty settings the result is e-mail alone; otherwise the order of allShareServices is kept.
std::vector<ShareService> PreferencesReferralsViewModel::offeredShareServices(const ReferralsSettings& settings) {
    std::vector<ShareService> offered;
    for (const auto service : allShareServices) {
        // Any link gives an address exactly when the settings do.
        if (service == ShareService::email || url(service, "x", settings)) offered.push_back(service);
    }
    return offered;
}

// ---- the model

WarningViewModel::Ptr PreferencesReferralsViewModel::unavailableWarning() {
    // The last argument is the button title. Leaving it out gives a banner without a retry, and
    // also makes its contents differ from the generic warning, which warningButtonClicked relies
    // on.
    return WarningViewModel::make(strings::settingsReferralsUnavailableTitle(),
                                  strings::settingsReferralsUnavailableText(), false, std::nullopt);
}

WarningViewModel::Ptr PreferencesReferralsViewModel::genericWarning() {
    return WarningViewModel::make(strings::settingsGenericErrorTitle(), strings::settingsGenericErrorText(), false,
                                  strings::settingsGenericErrorRefreshButton());
}

std::shared_ptr<const LinkCell::DTO> PreferencesReferralsViewModel::makeBottomLinks(const ReferralsSettings& settings) {
    auto links = std::make_shared<LinkCell::DTO>();
    links->height = 59;
    links->leftCell =
        linkText(strings::termsOfService(), secureAddress(settings.websiteHost, "/refer-a-friend/terms/"));
    // The "#FAQ" fragment is part of the path here, which works because no query items follow.
    links->middlleCell =
        linkText(strings::settingsReferralsFAQ(), secureAddress(settings.websiteHost, "/refer-a-friend/#FAQ"));
    links->rightCell = AttributedString();
    return links;
}

// The model has to be owned by a shared pointer: loadReferralLink takes a weak pointer to itself,
// and without such an owner that pointer is empty and every result is dropped.
PreferencesReferralsViewModel::Ptr PreferencesReferralsViewModel::make(
    core::ReferralsServicing::Ptr referralsService, ReferralsEventsTracking::Ptr tracker,
    PreferencesReferralsCoordinating::Ptr coordinator, const ReferralsSettings& settings) {
    return std::make_shared<PreferencesReferralsViewModel>(std::move(referralsService), std::move(tracker),
                                                           std::move(coordinator), settings);
}

PreferencesReferralsViewModel::PreferencesReferralsViewModel(core::ReferralsServicing::Ptr referralsService_,
                                                             ReferralsEventsTracking::Ptr tracker_,
                                                             PreferencesReferralsCoordinating::Ptr coordinator_,
                                                             const ReferralsSettings& settings_)
    : cardViewModel(std::make_shared<PreferencesReferralsCardViewModel>(PreferencesReferralsCardViewModel::DTO{
          "referralsCardIcon", strings::settingsReferralsCardTitle(), strings::settingsReferralsCardSubtitle()})),
      loadingViewModel(std::make_shared<LoadingViewModel>(LoadingViewModel{strings::preferencesTabLoading(), {}})),
      bottomLinks(nullptr),
      dto(std::nullopt),
      state(State::loading()),
      referralsService(std::move(referralsService_)),
      tracker(std::move(tracker_)),
      coordinator(std::move(coordinator_)),
      settings(settings_) {
    using How = PreferencesReferralsHowViewModel::DTO;
    howViewModels.setWrappedValue({std::make_shared<PreferencesReferralsHowViewModel>(How::first),
                                   std::make_shared<PreferencesReferralsHowViewModel>(How::second),
                                   std::make_shared<PreferencesReferralsHowViewModel>(How::third)});
    // Computed once from the model's own copy of the settings, the same copy share uses later, so
    // the icons and their addresses agree. Nothing is requested here; the state stays loading
    // until loadReferralLink is called.
    shareServices.setWrappedValue(offeredShareServices(settings));
    bottomLinks.setWrappedValue(makeBottomLinks(settings));
    dto.setWrappedValue(DTO{strings::settingsReferralsHowHeader(), strings::settingsReferralsShareHeader(),
                            strings::settingsReferralsCopy()});
}

void PreferencesReferralsViewModel::track(ReferralsTrackingEvent event) {
    if (tracker) tracker->track(event);
}

void PreferencesReferralsViewModel::loadReferralLink() {
    // Set before the request, so that a retry replaces the warning and a service that answers at
    // once is not overwritten by the loading state. Without a service the pane stays in this
    // state.
    state.setWrappedValue(State::loading());
    if (!referralsService) return;
    // The request may outlive the pane. The callback holds the model weakly, so a late answer is
    // dropped; once locked, the model lives until the callback ends.
    std::weak_ptr<PreferencesReferralsViewModel> weakSelf = weak_from_this();
    referralsService->requestReferrals([weakSelf](core::APIResult<core::ReferralsModel> result) {
        const auto self = weakSelf.lock();
        if (!self) return;
        if (result.isSuccess()) {
            self->state.setWrappedValue(State::ok(result.value().url));
            self->track(ReferralsTrackingEvent::referralsEvent("open"));
        } else if (result.error().errorCase() == core::ResponseError::Case::badRequest) {
            self->state.setWrappedValue(State::error(unavailableWarning()));
            self->track(ReferralsTrackingEvent::referralsNAEvent("open", "na"));
        } else {
            self->state.setWrappedValue(State::error(genericWarning()));
        }
    });
}

void PreferencesReferralsViewModel::warningButtonClicked(const WarningViewModel::Ptr& viewModel) {
    // Compared by contents, because genericWarning builds a new object at each call and pointers
    // would never match. The unavailable banner differs in its button, so it does not start a
    // reload.
    if (viewModel && viewModel->dto.wrappedValue() == genericWarning()->dto.wrappedValue()) loadReferralLink();
}

void PreferencesReferralsViewModel::copyReferralLink() {
    if (state.wrappedValue().stateCase != State::Case::ok) return;
    copyToPasteboard(state.wrappedValue().url);
    // The value is replaced as a whole, so the two unchanged headlines have to be given again;
    // only the button title differs from the one set at construction.
    dto.setWrappedValue(DTO{strings::settingsReferralsHowHeader(), strings::settingsReferralsShareHeader(),
                            strings::settingsReferralsCopied()});
    track(ReferralsTrackingEvent::referralsEvent("clicked", "link"));
}

void PreferencesReferralsViewModel::share(ShareService via) {
    if (state.wrappedValue().stateCase != State::Case::ok) return;
    // A copy, so the tracker or coordinator may cause a state change without altering the link
    // being shared.
    const std::string link = state.wrappedValue().url;
    track(ReferralsTrackingEvent::referralsEvent("clicked", rawValue(via)));
    // WeChat and Instagram open without the link, so the clipboard is their only way to receive
    // it; Messenger gets it both ways. The copy is made before the browser opens, so it is ready
    // to paste by then.
    if (via == ShareService::messenger || via == ShareService::wechat || via == ShareService::instagram) {
        copyToPasteboard(link);
    }
    if (via == ShareService::email) {
        if (coordinator) {
            coordinator->shareViaEmail(strings::settingsReferralsEmailSubject(), strings::settingsReferralsEmailText(),
                                       link);
        }
        return;
    }
    // The address is built anew from the link and the model's settings. A service that was not
    // offered has none, and nothing is opened.
    if (const auto address = url(via, link, settings)) platform::DesktopServices::openURL(*address);
}

void copyToPasteboard(const std::string& text) {
    // Replaces whatever the clipboard held before.
    if (auto* clipboard = QGuiApplication::clipboard()) clipboard->setText(QString::fromStdString(text));
}

}  // namespace zelk::app
