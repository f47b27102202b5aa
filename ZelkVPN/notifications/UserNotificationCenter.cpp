#include "ZelkVPN/notifications/UserNotificationCenter.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

#include "ZelkVPN/base/AppBundle.h"
#include "ZelkVPN/base/AppLogger.h"
#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/base/PlainText.h"
#include "platform/desktop/DesktopServices.h"
#include "platform/desktop/dbus/DBusSupport.h"

namespace zelk::app {

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kDefaultAction = QStringLiteral("default");

QDBusMessage notificationsCall(const QString& method) {
    return QDBusMessage::createMethodCall(kService, kPath, kService, method);
}

}  // namespace

const std::shared_ptr<UserNotificationCenter>& UserNotificationCenter::shared() {
    static const auto* const center = new std::shared_ptr<UserNotificationCenter>(new UserNotificationCenter);
    return *center;
}

UserNotificationCenter::UserNotificationCenter(std::shared_ptr<platform::DesktopServices> desktop,
                                               std::optional<QDBusConnection> bus, core::LoggerDescriber::Ptr logger)
    : desktop_(std::move(desktop)),
      bus_(std::move(bus)),
      logger_(logger ? std::move(logger) : std::make_shared<AppLogger>()),
      context_(std::make_unique<QObject>()) {}

UserNotificationCenter::~UserNotificationCenter() = default;

QDBusConnection UserNotificationCenter::bus() const { return bus_ ? *bus_ : QDBusConnection::sessionBus(); }

void UserNotificationCenter::observeSleep(const platform::Workspace::Ptr& workspace) {
    asleep_ = false;
    const auto& center = workspace->notificationCenter();
    std::weak_ptr<UserNotificationCenter> weak = weak_from_this();
    sleepObservation_ =
        center->addObserver(platform::NSWorkspaceWillSleepNotification, nullptr, [weak](const platform::Notification&) {
            if (auto self = weak.lock()) self->asleep_ = true;
        });
    wakeObservation_ =
        center->addObserver(platform::NSWorkspaceDidWakeNotification, nullptr, [weak](const platform::Notification&) {
            if (auto self = weak.lock()) self->asleep_ = false;
        });
}

void UserNotificationCenter::notify(const std::string& title, const std::string& informativeText) {
    if (asleep_) return;
    if (!desktop_) desktop_ = std::make_shared<platform::DesktopServices>(applicationName, bus());
    // Pushed texts and server names come from outside.
    desktop_->notify(plainText(title).toStdString(), plainText(informativeText).toStdString());
}

void UserNotificationCenter::subscribe() {
    if (actionInvoked_) return;
    std::weak_ptr<UserNotificationCenter> weak = weak_from_this();
    actionInvoked_ = std::make_unique<platform::dbus::SignalSubscription>(
        bus(), QString(), kPath, kService, QStringLiteral("ActionInvoked"), QStringList(),
        [weak](const QDBusMessage& message) {
            if (auto self = weak.lock()) self->handleActionInvoked(message);
        });
    closed_ = std::make_unique<platform::dbus::SignalSubscription>(
        bus(), QString(), kPath, kService, QStringLiteral("NotificationClosed"), QStringList(),
        [weak](const QDBusMessage& message) {
            auto self = weak.lock();
            if (!self || !platform::dbus::hasSignature(message, QStringLiteral("uu"))) return;
            const auto found = self->posted_.find(message.arguments().at(0).toUInt());
            if (found != self->posted_.end() && found->second.server == message.service().toStdString())
                self->posted_.erase(found);
        });
}

void UserNotificationCenter::notify(const core::MQTTNotification& notification) {
    const auto& id = notification.message().data.metadata.messageID;
    logger_->info("[MQTT] Creating notification with id: '" + id + "'");
    if (!notification.message().notification) {
        logger_->info("[MQTT] No user facing info in notification with id: '" + id + "'");
        return;
    }
    subscribe();
    waiting_.push_back(Waiting{.notification = notification});
    sendWaiting();
}

void UserNotificationCenter::sendWaiting() {
    if (askingBodyMarkup_ || waiting_.empty() || callsInFlight_ >= maxCallsInFlight) return;
    if (!bodyMarkup_) bodyMarkup_ = std::make_unique<platform::NotificationBodyMarkup>(bus());
    askingBodyMarkup_ = true;
    std::weak_ptr<UserNotificationCenter> weak = weak_from_this();
    // At once once the server has answered; a server that did not is asked again next time.
    bodyMarkup_->whenKnown([weak](bool markup) {
        auto self = weak.lock();
        if (!self) return;
        self->askingBodyMarkup_ = false;
        while (self->callsInFlight_ < maxCallsInFlight && !self->waiting_.empty()) {
            if (self->waiting_.size() > summaryThreshold) {
                std::size_t count = 0;
                for (const auto& waiting : self->waiting_) count += waiting.notification ? 1 : waiting.summarised;
                self->waiting_.clear();
                self->logger_->info("[MQTT] Summarising " + std::to_string(count) + " notifications");
                self->waiting_.push_back(Waiting{.notification = std::nullopt, .summarised = count});
            }
            auto next = std::move(self->waiting_.front());
            self->waiting_.pop_front();
            self->send(std::move(next), markup);
        }
    });
}

