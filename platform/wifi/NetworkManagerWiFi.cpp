/*
 * Reads the name of the current Wi-Fi network from NetworkManager over D-Bus and signals when it
 * may have changed. A lookup goes from the device list to a Wi-Fi device, its active access point
 * and that point's SSID, with blocking calls and nothing cached. Property signals take a separate
 * path: they are passed to the main queue, where the handler runs. The handler gets no name, so
 * its owner has to look it up again. The handler is the state shared between threads, and a mutex
 * guards it.
 */
#include "platform/wifi/NetworkManagerWiFi.h"

#include <QDBusArgument>
#include <QDBusObjectPath>
#include <QDBusVariant>

#include <mutex>
#include <vector>

#include "platform/desktop/dbus/DBusSupport.h"
#include "platform/dispatch/DispatchQueue.h"

namespace zelk::platform {

namespace {

const QString kService = QStringLiteral("org.freedesktop.NetworkManager");
const QString kPath = QStringLiteral("/org/freedesktop/NetworkManager");
const QString kDevice = QStringLiteral("org.freedesktop.NetworkManager.Device");
const QString kWireless = QStringLiteral("org.freedesktop.NetworkManager.Device.Wireless");
const QString kAccessPoint = QStringLiteral("org.freedesktop.NetworkManager.AccessPoint");
constexpr uint kDeviceTypeWifi = 2;
// Bounds the blocking calls of one lookup, since each device can cost up to three property reads.
constexpr std::size_t kMaxDevices = 256;

}  // namespace

// Accepts strict UTF-8 without NUL, decoding each character to check its value. C3 A9 gives 3 from
// the lead byte, then (3 << 6) | 0x29 = 0xE9, which is accepted. Empty input passes, so wifiName
// tests for that itself.
bool isValidWiFiName(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        if (lead == 0) return false;
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        char32_t value = 0;
        // C0 and C1 could only begin overlong forms, 80 to BF are continuation bytes, and F5
        // upwards lies beyond Unicode; they all end in the last branch.
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            value = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            value = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            value = lead & 0x07;
        } else {
            return false;
        }
        // Checked before the continuation bytes are read; i is below the size here, so the
        // subtraction cannot wrap.
        if (bytes.size() - i < length) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(bytes[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            value = (value << 6) | (next & 0x3F);
        }
        const char32_t smallest = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
        // Rejects what the lead byte alone lets through: E0 80 AF is an overlong 0x2F, ED A0 80 is
        // the surrogate 0xD800, and F4 90 80 80 is 0x110000.
        if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

struct NetworkManagerWiFi::Private {
    explicit Private(QDBusConnection connection) : bus(std::move(connection)) {}
    QDBusConnection bus;
    std::mutex handlerMutex;
    // Shared so that a delivery can hold on to the function it is calling while another thread
    // sets a new one.
    std::shared_ptr<const std::function<void()>> handler;
    // Declared last and so destroyed first, while the bus and the handler still exist.
    std::vector<std::unique_ptr<dbus::SignalSubscription>> subscriptions;
};

NetworkManagerWiFi::Ptr NetworkManagerWiFi::make(QDBusConnection bus) {
    Ptr wifi(new NetworkManagerWiFi(std::move(bus)));
    // The object owns the subscriptions, so a strong pointer in their callbacks would form a cycle
    // and keep it alive for good.
    std::weak_ptr<NetworkManagerWiFi> weak = wifi;
    for (const QString& interface : {kWireless, kAccessPoint}) {
        // No object path is given, as devices and access points come and go; the interface name,
        // the signal's first argument, does the selecting.
        wifi->d_->subscriptions.push_back(std::make_unique<dbus::SignalSubscription>(
            wifi->d_->bus, kService, QString(), QStringLiteral("org.freedesktop.DBus.Properties"),
            QStringLiteral("PropertiesChanged"), QStringList{interface}, [weak](const QDBusMessage&) {
                DispatchQueue::main()->async([weak] {
                    // The object may have been destroyed between the signal and this run on the
                    // main queue.
                    auto self = weak.lock();
                    if (!self) return;
                    std::shared_ptr<const std::function<void()>> handler;
                    {
                        // Held just for the copy: the handler runs unlocked and may itself call
                        // setWifiChangeHandler.
                        std::lock_guard lock(self->d_->handlerMutex);
                        handler = self->d_->handler;
                    }
                    if (handler && *handler) (*handler)();
                });
            }));
    }
    return wifi;
}

NetworkManagerWiFi::NetworkManagerWiFi(QDBusConnection bus) : d_(std::make_unique<Private>(std::move(bus))) {}

NetworkManagerWiFi::~NetworkManagerWiFi() noexcept = default;

void NetworkManagerWiFi::setWifiChangeHandler(std::function<void()> handler) {
    // An empty function is wrapped as well, so the pointer is then non-null; this is why delivery
    // also tests *handler.
    auto shared = std::make_shared<const std::function<void()>>(std::move(handler));
    std::lock_guard lock(d_->handlerMutex);
    d_->handler = std::move(shared);
}

std::optional<std::string> NetworkManagerWiFi::wifiName() const {
    const QDBusMessage reply =
        d_->bus.call(QDBusMessage::createMethodCall(kService, kPath, QStringLiteral("org.freedesktop.NetworkManager"),
                                                    QStringLiteral("GetDevices")),
                     QDBus::Block, 2000);
    // The signature is checked before front() and the cast, which need one argument holding an
    // array of object paths. An error or a timeout also ends here.
    if (reply.type() != QDBusMessage::ReplyMessage || !dbus::hasSignature(reply, QStringLiteral("ao"))) {
        return std::nullopt;
    }
    const auto devices = qdbus_cast<QList<QDBusObjectPath>>(reply.arguments().front());
    std::size_t looked = 0;
    for (const QDBusObjectPath& device : devices) {
        if (++looked > kMaxDevices) break;
        const auto type = dbus::getProperty(d_->bus, kService, device.path(), kDevice, QStringLiteral("DeviceType"));
        if (!type || type->metaType() != QMetaType::fromType<uint>() || type->toUInt() != kDeviceTypeWifi) continue;
        const auto point =
            dbus::getProperty(d_->bus, kService, device.path(), kWireless, QStringLiteral("ActiveAccessPoint"));
        if (!point || point->metaType() != QMetaType::fromType<QDBusObjectPath>()) continue;
        const QString pointPath = qvariant_cast<QDBusObjectPath>(*point).path();
        // "/" is the D-Bus way to say "no object": this device is not associated, so the next one
        // is tried.
        if (pointPath.isEmpty() || pointPath == QStringLiteral("/")) continue;
        const auto ssid = dbus::getProperty(d_->bus, kService, pointPath, kAccessPoint, QStringLiteral("Ssid"));
        if (!ssid || ssid->metaType() != QMetaType::fromType<QByteArray>()) continue;
        const QByteArray bytes = ssid->toByteArray();
        // The associated device decides: a name that is not text is no name.
        const std::string_view name(bytes.constData(), static_cast<std::size_t>(bytes.size()));
        if (name.empty() || !isValidWiFiName(name)) return std::nullopt;
        return std::string(name);
    }
    return std::nullopt;
}

}  // namespace zelk::platform
