#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QStringList>
#include <QVariant>

#include <chrono>
#include <functional>
#include <optional>

namespace zelk::platform::dbus {

/// Calls `handler` with every signal that matches, on the thread that made the
/// subscription (QtDBus delivers there). Destroying it stops the deliveries.
/// An empty service or path matches any; `argumentMatch` filters on the
/// leading text arguments in the bus itself.
class SignalSubscription final : public QObject {
    Q_OBJECT

public:
    using Handler = std::function<void(const QDBusMessage&)>;

    SignalSubscription(QDBusConnection connection, QString service, QString path, QString interface, QString name,
                       QStringList argumentMatch, Handler handler);
    ~SignalSubscription() override;
    SignalSubscription(const SignalSubscription&) = delete;
    SignalSubscription& operator=(const SignalSubscription&) = delete;

    /// Whether the bus accepted the match rule.
    bool isSubscribed() const { return subscribed_; }

private Q_SLOTS:
    void deliver(const QDBusMessage& message);

private:
    QDBusConnection connection_;
    QString service_, path_, interface_, name_;
    QStringList argumentMatch_;
    Handler handler_;
    bool subscribed_ = false;
};

/// Sends `call` without blocking; `completion` gets the reply or the error
/// message on the calling thread's event loop, unless `context` has been
/// destroyed before (the wait for the reply goes with it).
void callAsync(const QDBusConnection& connection, const QDBusMessage& call, QObject* context,
               std::function<void(const QDBusMessage& reply)> completion,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

/// Reads one property with a blocking call (org.freedesktop.DBus.Properties.Get);
/// none when the call fails or times out.
std::optional<QVariant> getProperty(const QDBusConnection& connection, const QString& service, const QString& path,
                                    const QString& interface, const QString& property,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(2));

/// Whether the message's arguments have exactly these D-Bus signatures.
bool hasSignature(const QDBusMessage& message, const QString& signature);

}  // namespace zelk::platform::dbus
