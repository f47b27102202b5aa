#include "ZelkVPN/analytics/Analytics.h"

#include <array>

#include "ZelkAppCore/connection/LastConnectionIntent.h"
#include "platform/dispatch/Clock.h"

namespace zelk::app {

std::string rawValue(ConnectSource source) {
    static const std::array<const char*, 33> values = {
        "widgetQuickConnect",
        "widgetFavorite",
        "autoConnect",
        "single click on map pin",
        "toolbar",
        "recents",
        "quickConnect",
        "tryAgain",
        "clicked on sidebar favorite item",
        "clicked on sidebar category item",
        "clicked on sidebar country item",
        "clicked on sidebar city item",
        "clicked on sidebar server item",
        "clicked on sidebar preset item",
        "serverList",
        "connect from search",
        "connect from search city",
        "statusBarRecents",
        "clicked connect on status bar quick connect button",
        "clicked connect on status bar favorite server",
        "clicked connect on status bar country",
        "clicked on status bar category item",
        "clicked on status bar city item",
        "clicked on status bar server item",
        "clicked on status bar preset item",
        "forceTouch",
        "clicked on a favorite server button using touch bar",
        "clicked on the connect button using touch bar",
        "connect on startup",
        "clicked on the quick connect button from the dock icon",
        "clicked on recent server from the dock icon",
        "clicked on preferences preset item",
        "reconnectKillSwitch",
    };
    return values.at(static_cast<std::size_t>(source));
}

std::string rawValue(SnoozeSource source) {
    switch (source) {
        case SnoozeSource::menubar: return "menubar";
        case SnoozeSource::toolbar: return "toolbar";
        case SnoozeSource::dockIcon: return "dockIcon";
        case SnoozeSource::touchBar: return "touchBar";
    }
    return {};
}

void sendEventToHandlers(const std::vector<AnalyticsTrackable::Ptr>& handlers, const std::string& category,
                         const std::string& action, const std::optional<std::string>& label) {
    for (const auto& handler : handlers) handler->sendEvent(category, action, label, std::nullopt, {});
}

void TalpaEventsService::start() { throw BootError("events library not available"); }

void TalpaEventsService::sendUIEvent(const std::string& /*itemName*/) {}

}  // namespace zelk::app
