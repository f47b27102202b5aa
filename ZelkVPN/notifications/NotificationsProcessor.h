#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ZelkAppCore/api/LoggerDescriber.h"
#include "ZelkAppCore/api/ResourceDownloader.h"
#include "ZelkAppCore/database/DBHelper.h"
#include "ZelkAppCore/notifications/MQTTNotification.h"
#include "ZelkVPN/analytics/UserNotificationEventsTracker.h"
#include "ZelkVPN/base/AppBundle.h"
#include "ZelkVPN/notifications/DarkWebMonitorServices.h"
#include "ZelkVPN/notifications/MQTTHandler.h"
#include "ZelkVPN/notifications/UserNotificationCenter.h"

namespace zelk::app {

/// `folder` with one path segment, the percent-encoded name followed by `extension`;
/// none for a name that is not plain.
std::optional<platform::URL> imageURL(const platform::URL& folder, const std::string& name,
                                      const std::string& extension = ".png");
/// Whether the application's resources hold an image of exactly this name.
bool hasResourceImage(const std::string& name);
/// "https://" and the bundle's setting `infoKey`, else `builtInHost`, followed by `path`.
std::optional<platform::URL> settingURL(const char* infoKey, const char* builtInHost, const std::string& path);

/// The process's downloader of notification images and website icons: answers
/// from its cache when it can.
const core::ResourceDownloading::Ptr& sharedResourceDownloader();

/// Where pushed links go: web links to the browser, links of the application's
/// own scheme to the application; any other link (local files, other programs'
/// schemes) is logged and dropped. Main thread.
class NotificationLinkOpener {
public:
    using Ptr = std::shared_ptr<NotificationLinkOpener>;
    static const Ptr& shared();

    /// Hands a web link to the browser; none: the desktop's opener.
    std::function<bool(const std::string& url)> openWeb;
    /// Handles a link of the application's scheme; the application sets it.
    std::function<void(const std::string& url)> openAppLink;
    core::LoggerDescriber::Ptr logger;

    /// Whether the link was handed on.
    bool open(const platform::URL& url) const;
};

/// Loads the images a notification names into the downloader's cache before it is shown.
class ImageProviding {
public:
    using Ptr = std::shared_ptr<ImageProviding>;
    virtual ~ImageProviding() noexcept = default;
    virtual const core::ResourceDownloading::Ptr& resourcesDownloader() const = 0;
    /// `completion` once, on the main queue, when every name has been dealt with.
    virtual void loadImages(const std::vector<std::string>& names, std::function<void()> completion) = 0;
    /// The image folder's URL of the name, none for a name that is not plain.
    virtual std::optional<platform::URL> imageURL(const std::string& name) const = 0;
};

class ImageProvider final : public ImageProviding {
public:
    /// `imageFolder` none: the download host's "/apps/macos/img".
    explicit ImageProvider(core::ResourceDownloading::Ptr downloader,
                           std::optional<platform::URL> imageFolder = std::nullopt);
    static const Ptr& shared();

    const core::ResourceDownloading::Ptr& resourcesDownloader() const override { return downloader_; }
    void loadImages(const std::vector<std::string>& names, std::function<void()> completion) override;
    std::optional<platform::URL> imageURL(const std::string& name) const override;

private:
    core::ResourceDownloading::Ptr downloader_;
    std::optional<platform::URL> imageFolder_;
};

/// Adds "utm_medium" = "push" and "utm_source" = "macOS" after the link's query items.
platform::URL addTrackingParameters(const platform::URL& url);

/// Decides what happens to each pushed message and to the user's reactions to a
/// notification: acknowledges, filters, stores, shows. Main thread.
class NotificationsProcessor final : public std::enable_shared_from_this<NotificationsProcessor> {
public:
    using Ptr = std::shared_ptr<NotificationsProcessor>;

    struct Dependencies {
        MQTTHandler::Ptr mqttHandler;
        core::DBHelper::Ptr dbHelper;
        std::shared_ptr<UserNotificationCenter> userNotificationCenter;
        ImageProviding::Ptr imagesProvider;
        std::shared_ptr<UserNotificationEventsTracking> eventsTracker;
        NotificationLinkOpener::Ptr links;
        /// Opens a notification's details window; the application sets it.
        std::function<void(const core::MQTTNotification&)> openDetails;
        /// The system's language code; none: the locale's.
        std::function<std::string()> languageCode;
        core::LoggerDescriber::Ptr logger;
    };

    /// Installs itself as the listener's receiver and the notification centre's.
    static Ptr make(Dependencies dependencies);
    /// The application's; none until the application made it (`setShared`).
    static const Ptr& shared();
    static void setShared(Ptr processor);

    std::function<void()> didSaveNotification;
    std::function<void()> didChangeNotificationsState;

    const core::DBHelper::Ptr& dbHelper() const { return d_.dbHelper; }
    const Dependencies& dependencies() const { return d_; }

    void process(core::MQTTNotification notification);
    bool shouldProcess(const core::MQTTNotification& notification) const;
    void markAsRead(const core::MQTTNotification& notification);
    void dismiss(const core::MQTTNotification& notification);
    void handleNotificationAction(const std::string& identifier);

    explicit NotificationsProcessor(Dependencies dependencies);

private:
    Dependencies d_;
    DWMNotificationGenerator dwmNotificationGenerator_;
    /// Messages whose images are loading: not stored yet, but no longer new.
    std::set<std::string> inFlight_;
};

}  // namespace zelk::app
