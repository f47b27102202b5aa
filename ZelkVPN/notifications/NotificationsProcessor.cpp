/*
 * Takes pushed messages from delivery to display and carries out the user's reaction to a system
 * notification. A message given to process() is acknowledged, filtered by language, checked
 * against the database and the in-flight set, and then waits for its images; the completion shows
 * it, stores it and reports it as stored. The in-flight set covers the gap between acceptance and
 * storage. Reactions return through handleNotificationAction(), which marks the notification read
 * before it opens a link or the details. The callbacks and the image completion hold the processor
 * weakly, so it must be owned by a shared pointer, as make() arranges.
 */
#include "ZelkVPN/notifications/NotificationsProcessor.h"

#include <QLocale>

#include <algorithm>

#include "ZelkVPN/base/AppBundle.h"
#include "ZelkVPN/base/AppLogger.h"
#include "platform/bundle/Bundle.h"
#include "platform/desktop/DesktopServices.h"
#include "platform/dispatch/DispatchQueue.h"

namespace zelk::app {

using core::MQTTNotification;
using EventType = MQTTNotification::Event::EventType;

namespace {

// No event and an event without a type both give none, which equals no EventType; a match
// therefore also proves that the event is present.
std::optional<EventType> typeOf(const MQTTNotification& notification) {
    const auto& event = notification.message().data.event;
    return event ? event->type : std::nullopt;
}

// The reference points into the notification: copy the ID before that notification is moved or
// replaced.
const std::string& idOf(const MQTTNotification& notification) { return notification.message().data.metadata.messageID; }

std::string lowercased(std::string text) {
    // std::tolower has no defined result for negative characters, hence the unsigned char
    // parameter for bytes above 0x7F.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

std::optional<platform::URL> imageURL(const platform::URL& folder, const std::string& name,
                                      const std::string& extension) {
    if (!isPlainImageName(name)) return std::nullopt;
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string segment;
    // Works byte by byte: a space, 0x20, becomes %20, and the UTF-8 pair C3 A9 becomes %C3%A9. A
    // slash would become %2F, so the result stays one path segment.
    for (const char c : name + extension) {
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                           (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
        if (plain) {
            segment += c;
        } else {
            segment += '%';
            segment += hex[byte >> 4];
            segment += hex[byte & 0x0F];
        }
    }
    auto components = folder.components();
    if (components.percentEncodedPath.empty() || components.percentEncodedPath.back() != '/')
        components.percentEncodedPath += '/';
    components.percentEncodedPath += segment;
    return platform::URL::makeAbsolute(components.string());
}

bool hasResourceImage(const std::string& name) {
    if (!isPlainImageName(name)) return false;
    const auto bundle = platform::Bundle::main();
    return bundle && (bundle->path("images/" + name, "svg") || bundle->path("images/" + name, "png"));
}

std::optional<platform::URL> settingURL(const char* infoKey, const char* builtInHost, const std::string& path) {
    std::string host = builtInHost;
    if (const auto bundle = platform::Bundle::main()) {
        // An empty setting counts as absent and leaves the built-in host in place.
        if (auto value = bundle->object(infoKey); value && !value->empty()) host = *value;
    }
    // Nothing is put between host and path, so a non-empty path must bring its own leading slash.
    return platform::URL::makeAbsolute("https://" + host + path);
}

const core::ResourceDownloading::Ptr& sharedResourceDownloader() {
    // Made on first use and never deleted, so the returned reference stays valid even while other
    // statics are destroyed at exit.
    static const auto* const downloader = new core::ResourceDownloading::Ptr(
        std::make_shared<core::ResourceDownloader>(platform::CachePolicy::returnCacheDataElseLoad));
    return *downloader;
}

const NotificationLinkOpener::Ptr& NotificationLinkOpener::shared() {
    static const auto* const opener = new Ptr(std::make_shared<NotificationLinkOpener>());
    return *opener;
}

bool NotificationLinkOpener::open(const platform::URL& url) const {
    // Schemes are case-insensitive: "HTTPS" has to be taken for a web link too.
    const auto scheme = lowercased(url.scheme());
    const auto& text = url.absoluteString();
    if (scheme == "http" || scheme == "https") {
        return openWeb ? openWeb(text) : platform::DesktopServices::openURL(text);
    }
    // Without openAppLink, a link of the application's own scheme falls through to the error below
    // and counts as not handed on.
    if (scheme == "zelkvpn-sl" && openAppLink) {
        openAppLink(text);
        return true;
    }
    const auto log = logger ? logger : std::make_shared<AppLogger>();
    log->error("[MQTT] Not opening a pushed link of scheme '" + scheme + "'");
    return false;
}

ImageProvider::ImageProvider(core::ResourceDownloading::Ptr downloader, std::optional<platform::URL> imageFolder)
    : downloader_(std::move(downloader)),
      imageFolder_(imageFolder ? std::move(imageFolder)
                               : settingURL(notificationImagesHostInfoKey, "cdn.zelkvpn.com", "/apps/macos/img")) {}

const ImageProviding::Ptr& ImageProvider::shared() {
    static const auto* const provider = new Ptr(std::make_shared<ImageProvider>(sharedResourceDownloader()));
    return *provider;
}

std::optional<platform::URL> ImageProvider::imageURL(const std::string& name) const {
    if (!imageFolder_) return std::nullopt;
    // The qualifier is needed because this member hides the free function of the same name.
    return app::imageURL(*imageFolder_, name);
}

void ImageProvider::loadImages(const std::vector<std::string>& names, std::function<void()> completion) {
    // Starts at 1 for the loop itself, so that a download finishing early can't reach zero while
    // names are still being added. With two downloads it rises to 3; their two callbacks and the
    // final leave() bring it to 0. With nothing to download, that final call alone completes,
    // still asynchronously.
    auto remaining = std::make_shared<std::size_t>(1);
    auto leave = [remaining, completion = std::move(completion)] {
        if (--*remaining == 0) platform::DispatchQueue::main()->async(completion);
    };
    for (const auto& name : names) {
        if (hasResourceImage(name)) continue;
        const auto url = imageURL(name);
        if (!url) continue;
        ++*remaining;
        // The image itself is not kept: the download fills the downloader's cache.
        downloader_->downloadResource(*url, [leave](std::optional<core::Data>) { leave(); });
    }
    leave();
}

platform::URL addTrackingParameters(const platform::URL& url) {
    auto components = url.components();
    const std::string items = "utm_medium=push&utm_source=macOS";
    const auto& query = components.percentEncodedQuery;
    // "a=1" becomes "a=1&utm_medium=push&utm_source=macOS"; a missing or empty query becomes the
    // two items without a leading "&".
    components.percentEncodedQuery = query && !query->empty() ? *query + "&" + items : items;
    auto result = platform::URL::makeAbsolute(components.string());
    // If the extended text doesn't form a URL, the link is used without the parameters.
    return result ? *result : url;
}

// The logger and the link opener get defaults here, so the methods use them unchecked. process()
// also uses the handler, database, images provider and notification centre unchecked: they must be
// set before it runs.
NotificationsProcessor::NotificationsProcessor(Dependencies dependencies) : d_(std::move(dependencies)) {
    if (!d_.logger) d_.logger = std::make_shared<AppLogger>();
    if (!d_.links) d_.links = NotificationLinkOpener::shared();
}

NotificationsProcessor::Ptr NotificationsProcessor::make(Dependencies dependencies) {
    auto processor = std::make_shared<NotificationsProcessor>(std::move(dependencies));
    // The processor owns the handler and the centre, which keep these callbacks; a strong capture
    // would form a cycle and none of them would be freed.
    std::weak_ptr<NotificationsProcessor> weak = processor;
    if (processor->d_.mqttHandler) {
        processor->d_.mqttHandler->didReceiveNotification = [weak](const MQTTNotification& notification) {
            if (auto self = weak.lock()) self->process(notification);
        };
    }
    if (processor->d_.userNotificationCenter) {
        processor->d_.userNotificationCenter->notificationActionCallback = [weak](const std::string& identifier) {
            if (auto self = weak.lock()) self->handleNotificationAction(identifier);
        };
    }
    return processor;
}

namespace {
NotificationsProcessor::Ptr& sharedSlot() {
    static auto* const slot = new NotificationsProcessor::Ptr;
    return *slot;
}
}  // namespace

const NotificationsProcessor::Ptr& NotificationsProcessor::shared() { return sharedSlot(); }
void NotificationsProcessor::setShared(Ptr processor) { sharedSlot() = std::move(processor); }

// Dark web messages pass whatever their locale. Others need a userLocale that equals the system
// language or "en": on a "de_DE" system the language is "de", so "de" and "en" pass, while "fr" or
// no locale does not.
bool NotificationsProcessor::shouldProcess(const MQTTNotification& notification) const {
    const auto& event = notification.message().data.event;
    if (event && event->type == EventType::darkWebMonitor) return true;
    if (!event || !event->attributes.userLocale) return false;
    const auto& locale = *event->attributes.userLocale;
    std::string language;
    if (d_.languageCode) {
        language = d_.languageCode();
    } else {
        language = QLocale::system().name().section(u'_', 0, 0).toStdString();
    }
    return locale == language || locale == "en";
}

void NotificationsProcessor::process(MQTTNotification notification) {
    // Delivery is acknowledged before any filtering, so dropped and repeated messages are
    // acknowledged too.
    d_.mqttHandler->acknowledgeDelivery(notification);
    const auto id = idOf(notification);
    // Its acknowledgements wait for the notification to be stored, after its images.
    if (!shouldProcess(notification)) {
        // While a message with this ID is still loading its images, it is not reported as dropped,
        // since that one is yet to be stored.
        if (!inFlight_.count(id)) d_.mqttHandler->notificationDropped(id);
        return;
    }
    // A message whose images still load is no longer new either: storing it twice would
    // replace the record and lose the acknowledgements kept with it.
    if (inFlight_.count(id) || d_.dbHelper->notification(id)) {
        d_.logger->error("[MQTT] Repeating messageID: " + id);
        if (const auto acks = d_.dbHelper->ackMessages(id)) d_.mqttHandler->republishAcks(*acks);
        return;
    }
    if (typeOf(notification) == EventType::darkWebMonitor) {
        auto generated = dwmNotificationGenerator_.makeNotification(notification.message().data);
        if (!generated) {
            d_.mqttHandler->notificationDropped(id);
            return;
        }
        notification = std::move(*generated);
    }
    // This is the ID of the received message, while the completion erases the ID of the
    // notification it stores. A generated notification therefore has to keep the message's ID, or
    // the entry would remain.
    inFlight_.insert(id);
    std::weak_ptr<NotificationsProcessor> weak = weak_from_this();
    // Read before the call, because the capture below moves the notification away.
    const auto names = notification.imageNames();
    d_.imagesProvider->loadImages(names, [weak, notification = std::move(notification)] {
        auto self = weak.lock();
        if (!self) return;
        const auto& messageID = idOf(notification);
        self->inFlight_.erase(messageID);
        // Looked up again because the record may have been added while the images loaded; then it
        // is neither shown nor stored twice, but still reported as stored.
        if (!self->d_.dbHelper->notification(messageID)) {
            self->d_.userNotificationCenter->notify(notification);
            self->d_.dbHelper->add(notification);
            if (self->didSaveNotification) self->didSaveNotification();
        }
        self->d_.mqttHandler->notificationStored(messageID);
    });
}

void NotificationsProcessor::markAsRead(const MQTTNotification& notification) {
    // The record is updated before didChangeNotificationsState runs, so that a listener counting
    // unread notifications sees the new state.
    d_.dbHelper->markNotificationAsUserRead(idOf(notification));
    d_.mqttHandler->acknowledge(notification, core::AckMessage::Payload::TrackType::clicked,
                                core::AckMessage::Topic::ack);
    if (didChangeNotificationsState) didChangeNotificationsState();
    if (!d_.eventsTracker) return;
    if (typeOf(notification) == EventType::contentNotificationWithoutDetails) {
        d_.eventsTracker->trackProceeded(notification, notification.message().data.event->attributes.actionTitle);
    } else {
        d_.eventsTracker->trackOpened(notification);
    }
}

void NotificationsProcessor::dismiss(const MQTTNotification& notification) {
    const auto& id = idOf(notification);
    d_.dbHelper->markNotificationAsPrompted(id);
    const auto& event = notification.message().data.event;
    // A notification with an action title is only marked as prompted and keeps its unread state;
    // one without has nothing left to act on and becomes read as well.
    if (!event || !event->attributes.actionTitle) d_.dbHelper->markNotificationAsUserRead(id);
    d_.mqttHandler->acknowledge(notification, core::AckMessage::Payload::TrackType::cleared,
                                core::AckMessage::Topic::ack);
    if (didChangeNotificationsState) didChangeNotificationsState();
}

// The identifier is looked up as a message ID; an unknown one is ignored.
void NotificationsProcessor::handleNotificationAction(const std::string& identifier) {
    const auto notification = d_.dbHelper->notification(identifier);
    if (!notification) return;
    markAsRead(*notification);
    if (typeOf(*notification) == EventType::contentNotificationWithoutDetails) {
        std::optional<platform::URL> link = notification->message().data.event->attributes.actionUrl;
        const auto& part = notification->message().notification;
        // The event's own URL takes precedence; the first listed action is the fallback. With
        // neither, the notification is marked read and nothing opens.
        if (!link && part && !part->actions.empty()) link = part->actions.front().url;
        if (link) d_.links->open(addTrackingParameters(*link));
        return;
    }
    if (d_.openDetails) d_.openDetails(*notification);
}

}  // namespace zelk::app
