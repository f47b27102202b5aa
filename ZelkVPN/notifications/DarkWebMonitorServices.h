#pragma once

#include <QImage>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ZelkAppCore/api/ResourceDownloader.h"
#include "ZelkAppCore/notifications/MQTTNotification.h"
#include "ZelkVPN/analytics/TrackingEvent.h"

namespace zelk::app {

/// The application's own notification of a breach message.
class DWMNotificationGenerating {
public:
    virtual ~DWMNotificationGenerating() noexcept = default;
    virtual std::optional<core::MQTTNotification> makeNotification(const core::MQTTNotification::Data& data) const = 0;
};

/// Replaces what a "dark_web_monitor" message says by the application's texts and
/// images with a button that opens the monitor; keeps its type, locale, expiry and metadata.
class DWMNotificationGenerator final : public DWMNotificationGenerating {
public:
    /// The application's link that opens the monitor's tab.
    static constexpr const char* actionAddress = "zelkvpn-sl://openDetectedLeaks";
    std::optional<core::MQTTNotification> makeNotification(const core::MQTTNotification::Data& data) const override;
};

class WebsiteIconProviderDelegate {
public:
    virtual ~WebsiteIconProviderDelegate() noexcept = default;
    virtual void didLoadIcon(const QImage& icon, const std::string& name) = 0;
};

/// Fetches each breached website's icon once, by lower-cased breach name. Main thread.
class WebsiteIconProvider final : public std::enable_shared_from_this<WebsiteIconProvider> {
public:
    /// `iconBase` none: the icon host's "/icons/".
    explicit WebsiteIconProvider(core::ResourceDownloading::Ptr downloader,
                                 std::optional<platform::URL> iconBase = std::nullopt);

    std::weak_ptr<WebsiteIconProviderDelegate> delegate;

    /// The icon when loaded; otherwise none, and the first call for a name starts its download.
    std::optional<QImage> icon(const std::string& name);

private:
    core::ResourceDownloading::Ptr downloader_;
    std::optional<platform::URL> iconBase_;
    std::map<std::string, std::optional<QImage>> icons_;
};

/// The monitor's usage events, category "dark_web_monitor", to every handler in order.
class DarkWebMonitorEventsTracker final {
public:
    explicit DarkWebMonitorEventsTracker(std::vector<AnalyticsTrackable::Ptr> eventHandlers)
        : eventHandlers_(std::move(eventHandlers)) {}
    void trackSubscriptionState(bool isOn) const;
    void trackKelvaraClick() const;
    void trackLeaks(std::int64_t uncleared, std::int64_t cleared) const;

private:
    void send(Constants::Analytics::Event::Action action, const std::optional<std::string>& label,
              std::optional<std::int64_t> value) const;
    std::vector<AnalyticsTrackable::Ptr> eventHandlers_;
};

}  // namespace zelk::app