void UserNotificationCenter::send(Waiting waiting, bool markup) {
    QString title, body;
    QStringList actions;
    if (waiting.notification) {
        const auto& part = *waiting.notification->message().notification;
        title = QString::fromStdString(part.title.value_or(""));
        body = platform::DesktopServices::notificationBody(part.body.value_or(""), markup);
        // A click on the notification itself is "default"; each of its actions is its own name.
        actions = QStringList{kDefaultAction, QString()};
        for (const auto& action : part.actions) {
            const auto name = QString::fromStdString(action.name);
            actions << name << name;
        }
    } else {
        const QString form = QString::fromStdString(strings::notificationsSummary());
        const QString count = QString::number(waiting.summarised);
        title = form.contains(QStringLiteral("%d")) ? QString(form).replace(QStringLiteral("%d"), count)
                                                    : count + QLatin1Char(' ') + form;
    }
    const QVariantMap hints{{QStringLiteral("sound-name"), QStringLiteral("message-new-instant")},
                            {QStringLiteral("desktop-entry"), QString::fromLatin1(applicationBundleIdentifier)}};
    QDBusMessage call = notificationsCall(QStringLiteral("Notify"));
    call << QString::fromLatin1(applicationName) << uint(0) << QString() << title << body << actions << hints
         << int(-1);
    ++callsInFlight_;
    std::weak_ptr<UserNotificationCenter> weak = weak_from_this();
    platform::dbus::callAsync(
        bus(), call, context_.get(), [weak, waiting = std::move(waiting)](const QDBusMessage& reply) mutable {
            auto self = weak.lock();
            if (!self) return;
            --self->callsInFlight_;
            const std::string what =
                waiting.notification ? "notification '" + waiting.notification->message().data.metadata.messageID + "'"
                                     : "the summary of " + std::to_string(waiting.summarised) + " notifications";
            if (reply.type() != QDBusMessage::ReplyMessage ||
                !platform::dbus::hasSignature(reply, QStringLiteral("u"))) {
                if (++waiting.attempts < maxAttempts) {
                    self->logger_->info("[MQTT] Trying " + what + " again: " + reply.errorName().toStdString());
                    self->waiting_.push_front(std::move(waiting));
                } else {
                    self->logger_->error("[MQTT] The notification server did not take " + what);
                }
            } else if (waiting.notification) {
                const auto& part = *waiting.notification->message().notification;
                self->posted_[reply.arguments().front().toUInt()] =
                    Posted{.messageID = waiting.notification->message().data.metadata.messageID,
                           .server = reply.service().toStdString(),
                           .actionCount = part.actions.size()};
            }
            self->sendWaiting();
        });
}

void UserNotificationCenter::handleActionInvoked(const QDBusMessage& message) {
    if (!platform::dbus::hasSignature(message, QStringLiteral("us"))) return;
    const auto serverID = message.arguments().at(0).toUInt();
    const auto found = posted_.find(serverID);
    // Any client of the bus can send this signal: only the server that took the notification counts.
    if (found == posted_.end() || found->second.server != message.service().toStdString()) return;
    didActivate(serverID, message.arguments().at(1).toString().toStdString());
}

void UserNotificationCenter::didActivate(std::uint32_t serverID, const std::string& actionKey) {
    const auto found = posted_.find(serverID);
    if (found == posted_.end()) return;
    const auto posted = found->second;
    logger_->info("didActivate " + posted.messageID);
    const bool closes = actionKey == kDefaultAction.toStdString() || posted.actionCount == 1;
    if (closes) {
        logger_->info("notification activated with type: " +
                      std::string(actionKey == "default" ? "contentsClicked" : "actionButtonClicked"));
        QDBusMessage call = notificationsCall(QStringLiteral("CloseNotification"));
        call << uint(serverID);
        platform::dbus::callAsync(bus(), call, context_.get(), [](const QDBusMessage&) {});
        posted_.erase(serverID);
    } else {
        logger_->info("additionalActionClicked");
    }
    if (notificationActionCallback) notificationActionCallback(posted.messageID);
}

void UserNotificationCenter::setDockBadge(std::int64_t count, std::optional<QDBusConnection> bus) {
    QDBusMessage signal =
        QDBusMessage::createSignal(QStringLiteral("/com/zelkvpn/osx/LauncherEntry"),
                                   QStringLiteral("com.canonical.Unity.LauncherEntry"), QStringLiteral("Update"));
    const QVariantMap properties{{QStringLiteral("count"), qint64(count < 1 ? 0 : count)},
                                 {QStringLiteral("count-visible"), count >= 1}};
    signal << QStringLiteral("application://%1.desktop").arg(QString::fromLatin1(applicationBundleIdentifier))
           << properties;
    (bus ? *bus : QDBusConnection::sessionBus()).send(signal);
}

}  // namespace zelk::app
