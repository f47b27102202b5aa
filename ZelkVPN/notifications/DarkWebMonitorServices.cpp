/*
 * Turns breach messages into the application's own notification, fetches website icons and reports
 * the monitor's usage events. The three classes share no state. The generator converts message
 * data into an optional notification and keeps nothing. The icon provider answers at once from its
 * cache, and a finished download is announced later through its delegate. The tracker sends its
 * events through one method to the handlers it was given.
 */
#include "ZelkVPN/notifications/DarkWebMonitorServices.h"

#include <algorithm>

#include "ZelkVPN/analytics/AnalyticsConstants.h"
#include "ZelkVPN/base/AppBundle.h"
#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/notifications/NotificationsProcessor.h"

namespace zelk::app {

using core::MQTTNotification;

std::optional<MQTTNotification> DWMNotificationGenerator::makeNotification(const MQTTNotification::Data& data) const {
    // Messages of another type, or with no event, give none. Past this check data.event is known
    // to be set, which the reads of the locale and expiry below rely on.
    if (!data.event || data.event->type != MQTTNotification::Event::EventType::darkWebMonitor) return std::nullopt;
    const auto address = platform::URL::make(actionAddress);
    if (!address) return std::nullopt;
    using Element = MQTTNotification::VisualElement;
    using Type = MQTTNotification::VisualElementType;
    MQTTNotification::Attributes attributes;
    attributes.iconName = "dwm_breach_notification_icon";
    attributes.shortTitle = strings::dwmNotificationTitle();
    attributes.shortBody = strings::dwmNotificationText();
    attributes.actionTitle = strings::dwmNotificationButton();
    attributes.content = std::vector<Element>{
        Element(Type::image, std::string("dwm_breach_notification_hero")),
        Element(Type::headline, std::nullopt, strings::dwmNotificationDetailsTitle()),
        Element(Type::bodyText, std::nullopt, strings::dwmNotificationDetailsText1()),
        Element(Type::bodyText, std::nullopt, strings::dwmNotificationDetailsText2()),
    };
    attributes.callToActionTitle = strings::dwmNotificationDetailsButton();
    attributes.callToActionUrl = *address;
    attributes.userLocale = data.event->attributes.userLocale;
    attributes.expiresAt = data.event->attributes.expiresAt;

    MQTTNotification::Message message;
    // The metadata is carried over as it came, so the message ID that MQTTHandler::acknowledge
    // sends back is still the one received.
    message.data.metadata = data.metadata;
    message.data.event = MQTTNotification::Event{.type = data.event->type, .attributes = std::move(attributes)};
    message.notification = MQTTNotification::Notification{
        .title = strings::dwmNotificationTitle(),
        .body = strings::dwmNotificationText(),
        .actions = {MQTTNotification::Action{.name = strings::dwmNotificationButton(), .url = *address}}};
    return MQTTNotification(std::move(message));
}

WebsiteIconProvider::WebsiteIconProvider(core::ResourceDownloading::Ptr downloader,
                                         std::optional<platform::URL> iconBase)
    : downloader_(std::move(downloader)),
      iconBase_(iconBase ? std::move(iconBase) : settingURL(websiteIconsHostInfoKey, "icons.zelkvpn.com", "/icons/")) {}

std::optional<QImage> WebsiteIconProvider::icon(const std::string& name) {
    if (const auto found = icons_.find(name); found != icons_.end()) return found->second;
    // Marks the name as asked for before anything can fail or finish. Later calls then find the
    // entry and start no second download, and a rejected name or a failed download stays none
    // while the provider lives. Setting it after the request could overwrite an icon that a
    // downloader delivers within the call.
    icons_[name] = std::nullopt;
    // Breach names come from the service: one that is no plain name asks for nothing.
    const auto url = iconBase_ ? imageURL(*iconBase_, name) : std::nullopt;
    if (!url) return std::nullopt;
    std::weak_ptr<WebsiteIconProvider> weak = weak_from_this();
    downloader_->downloadResource(*url, [weak, name](std::optional<core::Data> data) {
        auto self = weak.lock();
        if (!self || !data) return;
        QImage image;
        if (!image.loadFromData(reinterpret_cast<const uchar*>(data->data()), static_cast<int>(data->size()))) return;
        // Stored before the listener hears of it, so a listener that calls icon() from didLoadIcon
        // gets the image.
        self->icons_[name] = image;
        if (auto listener = self->delegate.lock()) listener->didLoadIcon(image, name);
    });
    return std::nullopt;
}

void DarkWebMonitorEventsTracker::send(Constants::Analytics::Event::Action action,
                                       const std::optional<std::string>& label,
                                       std::optional<std::int64_t> value) const {
    const auto category = rawValue(Constants::Analytics::Event::Category::darkWebMonitor);
    for (const auto& handler : eventHandlers_) {
        if (handler) handler->sendEvent(category, rawValue(action), label, value, {});
    }
}

void DarkWebMonitorEventsTracker::trackSubscriptionState(bool isOn) const {
    send(Constants::Analytics::Event::Action::dwmState, std::string(isOn ? "on" : "off"), std::nullopt);
}

void DarkWebMonitorEventsTracker::trackKelvaraClick() const {
    send(Constants::Analytics::Event::Action::dwmKelvaraClick, std::nullopt, std::nullopt);
}

// One call gives two events: trackLeaks(3, 5) sends 3 as the value of dwmUnclearedLeaks and then 5
// as that of dwmClearedLeaks.
void DarkWebMonitorEventsTracker::trackLeaks(std::int64_t uncleared, std::int64_t cleared) const {
    send(Constants::Analytics::Event::Action::dwmUnclearedLeaks, std::nullopt, uncleared);
    send(Constants::Analytics::Event::Action::dwmClearedLeaks, std::nullopt, cleared);
}

}  // namespace zelk::app
