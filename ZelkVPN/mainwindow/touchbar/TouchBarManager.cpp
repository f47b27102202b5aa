/*
 * Decides which Touch Bar items suit the application state, builds each one as plain data and
 * carries out its presses. State becomes a list of identifiers, makeItem turns an identifier into
 * an item, and the strip and popover items nest further items built by the same helpers. Presses
 * leave through the functions in services_, which applicationServices fills from the shared
 * services. The actions of buttons and segmented controls capture the manager that made them, so
 * the manager must outlive its items.
 */
#include "ZelkVPN/mainwindow/touchbar/TouchBarManager.h"

#include <QApplication>

#include <algorithm>
#include <cctype>

#include "ZelkAppCore/api/ZelkAPI.h"
#include "ZelkVPN/account/ZelkAuthService.h"
#include "ZelkVPN/analytics/AnalyticsTrackersContainer.h"
#include "ZelkVPN/base/AppBundle.h"
#include "ZelkVPN/base/DefaultsKeys.h"
#include "ZelkVPN/base/Routes.h"
#include "ZelkVPN/base/SharedServices.h"
#include "ZelkVPN/connection/AutoConnectOperations.h"
#include "ZelkVPN/connection/ConnectHelper.h"
#include "ZelkVPN/connection/ConnectionAlerts.h"
#include "ZelkVPN/mainwindow/window/SplitViewController.h"
#include "ZelkVPN/sidebar/SidebarController.h"

