/*
 * Wraps QtDBus for three needs: a signal subscription that lasts as long as its object, a call
 * whose answer comes later through the event loop, and a property read that blocks. The
 * subscription keeps its match fields so that its destructor can withdraw the same rule. Both
 * kinds of call take their timeout in milliseconds, and the property read checks the reply's
 * signature before it unpacks the value.
 */
#include "platform/desktop/dbus/DBusSupport.h"

#include <QDBusPendingCallWatcher>
#include <QDBusVariant>

#include <utility>

namespace zelk::platform::dbus {

SignalSubscription::SignalSubscription(QDBusConnection connection, QString service, QString path, QString interface,
                                       QString name, QStringList argumentMatch, Handler handler)
    : connection_(std::move(connection)),
      service_(std::move(service)),
      path_(std::move(path)),
      interface_(std::move(interface)),
      name_(std::move(name)),
      argumentMatch_(std::move(argumentMatch)),
      handler_(std::move(handler)) {
    subscribed_ = connection_.connect(service_, path_, interface_, name_, argumentMatch_, QString(), this,
                                      SLOT(deliver(QDBusMessage)));
}

SignalSubscription::~SignalSubscription() {
    if (subscribed_) {
        connection_.disconnect(service_, path_, interface_, name_, argumentMatch_, QString(), this,
                               SLOT(deliver(QDBusMessage)));
    }
}

void SignalSubscription::deliver(const QDBusMessage& message) {
    if (handler_) handler_(message);
}

void callAsync(const QDBusConnection& connection, const QDBusMessage& call, QObject* context,
               std::function<void(const QDBusMessage& reply)> completion, std::chrono::milliseconds timeout) {
    // The watcher is a child of context, so destroying context deletes the watcher and the
    // completion it holds, and no callback follows.
    auto* watcher = new QDBusPendingCallWatcher(connection.asyncCall(call, static_cast<int>(timeout.count())), context);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [completion = std::move(completion)](QDBusPendingCallWatcher* finished) {
                         const QDBusMessage reply = finished->reply();
                         // Deletion has to wait for the event loop because this runs inside the
                         // watcher's own signal.
                         finished->deleteLater();
                         if (completion) completion(reply);
                     });
}

std::optional<QVariant> getProperty(const QDBusConnection& connection, const QString& service, const QString& path,
                                    const QString& interface, const QString& property,
                                    std::chrono::milliseconds timeout) {
    QDBusMessage call = QDBusMessage::createMethodCall(service, path, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                       QStringLiteral("Get"));
    call << interface << property;
    const QDBusMessage reply = connection.call(call, QDBus::Block, static_cast<int>(timeout.count()));
    // The signature v means exactly one argument, a variant, so front() below has an element to
    // read.
    if (reply.type() != QDBusMessage::ReplyMessage || !hasSignature(reply, QStringLiteral("v"))) return std::nullopt;
    return qvariant_cast<QDBusVariant>(reply.arguments().front()).variant();
}

bool hasSignature(const QDBusMessage& message, const QString& signature) { return message.signature() == signature; }

}  // namespace zelk::platform::dbus
