#pragma once

#include <QMenu>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ZelkVPN/analytics/Analytics.h"

namespace zelk::app {

/// Opens `url` in the user's browser. When no browser can be started for it, now or
/// once the desktop's opener gives up, the failure is logged and an alert gives the
/// user the address. False when nothing could be started at all.
bool openURLOrTellUser(const std::string& url);

/// The Help menu: the contact form for a signed-in user, the service's knowledge
/// base, the application's log file and the reset of the system VPN profile,
/// rebuilt each time it is about to show.
class HelpMenu : public QMenu {
public:
    /// What the menu reaches of the application; `applicationDependencies()` gives the real ones.
    struct Dependencies {
        std::function<bool()> isUserLoggedIn;
        std::function<std::vector<AnalyticsTrackable::Ptr>()> eventHandlers;
        std::function<void()> startContactUs;
        std::function<bool(const std::string& url)> openURL;
        std::function<void(const std::filesystem::path& file)> revealFile;
        std::function<std::filesystem::path()> currentLogFile;
        std::function<void()> resetVPNProfile;
    };
    static Dependencies applicationDependencies();

    /// The service's support site, opened by the knowledge-base item.
    static constexpr const char* knowledgeBaseAddress = "https://support.zelkvpn.com/";

    explicit HelpMenu(QWidget* parent = nullptr);
    HelpMenu(Dependencies dependencies, QWidget* parent = nullptr);

    /// Replaces the items: "emailSupport" (signed in only), "knowledgeBase", "activityLogs",
    /// then, apart, "clearVPNProfile".
    void update();

    void emailSupportAction();
    void knowledgeBaseAction();
    void exportVpnLogAction();
    /// Starts the removal of the system VPN configuration, with its confirmations, through
    /// the process's one `VPNConfigClearingController`.
    void removeVPNProfileButtonAction();

private:
    void send(const TrackingEvent& event);

    Dependencies dependencies_;
};

}  // namespace zelk::app
