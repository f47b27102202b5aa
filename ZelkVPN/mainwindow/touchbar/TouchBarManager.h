#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ZelkAppCore/connection/AppStateManagerConstants.h"
#include "ZelkAppCore/connection/AutoConnectRulesManager.h"
#include "ZelkAppCore/connection/ConnectionTarget.h"
#include "ZelkAppCore/database/DBHelper.h"
#include "ZelkVPN/analytics/Analytics.h"
#include "ZelkVPN/connection/SnoozeManager.h"

namespace zelk::app {

class SharedServices;
class SidebarController;
class ZelkAuthService;

/// The suffixes of the Touch Bar's item identifiers; `touchBarIdentifier` puts
/// the application's identifier in front.
namespace TouchBarSuffix {
inline constexpr const char* quickConnectOrDisconnect = ".quickConnectOrDisconnect";
inline constexpr const char* favorite = ".favorite";
inline constexpr const char* search = ".search";
inline constexpr const char* sign = ".sign";
inline constexpr const char* snooze = ".snoozeId";
inline constexpr const char* snoozePopOver = ".snoozePopOver";
inline constexpr const char* resume = ".resumeId";
inline constexpr const char* defaultScrollView = ".defaultScrollView";
inline constexpr const char* contactUs = ".contactUsId";
}  // namespace TouchBarSuffix

/// The application's identifier followed by `suffix`.
std::string touchBarIdentifier(const std::string& suffix);
/// The application's identifier followed by ".MainViewController.TouchBar".
const std::string& mainTouchBarCustomizationIdentifier();

/// One segment of a segmented control.
struct TouchBarSegment {
    /// Shown as it is (a favourite's label) or a localization key (fixed controls).
    std::string label;
    /// A flag image name; empty for none.
    std::string imageName;
    /// In points; 0 lets the control size the segment.
    int width = 0;
};

/// A Touch Bar item as plain data: what it shows and what a press does.
struct TouchBarItem {
    enum class Kind { button, segmentedControl, scrollView, popover };

    std::string identifier;
    Kind kind = Kind::button;
    /// A localization key; for a popover, the title of its collapsed button.
    std::string title;
    std::string imageName;
    bool enabled = true;
    /// False for an item that shows nothing (no favourites, or sign-in required).
    bool hasView = true;
    std::vector<TouchBarSegment> segments;
    /// The items of a scroll strip or a popover, in order.
    std::vector<TouchBarItem> children;
    /// Run with the selected segment (0 for a button); empty for none.
    std::function<void(int selectedSegment)> action;
};

/// The identifiers the main window's Touch Bar shows in `state`, in order; empty
/// while disconnecting (no Touch Bar). `autoConnectRuleActive` is only asked for
/// the connected states, where an active rule leaves out the connect button.
std::vector<std::string> defaultTouchBarIdentifiers(const core::AppStateManagerConstants::AppState& state,
                                                    const std::function<bool()>& autoConnectRuleActive);

/// Makes the Touch Bar's items and carries out their actions. It keeps no state:
/// every item reads the application state, the favourites and the sign-in request
/// when it is made, and a favourite's press reads the favourites again. Main thread.
class TouchBarManager {
public:
    /// What the items reach of the application; `applicationServices()` gives the real ones.
    struct Services {
        std::function<core::AppStateManagerConstants::AppState()> appState;
        std::function<bool()> isAutoConnectRuleActive;
        core::DBHelper::Ptr dbHelper;
        std::function<void(const core::ConnectionTarget& target, ConnectSource source)> connect;
        /// Not forced, without a prompt.
        std::function<void()> disconnect;
        std::function<void(SnoozeDuration duration)> snooze;
        /// A normal resume.
        std::function<void()> resume;
        std::function<void(const std::string& action, SnoozeSource source)> trackSnoozeIntent;
        std::function<void(const std::string& action, SnoozeSource source)> trackSnoozeCancel;
        std::function<std::vector<AnalyticsTrackable::Ptr>()> eventHandlers;
        std::function<void()> openContactUs;
        /// The main window's sidebar; none while it has none.
        std::function<SidebarController*()> mainSidebar;
        /// Shows the sign-in error alert for a failed sign-in.
        std::function<void(const core::ResponseError& error)> showLoginError;
    };
    static Services applicationServices();
    static Services applicationServices(SharedServices& shared);

    TouchBarManager(core::AutoConnectRulesManager::Ptr autoConnectRulesManager,
                    std::shared_ptr<ZelkAuthService> zelkAuthService, Services services = applicationServices());

    /// The item of one of the identifiers above; none for any other.
    std::optional<TouchBarItem> makeItem(const std::string& identifier);
    /// The items in order, up to the first identifier that gives none.
    std::vector<TouchBarItem> makeItems(const std::vector<std::string>& identifiers);
    /// The main window's identifiers for the current application state.
    std::vector<std::string> defaultIdentifiers() const;

    void connectFromTouchBar();
    void disconnectFromTouchBar();
    /// Connects to the favourite at `selectedSegment` of the current list; nothing beyond it.
    void connectFromTouchBarFavorite(int selectedSegment);
    void showSearchFromTouchBar();
    /// Segment 1 signs up, any other signs in.
    void openSignControllerFromTouchBar(int selectedSegment);
    /// Segments 0, 1 and 2 pause for five minutes, half an hour and an hour; others do nothing.
    void snoozeFromTouchBar(int selectedSegment);
    void resumeVPNConnection();
    void contactUs();

    const core::AutoConnectRulesManager::Ptr autoConnectRulesManager;
    const std::shared_ptr<ZelkAuthService> zelkAuthService;

private:
    std::vector<core::ConnectionIntent> favourites() const;
    TouchBarItem button(const std::string& identifier, const std::string& title, void (TouchBarManager::*run)());
    TouchBarItem segmented(const std::string& identifier, std::vector<TouchBarSegment> segments,
                           void (TouchBarManager::*run)(int));
    TouchBarItem makeFavoritesItem(const std::string& identifier);
    TouchBarItem makeSnoozeItem(const std::string& identifier);
    TouchBarItem makeScrollView(const std::string& identifier, std::vector<TouchBarItem> items);

    Services services_;
};

}  // namespace zelk::app
