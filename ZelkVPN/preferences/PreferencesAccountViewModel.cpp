/*
 * Turns the session, the multi-factor status and two busy flags into the rows of the account pane,
 * and carries out the rows' buttons. Events such as an application state change, a login change, a
 * new shared status or a finished request end in updateCellItems, which builds the whole list
 * again and publishes it through cellItemsList. Actions set their flag, rebuild, start the
 * request, then clear the flag and rebuild in its completion. Callbacks hold the model weakly, so
 * an answer that arrives after the pane is gone does nothing here. viewDidLoad must run once the
 * model is owned by a shared_ptr.
 */
#include "ZelkVPN/preferences/PreferencesAccountViewModel.h"

#include <QWidget>

#include <utility>

#include "ZelkReachability/Reachability.h"
#include "ZelkVPN/account/RequireSessionCell.h"
#include "ZelkVPN/analytics/AnalyticsTrackersContainer.h"
#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/base/PlainText.h"
#include "ZelkVPN/base/Routes.h"
#include "ZelkVPN/base/SharedServices.h"
#include "ZelkVPN/connection/ConnectionAlerts.h"
#include "ZelkVPN/uikit/Cells.h"
#include "ZelkVPN/uikit/ChildWindow.h"
#include "ZelkVPN/uikit/Palette.h"
#include "ZelkVPN/uikit/ViewHelpers.h"
#include "platform/desktop/DesktopServices.h"