namespace zelk::app {

using AppState = core::AppStateManagerConstants::AppState;
using StateCase = AppState::Case;

namespace {

// Cutting only the tail of the favourites keeps each segment's index equal to its index in the
// full list, which connectFromTouchBarFavorite relies on.
constexpr std::size_t kShownFavourites = 5;
constexpr int kFavouriteSegmentWidth = 90;
constexpr const char* kSearchImage = "edit-find";

/// "AT #12" for the server "Atlantis #12" of the country "at".
std::string favouriteLabel(const core::Server& server) {
    std::string code = server.countryCode;
    // The lambda takes an unsigned char because std::toupper is undefined for negative values
    // other than EOF, which a plain char can hold.
    std::ranges::transform(code, code.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    // The last space splits off the final word: in "Atlantis #12" it is at index 8, so the label
    // takes "#12" from index 9. A name without a space is used whole, so "Atlantis" in "at" gives
    // "AT Atlantis".
    const auto space = server.name.rfind(' ');
    return code + " " + (space == std::string::npos ? server.name : server.name.substr(space + 1));
}

/// The sidebar of the main window's split view, when there is one.
SidebarController* mainWindowSidebar() {
    // The widget tree is searched afresh on each call, so no pointer to a sidebar is kept that
    // could dangle once its window is gone. findChildren descends through all levels, so the
    // sidebar need not be a direct child of the split view; the first match wins.
    for (auto* window : QApplication::topLevelWidgets()) {
        for (auto* split : window->findChildren<SplitViewController*>()) {
            for (auto* child : split->findChildren<QWidget*>()) {
                if (auto* sidebar = dynamic_cast<SidebarController*>(child)) return sidebar;
            }
        }
    }
    return nullptr;
}

}  // namespace

std::string touchBarIdentifier(const std::string& suffix) { return applicationBundleIdentifier + suffix; }

const std::string& mainTouchBarCustomizationIdentifier() {
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid.
    static const std::string identifier = touchBarIdentifier(".MainViewController.TouchBar");
    return identifier;
}

std::vector<std::string> defaultTouchBarIdentifiers(const AppState& state,
                                                    const std::function<bool()>& autoConnectRuleActive) {
    switch (state.stateCase()) {
        case StateCase::disconnected:
            return {touchBarIdentifier(TouchBarSuffix::quickConnectOrDisconnect),
                    touchBarIdentifier(TouchBarSuffix::defaultScrollView), touchBarIdentifier(TouchBarSuffix::search)};
        case StateCase::connected:
        case StateCase::connecting:
        case StateCase::snoozed: {
            std::vector<std::string> identifiers;
            // An empty function counts as no active rule, so the button stays. The emptiness test
            // must come first, because calling an empty std::function throws.
            if (!autoConnectRuleActive || !autoConnectRuleActive())
                identifiers.push_back(touchBarIdentifier(TouchBarSuffix::quickConnectOrDisconnect));
            identifiers.push_back(touchBarIdentifier(TouchBarSuffix::defaultScrollView));
            identifiers.push_back(touchBarIdentifier(TouchBarSuffix::search));
            return identifiers;
        }
        case StateCase::requireSession: return {touchBarIdentifier(TouchBarSuffix::sign)};
        case StateCase::error: return {touchBarIdentifier(TouchBarSuffix::contactUs)};
        case StateCase::disconnecting: return {};
    }
    return {};
}

TouchBarManager::Services TouchBarManager::applicationServices() {
    return applicationServices(SharedServices::shared());
}

TouchBarManager::Services TouchBarManager::applicationServices(SharedServices& shared) {
    Services services;
    // The manager is looked up once, here, but its state is read anew at each call, so items made
    // later see the current state.
    services.appState = [manager = shared.appStateManager()] { return manager->appState(); };
    services.isAutoConnectRuleActive = [rules = shared.autoConnectRulesManager()] {
        return isAutoConnectRuleActive(rules);
    };
    services.dbHelper = shared.dbHelper();
    // One helper serves both connect and disconnect, so both act on the same connection object.
    const auto connectHelper = shared.connectHelper();
    services.connect = [connectHelper](const core::ConnectionTarget& target, ConnectSource source) {
        connectHelper->connect(target, source);
    };
    services.disconnect = [connectHelper] { connectHelper->disconnect(false, {}, {}); };
    const auto snoozeManager = shared.snoozeManager();
    services.snooze = [snoozeManager](SnoozeDuration duration) { snoozeManager->snoozeVPN(duration); };
    services.resume = [snoozeManager] { snoozeManager->resumeVPN(xpc::AppTunnelMessage::ResumeType::normal); };
    const auto tracker = shared.analyticsTrackers().connectionEventTracker;
    services.trackSnoozeIntent = [tracker](const std::string& action, SnoozeSource source) {
        tracker->trackSnoozeIntent(action, source);
    };
    services.trackSnoozeCancel = [tracker](const std::string& action, SnoozeSource source) {
        tracker->trackSnoozeCancel(action, source);
    };
    // Unlike the tracker above, which is fetched once, the handlers are looked up at each call
    // through a reference. The shared services must therefore outlive the returned Services.
    services.eventHandlers = [&shared] { return shared.analyticsTrackers().eventHandlers; };
    services.openContactUs = [] { routes::startContactUs(); };
    services.mainSidebar = &mainWindowSidebar;
    services.showLoginError = [](const core::ResponseError& error) { showLoginErrorAlert(error); };
    return services;
}

TouchBarManager::TouchBarManager(core::AutoConnectRulesManager::Ptr rulesManager,
                                 std::shared_ptr<ZelkAuthService> authService, Services services)
    : autoConnectRulesManager(std::move(rulesManager)),
      zelkAuthService(std::move(authService)),
      services_(std::move(services)) {}

std::optional<TouchBarItem> TouchBarManager::makeItem(const std::string& identifier) {
    // The whole identifier is compared, application prefix included, so a bare suffix such as
    // ".search" matches nothing.
    const auto is = [&identifier](const char* suffix) { return identifier == touchBarIdentifier(suffix); };
    if (is(TouchBarSuffix::quickConnectOrDisconnect)) {
        const auto state = services_.appState().stateCase();
        // Connecting and snoozed count as up, so a press in those states disconnects. Title and
        // action are both fixed here; after a change of state the item has to be made again to
        // switch between them.
        const bool up = state == StateCase::connected || state == StateCase::connecting || state == StateCase::snoozed;
        return up ? button(identifier, "disconnect", &TouchBarManager::disconnectFromTouchBar)
                  : button(identifier, "connect", &TouchBarManager::connectFromTouchBar);
    }
    if (is(TouchBarSuffix::favorite)) return makeFavoritesItem(identifier);
    if (is(TouchBarSuffix::search)) {
        auto item = button(identifier, "", &TouchBarManager::showSearchFromTouchBar);
        item.imageName = kSearchImage;
        return item;
    }
    if (is(TouchBarSuffix::sign)) {
        auto item = segmented(identifier, {{.label = "signInText"}, {.label = "signUp"}},
                              &TouchBarManager::openSignControllerFromTouchBar);
        // Read once at creation: the control does not follow later changes in the sign-in service
        // by itself.
        item.enabled = zelkAuthService->allowsNewRequest();
        return item;
    }
    if (is(TouchBarSuffix::snooze)) return makeSnoozeItem(identifier);
    if (is(TouchBarSuffix::snoozePopOver)) {
        TouchBarItem popover{
            .identifier = identifier, .kind = TouchBarItem::Kind::popover, .title = "snoozeVPNConnection"};
        // The popover wraps its snooze control in a scroll strip. The strip carries the popover's
        // own identifier, while the control inside has the snooze one.
        popover.children.push_back(
            makeScrollView(identifier, {makeSnoozeItem(touchBarIdentifier(TouchBarSuffix::snooze))}));
        return popover;
    }
    if (is(TouchBarSuffix::resume))
        return button(identifier, "resumeVPNConnection", &TouchBarManager::resumeVPNConnection);
    // This goes back through makeItems into makeItem for the favourites item, which nests nothing,
    // so the recursion ends there. Without favourites that item has no view and the strip comes
    // out empty.
    if (is(TouchBarSuffix::defaultScrollView))
        return makeScrollView(identifier, makeItems({touchBarIdentifier(TouchBarSuffix::favorite)}));
    if (is(TouchBarSuffix::contactUs)) return button(identifier, "contactUsFormTitle", &TouchBarManager::contactUs);
    return std::nullopt;
}

std::vector<TouchBarItem> TouchBarManager::makeItems(const std::vector<std::string>& identifiers) {
    std::vector<TouchBarItem> items;
    for (const auto& identifier : identifiers) {
        auto item = makeItem(identifier);
        if (!item) break;
        items.push_back(std::move(*item));
    }
    return items;
}

std::vector<std::string> TouchBarManager::defaultIdentifiers() const {
    return defaultTouchBarIdentifiers(services_.appState(), services_.isAutoConnectRuleActive);
}

TouchBarItem TouchBarManager::button(const std::string& identifier, const std::string& title,
                                     void (TouchBarManager::*run)()) {
    // The selected index is dropped because a button's method takes no argument; this lets buttons
    // and segmented controls share one action type.
    return {.identifier = identifier, .kind = TouchBarItem::Kind::button, .title = title, .action = [this, run](int) {
                (this->*run)();
            }};
}

TouchBarItem TouchBarManager::segmented(const std::string& identifier, std::vector<TouchBarSegment> segments,
                                        void (TouchBarManager::*run)(int)) {
    return {.identifier = identifier,
            .kind = TouchBarItem::Kind::segmentedControl,
            .segments = std::move(segments),
            .action = [this, run](int selected) { (this->*run)(selected); }};
}

std::vector<core::ConnectionIntent> TouchBarManager::favourites() const {
    // Both the drawing of the favourites and a press on one read the list here, for the protocol
    // in use at that moment.
    return services_.dbHelper->getUserFavourites(DefaultsKeys::currentVPNProtocol());
}

TouchBarItem TouchBarManager::makeFavoritesItem(const std::string& identifier) {
    auto item = segmented(identifier, {}, &TouchBarManager::connectFromTouchBarFavorite);
    // Returns before the database is read. The cleared hasView makes makeScrollView leave the item
    // out of its strip.
    if (services_.appState().stateCase() == StateCase::requireSession) {
        item.hasView = false;
        return item;
    }
    auto shown = favourites();
    if (shown.size() > kShownFavourites) shown.erase(shown.begin() + kShownFavourites, shown.end());
    for (const auto& favourite : shown) {
        TouchBarSegment segment;
        // A segment gets a flag, label and fixed width only when the target's case is server and
        // it carries a server. An unknown country code costs only the flag; the label is still
        // set.
        if (const auto& server = favourite.target().serverPayload();
            server && favourite.target().targetCase() == core::ConnectionTarget::Case::server) {
            segment.width = kFavouriteSegmentWidth;
            if (const auto country = services_.dbHelper->country(server->countryCode))
                segment.imageName = country->flagCircle();
            segment.label = favouriteLabel(*server);
        }
        // Added for other kinds of target too, though blank: leaving one out would shift the later
        // segments, and a press would then connect to the wrong favourite.
        item.segments.push_back(std::move(segment));
    }
    item.hasView = !item.segments.empty();
    return item;
}

TouchBarItem TouchBarManager::makeSnoozeItem(const std::string& identifier) {
    // The order of the labels must match allSnoozeDurations, because snoozeFromTouchBar uses the
    // segment index to pick the duration.
    return segmented(identifier,
                     {{.label = "snoozeFor5minutes"}, {.label = "snoozeFor30mins"}, {.label = "snoozeFor1hour"}},
                     &TouchBarManager::snoozeFromTouchBar);
}

TouchBarItem TouchBarManager::makeScrollView(const std::string& identifier, std::vector<TouchBarItem> items) {
    TouchBarItem strip{.identifier = identifier, .kind = TouchBarItem::Kind::scrollView};
    for (auto& item : items) {
        // The items are moved out of the by-value argument, so nested segments and children are
        // not copied; those without a view are dropped here.
        if (item.hasView) strip.children.push_back(std::move(item));
    }
    return strip;
}

void TouchBarManager::connectFromTouchBar() {
    services_.connect(core::ConnectionTarget::quick(), ConnectSource::touchBarBest);
}

void TouchBarManager::disconnectFromTouchBar() { services_.disconnect(); }

void TouchBarManager::connectFromTouchBarFavorite(int selectedSegment) {
    const auto current = favourites();
    // The list is read again at the press and may be shorter than when the segments were made.
    // With two favourites left, a press on segment 2 is out of range and does nothing.
    if (selectedSegment < 0 || static_cast<std::size_t>(selectedSegment) >= current.size()) return;
    services_.connect(current[static_cast<std::size_t>(selectedSegment)].target(), ConnectSource::touchBarFavorite);
}

void TouchBarManager::showSearchFromTouchBar() {
    // An unset mainSidebar function is treated like a window without a sidebar: the press does
    // nothing.
    auto* sidebar = services_.mainSidebar ? services_.mainSidebar() : nullptr;
    if (!sidebar) return;
    sidebar->searchHandler();
    // The field is asked for only after the search handler has run, and focus is skipped when
    // there is none.
    if (auto* field = sidebar->searchField()) focusWithCursorAtEnd(field);
}

void TouchBarManager::openSignControllerFromTouchBar(int selectedSegment) {
    // The failure callback holds its own copy of showLoginError rather than the manager, so it
    // does not depend on the manager still existing when a sign-in fails.
    zelkAuthService->startAuthFlow(selectedSegment == 1, [show = services_.showLoginError](const auto& failure) {
        if (show) show(failure.error);
    });
}

void TouchBarManager::snoozeFromTouchBar(int selectedSegment) {
    // Bounds the index by the table itself, so a segment without a matching duration neither
    // snoozes nor tracks anything.
    if (selectedSegment < 0 || static_cast<std::size_t>(selectedSegment) >= allSnoozeDurations.size()) return;
    const auto duration = allSnoozeDurations[static_cast<std::size_t>(selectedSegment)];
    services_.snooze(duration);
    services_.trackSnoozeIntent(snoozeName(duration), SnoozeSource::touchBar);
}

void TouchBarManager::resumeVPNConnection() {
    services_.resume();
    services_.trackSnoozeCancel(storedSnoozeName(), SnoozeSource::touchBar);
}

void TouchBarManager::contactUs() {
    services_.openContactUs();
    // The handlers are fetched at the press, so the event goes to those in place at that time.
    track(services_.eventHandlers(), TrackingEvent::user(Constants::Analytics::Event::Action::emailSupport,
                                                         Constants::Analytics::Event::Label::emailSupport));
}

}  // namespace zelk::app
