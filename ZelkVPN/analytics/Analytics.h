#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ZelkAppCore/api/LoggerDescriber.h"
#include "ZelkAppCore/api/QuorvexURLSessionPerformer.h"
#include "ZelkAppCore/connection/AppStateManager.h"
#include "ZelkAppCore/connection/ConnectionConfig.h"
#include "ZelkAppCore/connection/Preset.h"
#include "ZelkVPNManager/VPNInteractable.h"

namespace zelk::app {

/// Names of the screens whose views are reported.
namespace AnalyticsScreen {
inline constexpr const char* main = "Main Map View";
inline constexpr const char* sentrelInfo = "sentrelInfo";
inline constexpr const char* presetsIntro = "presetsIntro";
inline constexpr const char* keychainPermissionPopup = "Keychain Permission Popup";
inline constexpr const char* menuBar = "Menu Bar";
inline constexpr const char* search = "Search";
inline constexpr const char* settings = "Settings";
}  // namespace AnalyticsScreen

/// Where a connection request came from.
enum class ConnectSource : std::uint8_t {
    widgetQuickConnect,
    widgetFavorite,
    autoConnect,
    countryPin,
    toolbar,
    recents,
    quickConnect,
    tryAgain,
    sidebarFavorite,
    sidebarCategory,
    sidebarCountry,
    sidebarCity,
    sidebarServer,
    sidebarPreset,
    serverList,
    search,
    searchCity,
    statusBarRecents,
    statusBarQuickConnect,
    statusBarFavorite,
    statusBarCountry,
    statusBarCategory,
    statusBarCity,
    statusBarServer,
    statusBarPreset,
    forceTouch,
    touchBarFavorite,
    touchBarBest,
    startUp,
    dockIconBest,
    dockIconRecents,
    preferencesPreset,
    reconnectKillSwitch,
};
/// The text reported for the source ("quickConnect", "single click on map pin", ...).
std::string rawValue(ConnectSource source);

/// Where a pause of the VPN was chosen.
enum class SnoozeSource : std::uint8_t { menubar, toolbar, dockIcon, touchBar };
/// "menubar", "toolbar", "dockIcon", "touchBar".
std::string rawValue(SnoozeSource source);

/// Something that sends analytics hits. Sends nothing unless a sender overrides it.
class AnalyticsTrackable {
public:
    using Ptr = std::shared_ptr<AnalyticsTrackable>;
    using Dimensions = std::map<std::string, std::string>;
    virtual ~AnalyticsTrackable() noexcept = default;

    /// One event hit: category and action texts, an optional label and value, custom dimensions.
    virtual void sendEvent(const std::string& /*category*/, const std::string& /*action*/,
                           const std::optional<std::string>& /*label*/, std::optional<std::int64_t> /*value*/,
                           const Dimensions& /*dimensions*/) {}
    /// The screen-view hits of one screen (an `AnalyticsScreen` name).
    virtual void trackScreen(const std::string& /*screen*/) {}
};

/// Sends an event with no value and no custom dimensions to every handler.
void sendEventToHandlers(const std::vector<AnalyticsTrackable::Ptr>& handlers, const std::string& category,
                         const std::string& action, const std::optional<std::string>& label = std::nullopt);

/// The hit sender of one client identifier. Sends nothing yet.
class QuorvexHelper final : public AnalyticsTrackable {
public:
    QuorvexHelper(std::string cid_, core::QuorvexURLSessionPerformer::Ptr urlSessionPerformer_)
        : cid(std::move(cid_)), urlSessionPerformer(std::move(urlSessionPerformer_)) {}
    const std::string cid;
    const core::QuorvexURLSessionPerformer::Ptr urlSessionPerformer;
};

/// The analytics-event library's service. The library is not available here,
/// so starting always fails.
class TalpaEventsService final {
public:
    using Ptr = std::shared_ptr<TalpaEventsService>;
    class BootError : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };
    static Ptr makeShared() { return std::make_shared<TalpaEventsService>(); }
    /// Throws BootError.
    void start();
    /// Sends a user-interface event for the named item; nothing while the library is not booted.
    void sendUIEvent(const std::string& itemName);
};

}  // namespace zelk::app