namespace zelk::app {

namespace {

/// Longest account name shown whole; a longer one ends in an ellipsis.
constexpr int longestShownName = 48;

// The function-local static is made on first use, so an override can be set at any point of
// start-up. It is empty until setStandard fills it.
std::function<PreferencesAccountServices()>& standardOverride() {
    static std::function<PreferencesAccountServices()> maker;
    return maker;
}

QString qs(const std::string& text) { return QString::fromStdString(text); }

/// `text` in the system font, clear background, centred over its whole length.
AttributedString styled(const QString& text, int pixelSize, QFont::Weight weight, const QColor& colour) {
    TextAttributes attributes;
    attributes.font = systemFont(pixelSize, weight);
    attributes.foreground = colour;
    attributes.background = QColor(Qt::transparent);
    attributes.alignment = Qt::AlignCenter;
    return AttributedString(text, attributes);
}

std::shared_ptr<SeparatorCellDTO> separator() {
    auto item = std::make_shared<SeparatorCellDTO>();
    item->height = PreferencesAccountViewModel::separatorCellHeight;
    item->layoutType = SeparatorCellDTO::LayoutType::center;
    return item;
}

/// An account name as shown: plain, on one line, elided when very long.
QString shownName(const std::string& username) {
    QString name = plainText(username);
    name.replace(QChar('\n'), QChar(' ')).replace(QChar('\r'), QChar(' '));
    // The ellipsis counts towards the limit: a name of 60 characters keeps its first 47 and
    // becomes 48 long, while one of exactly 48 stays whole. Length is counted in UTF-16 units.
    if (name.size() > longestShownName) name = name.left(longestShownName - 1) + QChar(0x2026);
    return name;
}

}  // namespace

// ---- services

void PreferencesAccountServices::setStandard(std::function<PreferencesAccountServices()> maker) {
    // Takes effect for later calls of standard(); services already handed out stay as they are. An
    // empty function brings back the application's own services.
    standardOverride() = std::move(maker);
}

PreferencesAccountServices PreferencesAccountServices::standard() {
    if (const auto& maker = standardOverride()) return maker();
    auto& shared = SharedServices::shared();
    const auto routes = routeServices();
    PreferencesAccountServices services;
    services.userSessionHelper = shared.userSessionHelper();
    services.mfaEventsTracker = shared.analyticsTrackers().mfaEventsTracking;
    services.appStateManager = routes.appStateManager();
    services.zelkAuthService = ZelkAuthService::shared();
    // The multi-factor service gets a helper of its own over the shared session.
    services.mfaService = MFAService::make(
        std::make_shared<UserSessionHelper>(shared.userSession(), shared.autoConnectRulesManager(), nullptr),
        RemoteConfigHelper::make());
    // A fresh object is enough, because each MFAStatusService reads the same process-wide status
    // that the service above updates.
    services.mfaStatusService = std::make_shared<MFAStatusService>();
    services.eventHandlers = routes.eventHandlers();
    services.openURL = [](const std::string& url) { platform::DesktopServices::openURL(url); };
    services.reloadMapPins = [] { routes::reloadMapPins(); };
    // The logger is looked up at each call, not captured when the services are made.
    services.logger = [] { return SharedServices::shared().appLogger(); };
    return services;
}

// ---- the model

PreferencesAccountViewModel::Ptr PreferencesAccountViewModel::make(
    PreferencesAccountServices services, std::shared_ptr<PreferencesCoordinating> coordinator) {
    return Ptr(new PreferencesAccountViewModel(std::move(services), std::move(coordinator)));
}

PreferencesAccountViewModel::PreferencesAccountViewModel(PreferencesAccountServices services_,
                                                         std::shared_ptr<PreferencesCoordinating> coordinator_)
    : services(std::move(services_)), coordinator(std::move(coordinator_)) {}

core::LoggerDescriber::Ptr PreferencesAccountViewModel::logger() const {
    return services.logger ? services.logger() : nullptr;
}

QWidget* PreferencesAccountViewModel::alertController() const {
    QWidget* window = coordinator ? coordinator->window() : nullptr;
    if (!window) return nullptr;
    auto* childWindow = dynamic_cast<ChildWindow*>(window);
    // Alerts attach to the window's content when it has some, otherwise to the window itself.
    // Without a window the result is null, and the callers here then show no alert.
    return childWindow && childWindow->contentViewController() ? childWindow->contentViewController() : window;
}

void PreferencesAccountViewModel::viewDidLoad() {
    // The registrations below need a shared_ptr to this model, which does not exist yet while the
    // constructor runs.
    const auto self = shared_from_this();
    if (services.appStateManager) services.appStateManager->registerAppStateDelegate(self);
    if (services.zelkAuthService) services.zelkAuthService->stateDelegates().add(self);
    // One listener for the shared status: this pane's, replacing any earlier one.
    MFAStatusService::observable().listener = [weak = weak_from_this()](const MFAStatusType&) {
        if (auto model = weak.lock()) model->updateCellItems();
    };
    updateCellItems();
    updateCellItems();
}

void PreferencesAccountViewModel::viewDidAppear() {
    // The refresh starts whether or not the feature is available; only the "shown" hit depends on
    // that.
    refreshMFAStatus();
    if (services.mfaService && services.mfaService->isMFAAvailable()) sendMFAHit("shown");
}

void PreferencesAccountViewModel::appStateChange(const core::AppStateManagerConstants::AppState&,
                                                 const std::optional<core::Server>&) {
    updateCellItems();
}

void PreferencesAccountViewModel::authStateDidChange(bool) {
    // The direction of the change is ignored: after a login as after a logout the shared status
    // may belong to the earlier session, so it is asked for again.
    refreshMFAStatus();
    updateCellItems();
}

void PreferencesAccountViewModel::sendMFAHit(const std::string& label) const {
    if (!services.mfaEventsTracker) return;
    services.mfaEventsTracker->track(TrackingEvent::preferences(Constants::Analytics::Event::Category::settingsGeneral,
                                                                Constants::Analytics::Event::Action::mfaChanges,
                                                                label));
}

// ---- rows

void PreferencesAccountViewModel::updateCellItems() {
    CellItems items;
    // A missing helper or session is treated like a logged-out user, so the pane still gets its
    // login row, a separator and the links.
    const auto session = services.userSessionHelper ? services.userSessionHelper->userSession() : nullptr;
    if (!session || !session->isUserLoggedIn()) {
        items.push_back(makeRequireSessionItem());
    } else {
        for (auto& item : getUserLoggedInItems()) items.push_back(std::move(item));
    }
    items.push_back(separator());
    auto links = std::make_shared<LinkCell::DTO>();
    links->height = linkCellHeight;
    links->leftCell = termsOfServiceLink();
    links->middlleCell = privacyPolicyLink();
    links->rightCell = AttributedString();
    items.push_back(std::move(links));
    // Publishing comes last, because the listener reads the finished list and reloads the table
    // from it. Nothing may be added to the rows after this.
    cellItemsList.setWrappedValue(std::move(items));
}

PreferencesAccountViewModel::CellItems PreferencesAccountViewModel::getUserLoggedInItems() {
    CellItems items;
    // The helper and session are used unchecked: updateCellItems calls this only after finding
    // both and a logged-in user.
    const auto user = services.userSessionHelper->userSession()->user();
    auto account = std::make_shared<InfoCell::DTO>();
    account->height = userCellHeight;
    account->title = styled(qs(localizedString("settingsUserNameTitle")), 14, QFont::Normal, QColor(0x98, 0x9C, 0x9F));
    // A missing user or a user without a name gives an empty subtitle, and the row with its
    // sign-out button is still shown.
    account->subtitle = styled(shownName(user && user->username ? *user->username : std::string()), 14, QFont::Bold,
                               QColor(0x33, 0x3B, 0x40));
    account->buttonTitle = localizedString("settingsSignOut");
    account->buttonType = InfoCell::ButtonType::normal;
    account->buttonEnabled = !isProcessing;
    account->isProgressIndicatorHidden = true;
    // The row is kept in this model's own list, so a strong capture here would make the two keep
    // each other alive.
    account->onButtonClickedAction = [weak = weak_from_this()] {
        if (auto model = weak.lock()) model->signOut();
    };
    items.push_back(std::move(account));
    if (services.mfaService && services.mfaService->isMFAAvailable()) {
        items.push_back(separator());
        items.push_back(makeMFAItem());
    }
    return items;
}

std::shared_ptr<const CellPresentable> PreferencesAccountViewModel::makeMFAItem() {
    auto item = std::make_shared<InfoCell::DTO>();
    item->height = userCellHeight;
    item->title = styled(qs(localizedString("settingsMFATitle")), 14, QFont::Light, QColor(0x33, 0x3B, 0x40));
    item->buttonType = InfoCell::ButtonType::normal;
    // No status yet and a failed request both arrive as none, which takes the last branch below
    // and is shown like a disabled one. While a refresh runs, the updating text hides whichever
    // value is stored.
    const auto status = services.mfaStatusService ? services.mfaStatusService->status() : MFAStatusType();
    if (isProcessingMFA) {
        item->subtitle =
            styled(qs(localizedString("settingsMFAUpdatingStatusText")), 12, QFont::Normal, QColor(0x58, 0x5E, 0x64));
        item->isProgressIndicatorHidden = false;
    } else if (status == core::MFAStatus::StatusType::enabled) {
        item->subtitle = styled(qs(localizedString("on")), 12, QFont::Normal, QColor(0x27, 0xBE, 0x56));
        item->buttonTitle = localizedString("settingsAccountTurnOffButton");
    } else {
        item->subtitle = styled(qs(localizedString("off")), 12, QFont::Normal, QColor(0xF8, 0x5F, 0x5D));
        item->buttonTitle = localizedString("settingsAccountTurnOnButton");
    }
    // Either flag blocks the button: isProcessing while a sign-out or a link request runs,
    // isProcessingMFA while the status is being read.
    item->buttonEnabled = !isProcessing && !isProcessingMFA;
    item->onButtonClickedAction = [weak = weak_from_this()] {
        if (auto model = weak.lock()) {
            model->openMFASettings();
            // The click is counted after the attempt, and also when openMFASettings stopped for
            // want of a network.
            model->sendMFAHit("clicked");
        }
    };
    return item;
}

std::shared_ptr<const CellPresentable> PreferencesAccountViewModel::makeRequireSessionItem() {
    auto item = std::make_shared<RequireSessionCellDTO>();
    item->height = requireSessionCellHeight;
    item->title = localizedString("settingsLoggedOutTitle");
    item->subtitle = localizedString("settingsLoggedOutSubtitle");
    item->loginButtonTitle = localizedString("zelkAuthPopUpLogin");
    item->signupButtonTitle = localizedString("zelkAuthPopUpSignup");
    const auto weak = weak_from_this();
    item->onLoginButtonAction = [weak] {
        if (auto model = weak.lock()) model->startAuthFlow(false);
    };
    item->onSignupButtonAction = [weak] {
        if (auto model = weak.lock()) model->startAuthFlow(true);
    };
    // The conditional yields a temporary optional, whose life the const reference extends to the
    // end of the method, so reading the request below is valid with or without an auth service.
    const auto& request =
        services.zelkAuthService ? services.zelkAuthService->currentRequest() : std::optional<ZelkAuthRequest>();
    // A request waiting for the browser leaves the buttons usable, so a user who closed the page
    // can start again. In its other states a request disables them.
    item->isEnabled = !request || request->state == ZelkAuthRequest::State::waitingForReturnFromBrowser;
    return item;
}

AttributedString PreferencesAccountViewModel::makeLinkText(const std::string& title, const std::string& url) {
    AttributedString text = styled(qs(title), 11, QFont::Normal, ThemeColor::darkGray());
    const int start = text.indexOf(qs(title));
    // An empty title has no range to carry a link, and searching for it would still report
    // position 0, hence the separate check.
    if (!title.empty() && start >= 0) {
        TextAttributes link;
        link.link = url;
        // The length is taken from the QString, not from the UTF-8 text: "é" is two bytes but one
        // QString unit, so a byte count would run past the end of the title.
        text.addAttributes(link, start, static_cast<int>(qs(title).size()));
    }
    return text;
}

const AttributedString& PreferencesAccountViewModel::termsOfServiceLink() {
    // Built on first use and then reused by each rebuild of the rows, so the wording stays that of
    // the first call for the life of the model.
    if (!termsOfServiceLink_) {
        termsOfServiceLink_ =
            makeLinkText(localizedString("termsOfService"), std::string(appWebsite) + "/terms-of-service/");
    }
    return *termsOfServiceLink_;
}

const AttributedString& PreferencesAccountViewModel::privacyPolicyLink() {
    if (!privacyPolicyLink_) {
        privacyPolicyLink_ =
            makeLinkText(localizedString("privacyPolicy"), std::string(appWebsite) + "/privacy-policy/");
    }
    return *privacyPolicyLink_;
}

// ---- actions

void PreferencesAccountViewModel::signOut() {
    // A second click before the rows are rebuilt must not sign out twice.
    if (isProcessing || !services.userSessionHelper->userSession()->isUserLoggedIn()) return;
    // Set and shown before the logout starts, so the buttons are already disabled while it runs.
    // The completion below clears it.
    isProcessing = true;
    updateCellItems();
    if (const auto log = logger()) log->info("Sign out.");
    track(services.eventHandlers, TrackingEvent::user(Constants::Analytics::Event::Action::signOut));
    services.userSessionHelper->logOut([weak = weak_from_this()] {
        auto model = weak.lock();
        if (!model) return;
        // Cleared before the rebuild, since the rows read the flag to decide whether their buttons
        // are enabled.
        model->isProcessing = false;
        model->updateCellItems();
        if (model->services.reloadMapPins) model->services.reloadMapPins();
    });
}

void PreferencesAccountViewModel::openMFASettings() {
    if (!reachability::Reachability::isConnectedToNetwork()) {
        // Returning here leaves the flags untouched, so the button stays usable for another try
        // once the network is back.
        if (auto* controller = alertController()) raiseNoNetworkAlert(controller, logger());
        return;
    }
    isProcessing = true;
    updateCellItems();
    // The one way out after isProcessing is set: each path below must end in this callback, with
    // or without an address, or the buttons stay disabled. MFAService passes none when no pass is
    // granted or the address can't be parsed.
    auto finish = [weak = weak_from_this()](std::optional<platform::URL> url) {
        auto model = weak.lock();
        if (!model) return;
        // The address carries the session's pass: it is opened, never logged.
        if (url && model->services.openURL) model->services.openURL(url->absoluteString());
        model->isProcessing = false;
        model->updateCellItems();
    };
    if (!services.mfaService) return finish(std::nullopt);
    // Without an account site of the installation no pass is granted for the empty address.
    services.mfaService->makeMFAURL(MFAService::accountSecurityPageAddress().value_or(std::string()), true,
                                    std::move(finish));
}

void PreferencesAccountViewModel::refreshMFAStatus() {
    // The row switches to its updating text at once, before the request is sent.
    isProcessingMFA = true;
    updateCellItems();
    if (!services.mfaService) {
        isProcessingMFA = false;
        updateCellItems();
        return;
    }
    // MFAStatusService::update runs this completion last, when the new status is already stored. A
    // changed status therefore rebuilds the rows twice: first through the shared listener, still
    // with the updating text, then here with the final value. An unchanged one is rebuilt only
    // here.
    services.mfaService->refreshStatus([weak = weak_from_this()] {
        auto model = weak.lock();
        if (!model) return;
        model->isProcessingMFA = false;
        model->updateCellItems();
    });
}

void PreferencesAccountViewModel::startAuthFlow(bool isRegistration) {
    if (!services.zelkAuthService) return;
    // The callback reports a failed login in the pane's window; if the model or the window is gone
    // by then, no alert appears.
    auto flow = services.zelkAuthService->makeAuthFlow(
        isRegistration, [weak = weak_from_this()](const core::ZelkAuthFlow::AuthError& failure) {
            auto model = weak.lock();
            if (!model) return;
            if (auto* controller = model->alertController()) showLoginErrorAlert(failure.error, controller);
        });
    if (flow) flow->start();
    // The intent is tracked even when no flow was made. A registration is sent as onboarding with
    // signUpIntent, a login as login with loginIntent.
    if (const auto tracker = services.zelkAuthService->authenticationEventsTracker()) {
        tracker->track(TrackingEvent::event(isRegistration ? Constants::Analytics::Event::Category::onboarding
                                                           : Constants::Analytics::Event::Category::login,
                                            isRegistration ? Constants::Analytics::Event::Action::signUpIntent
                                                           : Constants::Analytics::Event::Action::loginIntent,
                                            Constants::Analytics::Event::Label::zelkaccount, std::nullopt));
    }
}

}  // namespace zelk::app
