/*
 * Drives the notification panel, which is closed, shows banners or shows the full list. Database
 * reads run in the background and return on the main queue, where they become banner or row models
 * published through observable state. Banners come from awaiting notifications, expire on a timer
 * and leave when acted on or dismissed; opening the list replaces them. A generation counter,
 * raised whenever banners go, exposes reads begun before that, which are then repeated.
 * didFinishStateTransition() must be called after each change of state, as it does the follow-up
 * work for the list and closed states.
 */
#include "ZelkVPN/notifications/NotificationsViewModel.h"

#include <algorithm>

#include "platform/dispatch/Clock.h"

namespace zelk::app {

using core::MQTTNotification;
using EventType = MQTTNotification::Event::EventType;

namespace {

// Creation times and expiry checks both use this clock, so they remain comparable when another
// clock is current.
std::chrono::system_clock::time_point dispatchDate() { return platform::DispatchClock::current()->date(); }

/// The four texts both a banner and a row need; none when one of the three required is missing.
template <class DTO>
std::optional<DTO> describedBy(const MQTTNotification& notification) {
    const auto& event = notification.message().data.event;
    if (!event) return std::nullopt;
    const auto& attributes = event->attributes;
    if (!attributes.iconName || !attributes.shortTitle || !attributes.shortBody) return std::nullopt;
    DTO dto;
    dto.imageName = *attributes.iconName;
    dto.title = *attributes.shortTitle;
    dto.subtitle = *attributes.shortBody;
    dto.actionButtonTitle = attributes.actionTitle;
    return dto;
}

bool hasActionTitle(const MQTTNotification& notification) {
    const auto& event = notification.message().data.event;
    return event && event->attributes.actionTitle;
}

}  // namespace

const std::string& notificationID(const MQTTNotification& notification) {
    return notification.message().data.metadata.messageID;
}

void loadNotificationImage(const ImageProviding::Ptr& imagesProvider, const std::string& name,
                           std::function<void(std::optional<QImage>)> completion) {
    // A bundled image avoids the download. If the resource exists but can't be decoded, the search
    // goes on to the image folder.
    if (hasResourceImage(name)) {
        if (QImage found = imageNamed(name); !found.isNull()) return completion(found);
    }
    const auto url = imagesProvider ? imagesProvider->imageURL(name) : std::nullopt;
    // Here, as for a bundled image, the completion runs before this function returns; callers
    // can't count on it being asynchronous.
    if (!url) return completion(std::nullopt);
    imagesProvider->resourcesDownloader()->downloadResource(
        *url, [completion = std::move(completion)](std::optional<core::Data> data) {
            QImage loaded;
            // Missing, empty and undecodable data all end in none, so the completion gets either a
            // usable image or nothing.
            if (data && !data->empty() &&
                loaded.loadFromData(reinterpret_cast<const uchar*>(data->data()), static_cast<int>(data->size()))) {
                return completion(loaded);
            }
            completion(std::nullopt);
        });
}

// ---- provider

NotificationsProvider::~NotificationsProvider() { work_.waitUntilDone(); }

// The member pointer selects the query, so both lists share one path: query on a global queue,
// then completion on main. The closure holds the database itself and needs the provider only to
// see whether it still exists.
void NotificationsProvider::read(std::vector<MQTTNotification> (core::DBHelper::*query)(), Completion completion) {
    std::weak_ptr<NotificationsProvider> weak = weak_from_this();
    // The reader never holds the provider, so that the provider never goes on its thread.
    dispatchOnGlobal([weak, db = dbHelper, query, completion = std::move(completion), token = work_.begin()] {
        std::vector<MQTTNotification> notifications;
        // If the provider is gone, the completion still runs, with an empty list.
        if (!weak.expired()) notifications = ((*db).*query)();
        dispatchOnMain([completion, notifications = std::move(notifications)] { completion(notifications); });
    });
}

void NotificationsProvider::activeNotifications(Completion completion) {
    read(&core::DBHelper::activeNotifications, std::move(completion));
}

void NotificationsProvider::awaitingNotifications(Completion completion) {
    read(&core::DBHelper::awaitingNotifications, std::move(completion));
}

// Unlike the two lists, the count is read at once on the calling thread.
std::int64_t NotificationsProvider::unpromptedAndUnreadCount() {
    return dbHelper->unpromptedAndUnreadNotificationsCount();
}

// ---- banner and row

NotificationsSingleViewModel::NotificationsSingleViewModel(MQTTNotification notification_, DTO dto_,
                                                           ImageProviding::Ptr imagesProvider_)
    : notification(std::move(notification_)),
      createdAt(dispatchDate()),
      dto(std::move(dto_)),
      imagesProvider(std::move(imagesProvider_)) {}

// Returns null when icon name, short title or short body is missing, so callers must check. The
// banner's lifetime starts here, since the constructor stamps createdAt.
NotificationsSingleViewModel::Ptr NotificationsSingleViewModel::make(MQTTNotification notification,
                                                                     ImageProviding::Ptr imagesProvider) {
    auto dto = describedBy<DTO>(notification);
    if (!dto) return nullptr;
    return std::make_shared<NotificationsSingleViewModel>(std::move(notification), std::move(*dto),
                                                          std::move(imagesProvider));
}

void NotificationsSingleViewModel::loadImage() {
    // A model dropped before its image arrives is not kept alive by the download; the late image
    // is discarded.
    std::weak_ptr<NotificationsSingleViewModel> weak = weak_from_this();
    loadNotificationImage(imagesProvider, dto.wrappedValue().imageName, [weak](std::optional<QImage> loaded) {
        if (auto self = weak.lock()) self->image.setWrappedValue(std::move(loaded));
    });
}

NotificationsListCellViewModel::NotificationsListCellViewModel(MQTTNotification notification_, DTO dto_,
                                                               ImageProviding::Ptr imagesProvider_)
    : notification(std::move(notification_)), dto(std::move(dto_)), imagesProvider(std::move(imagesProvider_)) {}

// The age text and both flags are taken at this moment, before the notification is moved into the
// row. They show the state as read from the database, not later changes. As with banners, null
// means a required text is missing.
NotificationsListCellViewModel::Ptr NotificationsListCellViewModel::make(MQTTNotification notification,
                                                                         ImageProviding::Ptr imagesProvider) {
    auto dto = describedBy<DTO>(notification);
    if (!dto) return nullptr;
    dto->timeAgo = relativeTimeText(notification.receivedDate());
    dto->isPrompted = notification.isPrompted;
    dto->isRead = notification.isRead;
    return std::make_shared<NotificationsListCellViewModel>(std::move(notification), std::move(*dto),
                                                            std::move(imagesProvider));
}

void NotificationsListCellViewModel::loadImage() {
    std::weak_ptr<NotificationsListCellViewModel> weak = weak_from_this();
    loadNotificationImage(imagesProvider, dto.wrappedValue().imageName, [weak](std::optional<QImage> loaded) {
        if (auto self = weak.lock()) self->image.setWrappedValue(std::move(loaded));
    });
}

// ---- the centre

NotificationsViewModel::NotificationsViewModel(std::shared_ptr<NotificationsCoordinating> coordinator_,
                                               NotificationsProviding::Ptr notificationsProvider_,
                                               NotificationsProcessor::Ptr notificationsProcessor_,
                                               std::shared_ptr<UserNotificationCenter> userNotificationCenter_,
                                               ImageProviding::Ptr imagesProvider_,
                                               std::shared_ptr<UserNotificationEventsTracking> eventsTracker_)
    : coordinator(std::move(coordinator_)),
      notificationsProvider(std::move(notificationsProvider_)),
      notificationsProcessor(std::move(notificationsProcessor_)),
      userNotificationCenter(std::move(userNotificationCenter_)),
      imagesProvider(std::move(imagesProvider_)),
      eventsTracker(std::move(eventsTracker_)) {}

NotificationsViewModel::~NotificationsViewModel() {
    // Cancelled explicitly so that the timer doesn't go on firing for a model that no longer
    // exists.
    if (singleNotificationExpirationTimer_) singleNotificationExpirationTimer_->cancel();
}

void NotificationsViewModel::viewDidAppear() {
    // While the list is open, banners are not fetched; the closed transition does it later.
    if (state.wrappedValue().case_ != State::Case::list) refreshSingles();
    std::weak_ptr<NotificationsViewModel> weak = weak_from_this();
    // The processor outlives a panel and has one slot for each callback, so they hold this model
    // weakly and replace those of an earlier one.
    notificationsProcessor->didSaveNotification = [weak] {
        if (auto self = weak.lock(); self && self->state.wrappedValue().case_ != State::Case::list)
            self->refreshSingles();
    };
    notificationsProcessor->didChangeNotificationsState = [weak] {
        if (auto self = weak.lock()) self->refreshUnreadState();
    };
    // Appearing twice without disappearing would otherwise leave two timers running.
    if (singleNotificationExpirationTimer_) singleNotificationExpirationTimer_->cancel();
    singleNotificationExpirationTimer_ =
        platform::DispatchTimer::scheduled(std::chrono::milliseconds(static_cast<int>(expirationTimerInterval * 1000)),
                                           true, platform::DispatchQueue::main(), [weak] {
                                               if (auto self = weak.lock()) self->removeExpiredSingleNotifications();
                                           });
    refreshUnreadState();
}

// Only expiry stops here. The processor's callbacks stay, so new messages still reach the banners,
// and createdAt is kept: a banner that outlived its time while hidden goes at the first tick after
// the panel reappears.
void NotificationsViewModel::viewWillDisappear() {
    if (singleNotificationExpirationTimer_) singleNotificationExpirationTimer_->cancel();
    singleNotificationExpirationTimer_.reset();
}

void NotificationsViewModel::refreshSingles() {
    std::weak_ptr<NotificationsViewModel> weak = weak_from_this();
    // Remembered when the read starts. If it is 3 now and a banner is closed before the result
    // arrives, the counter is 4 by then and the result is read anew.
    const auto generation = singlesGeneration_;
    notificationsProvider->awaitingNotifications([weak, generation](std::vector<MQTTNotification> notifications) {
        auto self = weak.lock();
        if (!self) return;
        // Read before a banner went: it would bring that banner back, with a new life. Read again.
        if (generation != self->singlesGeneration_) return self->refreshSingles();
        self->showSingles(notifications);
    });
}

void NotificationsViewModel::refreshUnreadState() {
    const auto count = notificationsProvider->unpromptedAndUnreadCount();
    hasUnpromptedAndUnreadNotifications.setWrappedValue(count > 0);
    // The badge gets zero as well, so that an old number can be cleared.
    if (setDockBadge) setDockBadge(count);
}

void NotificationsViewModel::showSingles(const std::vector<MQTTNotification>& notifications) {
    const auto& current = state.wrappedValue();
    // The list may have been opened while the read was under way; banners must not replace it.
    if (current.case_ == State::Case::list) return;
    const auto banners = current.singles;
    // Compares IDs in order, so a changed order counts as a change. An identical sequence,
    // including two empty ones, leaves the state alone and spares observers an update.
    const bool sameIDs = std::equal(banners.begin(), banners.end(), notifications.begin(), notifications.end(),
                                    [](const NotificationsSingleViewModel::Ptr& banner, const MQTTNotification& n) {
                                        return notificationID(banner->notification) == notificationID(n);
                                    });
    if (sameIDs) return;
    refreshUnreadState();
    std::vector<NotificationsSingleViewModel::Ptr> updated;
    for (const auto& notification : notifications) {
        // Banners already shown keep their model, and with it their image and creation time; a new
        // model would restart the lifetime. With A and B on screen and B and C awaiting, B is
        // reused, C is made and A goes.
        const auto kept = std::find_if(banners.begin(), banners.end(), [&](const auto& banner) {
            return notificationID(banner->notification) == notificationID(notification);
        });
        if (kept != banners.end()) {
            updated.push_back(*kept);
        } else if (auto made = NotificationsSingleViewModel::make(notification, imagesProvider)) {
            updated.push_back(std::move(made));
        }
    }
    // A single state always carries at least one banner; when none is left, the panel closes.
    state.setWrappedValue(updated.empty() ? State::closed() : State::single(std::move(updated)));
}

void NotificationsViewModel::removeExpiredSingleNotifications() {
    const auto& current = state.wrappedValue();
    if (current.case_ != State::Case::single) return;
    const auto now = dispatchDate();
    const auto lifetime = std::chrono::duration<double>(singleNotificationDTOExpirationTime);
    std::vector<NotificationsSingleViewModel::Ptr> expired;
    std::vector<NotificationsSingleViewModel::Ptr> rest;
    // The comparison is strict: a banner exactly as old as the lifetime stays until a later tick.
    for (const auto& banner : current.singles) {
        (now - banner->createdAt > lifetime ? expired : rest).push_back(banner);
    }
    if (expired.empty()) return;
    // Raised before the database changes, so a read already under way, which may still contain
    // these banners, is not shown.
    ++singlesGeneration_;
    for (const auto& banner : expired) {
        notificationsProcessor->dbHelper()->markNotificationAsClosed(notificationID(banner->notification));
        if (notificationsProcessor->didChangeNotificationsState) notificationsProcessor->didChangeNotificationsState();
    }
    state.setWrappedValue(rest.empty() ? State::closed() : State::single(std::move(rest)));
}

// Acts only while banners are shown. An unknown ID removes nothing, but the state is still
// published again.
void NotificationsViewModel::removeSingle(const std::string& withID) {
    const auto& current = state.wrappedValue();
    if (current.case_ != State::Case::single) return;
    ++singlesGeneration_;
    // Works on a copy, since the published state must stay intact until the new one replaces it.
    auto rest = current.singles;
    rest.erase(std::remove_if(rest.begin(), rest.end(),
                              [&](const auto& banner) { return notificationID(banner->notification) == withID; }),
               rest.end());
    state.setWrappedValue(rest.empty() ? State::closed() : State::single(std::move(rest)));
}

void NotificationsViewModel::openList() {
    // The list state comes first, so that banner results arriving during the load are ignored.
    // Rows follow in listDidLoad().
    state.setWrappedValue(State::list());
    listState.setWrappedValue({ListState::Case::loading, {}});
    std::weak_ptr<NotificationsViewModel> weak = weak_from_this();
    notificationsProvider->activeNotifications([weak](std::vector<MQTTNotification> notifications) {
        if (auto self = weak.lock()) self->listDidLoad(notifications);
    });
}

void NotificationsViewModel::listDidLoad(const std::vector<MQTTNotification>& notifications) {
    std::vector<NotificationsListCellViewModel::Ptr> rows;
    for (const auto& notification : notifications) {
        if (auto row = NotificationsListCellViewModel::make(notification, imagesProvider)) rows.push_back(row);
    }
    // Notifications lacking a required text make no row, so the list can be empty even though the
    // database returned some.
    if (rows.empty()) {
        listState.setWrappedValue({ListState::Case::empty, {}});
    } else {
        listState.setWrappedValue({ListState::Case::ok, std::move(rows)});
    }
    // Rows are built before this marking and so still show as unread what was unread on opening.
    // If the list was closed during the load, nothing is marked, as the user hasn't seen it.
    if (state.wrappedValue().case_ == State::Case::list) markReadWithoutAction(notifications);
}

void NotificationsViewModel::markReadWithoutAction(const std::vector<MQTTNotification>& notifications) {
    for (const auto& notification : notifications) {
        // A notification with an action title stays unread until the user acts on it; seeing it in
        // the list is not enough.
        if (hasActionTitle(notification) || notification.isRead) continue;
        notificationsProcessor->dbHelper()->markNotificationAsUserRead(notificationID(notification));
    }
}

void NotificationsViewModel::closeList() { state.setWrappedValue(State::closed()); }

void NotificationsViewModel::didFinishStateTransition(const State& to) {
    switch (to.case_) {
        case State::Case::list:
            // Opening the list also takes the banners away, so reads begun before it are outdated.
            ++singlesGeneration_;
            notificationsProcessor->dbHelper()->markAllNotificationsAsPrompted();
            if (notificationsProcessor->didChangeNotificationsState)
                notificationsProcessor->didChangeNotificationsState();
            break;
        case State::Case::closed:
            // The state may have moved on to the list again while the closing finished; banners
            // are fetched only if it hasn't.
            if (state.wrappedValue().case_ != State::Case::list) refreshSingles();
            break;
        case State::Case::single: break;
    }
}

void NotificationsViewModel::performAction(const NotificationsSingleViewModel::Ptr& viewModel) {
    // The banner's model goes with the banner: keep what it says.
    const auto notification = viewModel->notification;
    // removeSingle() raises the counter only while banners are shown; this covers a panel that has
    // already changed state. Raising it twice does no harm, as only a difference matters.
    ++singlesGeneration_;
    notificationsProcessor->markAsRead(notification);
    removeSingle(notificationID(notification));
    // Comes last, so the record and the panel are up to date before a browser or details window
    // opens.
    open(notification);
}

// Same order as performAction(), but the notification is dismissed rather than marked read by a
// click, and nothing opens.
void NotificationsViewModel::closeSingle(const NotificationsSingleViewModel::Ptr& viewModel) {
    const auto notification = viewModel->notification;
    ++singlesGeneration_;
    notificationsProcessor->dismiss(notification);
    removeSingle(notificationID(notification));
}

void NotificationsViewModel::performListAction(const NotificationsListCellViewModel::Ptr& viewModel) {
    // Copied because closing the list may release the row and its model before open() needs the
    // notification.
    const auto notification = viewModel->notification;
    notificationsProcessor->markAsRead(notification);
    state.setWrappedValue(State::closed());
    open(notification);
}

// Follows the same choice as the processor's handleNotificationAction(): notifications without
// details open their link, the event's URL before the first action's, and others open the details.
// It doesn't mark anything as read; callers do that first.
void NotificationsViewModel::open(const MQTTNotification& notification) {
    const auto& event = notification.message().data.event;
    if (event && event->type == EventType::contentNotificationWithoutDetails) {
        std::optional<platform::URL> url = event->attributes.actionUrl;
        const auto& part = notification.message().notification;
        if (!url && part && !part->actions.empty()) url = part->actions.front().url;
        if (url && notificationsProcessor->dependencies().links)
            notificationsProcessor->dependencies().links->open(addTrackingParameters(*url));
        return;
    }
    if (const auto& openDetails = notificationsProcessor->dependencies().openDetails) openDetails(notification);
}

}  // namespace zelk::app
