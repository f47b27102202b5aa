/*
 * Carries named notifications between processes as broadcast D-Bus signals. post() packs name,
 * object and a string map into one signal; addObserver() subscribes to the same path, interface
 * and member, unpacks each message and passes it to the observer through the main queue. An
 * `alive` flag shared by the subscription, the queued calls and the returned observation decides
 * whether a queued call still reaches the observer.
 */
#include "platform/desktop/DistributedNotificationCenter.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QVariantMap>

#include <atomic>

#include "platform/desktop/dbus/DBusSupport.h"
#include "platform/dispatch/DispatchQueue.h"

namespace zelk::platform {

namespace {

// Both post() and addObserver() use these three, so changing one cuts this process off from those
// that still use the old value.
const QString kPath = QStringLiteral("/com/zelkvpn/DistributedNotificationCenter");
const QString kInterface = QStringLiteral("com.zelkvpn.DistributedNotificationCenter");
const QString kMember = QStringLiteral("Notification");

}  // namespace

DistributedNotificationCenter::DistributedNotificationCenter(QDBusConnection bus) : bus_(std::move(bus)) {}

bool DistributedNotificationCenter::post(const std::string& name, const std::string& object,
                                         const std::map<std::string, std::string>& userInfo) {
    if (!bus_.isConnected()) return false;
    QVariantMap info;
    for (const auto& [key, value] : userInfo) info.insert(QString::fromStdString(key), QString::fromStdString(value));
    QDBusMessage signal = QDBusMessage::createSignal(kPath, kInterface, kMember);
    signal << QString::fromStdString(name) << QString::fromStdString(object) << info;
    return bus_.send(signal);
}

NotificationObservation DistributedNotificationCenter::addObserver(const std::string& name,
                                                                   const std::optional<std::string>& object,
                                                                   Observer observer) {
    // Follows the order of the signal's arguments: name first, then object. Without an object only
    // the name is matched.
    QStringList match{QString::fromStdString(name)};
    if (object) match << QString::fromStdString(*object);
    auto alive = std::make_shared<std::atomic<bool>>(true);
    auto subscription = std::make_shared<dbus::SignalSubscription>(
        bus_, QString(), kPath, kInterface, kMember, match,
        [alive, observer = std::move(observer)](const QDBusMessage& message) {
            // Any process may send a signal of this name in another shape; the check comes first
            // because the at() calls below need three arguments.
            if (!dbus::hasSignature(message, QStringLiteral("ssa{sv}"))) return;
            DistributedNotification notification{
                .name = message.arguments().at(0).toString().toStdString(),
                .object = message.arguments().at(1).toString().toStdString(),
                .sender = message.service().toStdString(),
            };
            const QVariantMap info = qdbus_cast<QVariantMap>(message.arguments().at(2));
            for (auto it = info.begin(); it != info.end(); ++it) {
                // A value in the map can be of any D-Bus type; entries that are not strings are
                // left out and the rest still arrive.
                if (it->metaType() == QMetaType::fromType<QString>()) {
                    notification.userInfo.emplace(it.key().toStdString(), it->toString().toStdString());
                }
            }
            DispatchQueue::main()->async([alive, observer, notification = std::move(notification)] {
                // Tested when the queued call runs, not when it is queued, as the observation may
                // be invalidated in between.
                if (alive->load()) observer(notification);
            });
        });
    return NotificationObservation([alive, subscription]() mutable {
        // The flag goes down first, which stops calls already queued; ending the subscription
        // stops only new messages.
        alive->store(false);
        subscription.reset();
    });
}

}  // namespace zelk::platform
