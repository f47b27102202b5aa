/*
 * Reads and changes the IPv6 method through blocking D-Bus calls to NetworkManager. Both
 * operations first look for the Wi-Fi device with an applied connection and fetch its full
 * settings together with a version id. Reading picks the method out of those settings, while
 * changing edits the IPv6 section and sends the whole map back with the same version id. Nothing
 * is cached between calls, so each one sees the device and settings of that moment.
 */
#include "ZelkVPN/connection/NetworkManagerIPv6Setting.h"

#include <QDBusArgument>
#include <QDBusMetaType>
#include <QDBusObjectPath>

#include <optional>

#include "platform/desktop/dbus/DBusSupport.h"

using NMConnectionSettings = QMap<QString, QVariantMap>;
// Declared outside the namespaces, as Qt requires, so that the nested map can travel in a
// QVariant.
Q_DECLARE_METATYPE(NMConnectionSettings)

namespace zelk::app {

namespace {

const QString kService = QStringLiteral("org.freedesktop.NetworkManager");
const QString kPath = QStringLiteral("/org/freedesktop/NetworkManager");
const QString kDevice = QStringLiteral("org.freedesktop.NetworkManager.Device");
constexpr uint kDeviceTypeWifi = 2;
// Bounds the loop below, where each device can cost blocking calls: the 64th device is still
// examined, the 65th ends the search.
constexpr int kMaxDevices = 64;
constexpr int kTimeoutMs = 2000;

struct Applied {
    QString device;
    NMConnectionSettings settings;
    // Sent back on reapply, which lets NetworkManager refuse the change if the applied connection
    // was modified after it was read.
    qulonglong versionId = 0;
};

void registerTypes() {
    // The static initializer runs once, even with concurrent callers. Registration has to precede
    // the casts and the sending of the settings map.
    static const bool registered = [] {
        qDBusRegisterMetaType<NMConnectionSettings>();
        return true;
    }();
    (void)registered;
}

/// The applied connection of the first Wi-Fi device that has one.
std::optional<Applied> appliedWiFiConnection(const QDBusConnection& bus) {
    registerTypes();
    const QDBusMessage devices =
        bus.call(QDBusMessage::createMethodCall(kService, kPath, kService, QStringLiteral("GetDevices")), QDBus::Block,
                 kTimeoutMs);
    // The signature is checked before the first argument is taken, so an error reply or an
    // unexpected shape never reaches the cast.
    if (devices.type() != QDBusMessage::ReplyMessage || !platform::dbus::hasSignature(devices, QStringLiteral("ao"))) {
        return std::nullopt;
    }
    int looked = 0;
    for (const QDBusObjectPath& device : qdbus_cast<QList<QDBusObjectPath>>(devices.arguments().front())) {
        if (++looked > kMaxDevices) break;
        const auto type =
            platform::dbus::getProperty(bus, kService, device.path(), kDevice, QStringLiteral("DeviceType"));
        if (!type || type->metaType() != QMetaType::fromType<uint>() || type->toUInt() != kDeviceTypeWifi) continue;
        QDBusMessage call =
            QDBusMessage::createMethodCall(kService, device.path(), kDevice, QStringLiteral("GetAppliedConnection"));
        call << uint(0);
        const QDBusMessage reply = bus.call(call, QDBus::Block, kTimeoutMs);
        if (reply.type() != QDBusMessage::ReplyMessage ||
            !platform::dbus::hasSignature(reply, QStringLiteral("a{sa{sv}}t"))) {
            continue;  // not activated
        }
        return Applied{device.path(), qdbus_cast<NMConnectionSettings>(reply.arguments().at(0)),
                       reply.arguments().at(1).toULongLong()};
    }
    return std::nullopt;
}

}  // namespace

WiFiIPv6Setting::Ptr NetworkManagerIPv6Setting::make(QDBusConnection bus) {
    return Ptr(new NetworkManagerIPv6Setting(std::move(bus)));
}

std::optional<std::string> NetworkManagerIPv6Setting::method() const {
    const auto applied = appliedWiFiConnection(bus_);
    if (!applied) return std::nullopt;
    // A missing section gives an empty map and a missing method an invalid variant, so both fail
    // the type check that follows.
    const QVariant method = applied->settings.value(QStringLiteral("ipv6")).value(QStringLiteral("method"));
    if (method.metaType() != QMetaType::fromType<QString>()) return std::nullopt;
    return method.toString().toStdString();
}

bool NetworkManagerIPv6Setting::setMethod(const std::string& method) {
    auto applied = appliedWiFiConnection(bus_);
    if (!applied) return false;
    // This is a copy, so the edited section has to be inserted into the settings again before they
    // are sent.
    QVariantMap ipv6 = applied->settings.value(QStringLiteral("ipv6"));
    ipv6.insert(QStringLiteral("method"), QString::fromStdString(method));
    if (method == "disabled") {
        // Addresses and routes of another method would make the change invalid.
        for (const char* key : {"addresses", "address-data", "routes", "route-data", "gateway", "dns"}) {
            ipv6.remove(QString::fromLatin1(key));
        }
    }
    applied->settings.insert(QStringLiteral("ipv6"), ipv6);
    QDBusMessage call = QDBusMessage::createMethodCall(kService, applied->device, kDevice, QStringLiteral("Reapply"));
    // The argument types matter on the bus: the settings map, a 64-bit version id and 32-bit
    // flags, here zero.
    call << QVariant::fromValue(applied->settings) << QVariant::fromValue(applied->versionId) << uint(0);
    const QDBusMessage reply = bus_.call(call, QDBus::Block, kTimeoutMs);
    return reply.type() == QDBusMessage::ReplyMessage;
}

}  // namespace zelk::app
