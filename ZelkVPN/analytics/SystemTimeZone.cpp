/*
 * Tracks the system's time zone by listening to timedate1 on D-Bus, with the local settings as the
 * fallback. A change signal either carries the new zone or only says that the old one is invalid,
 * in which case the zone is read with a second, asynchronous call. Both ways end in changed, which
 * stores the zone and then runs the observers. Until a zone has been announced, identifier works
 * out the local setting anew on each call.
 */
#include "ZelkVPN/analytics/SystemTimeZone.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVariant>
#include <QObject>
#include <QTimeZone>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <utility>

#include "platform/desktop/dbus/DBusSupport.h"

namespace zelk::app {

namespace {

const QString kService = QStringLiteral("org.freedesktop.timedate1");
const QString kPath = QStringLiteral("/org/freedesktop/timedate1");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");

}  // namespace

struct SystemTimeZone::Subscription {
    QObject context;
    std::unique_ptr<platform::dbus::SignalSubscription> signal;
};

SystemTimeZone::SystemTimeZone() = default;
SystemTimeZone::~SystemTimeZone() = default;

SystemTimeZone::Ptr SystemTimeZone::make(std::optional<QDBusConnection> givenBus) {
    Ptr zone(new SystemTimeZone());
    QDBusConnection bus = givenBus ? *givenBus : QDBusConnection::systemBus();
    // Without a bus the object still works, but it answers from the local setting alone and no
    // observer is called.
    if (!bus.isConnected()) return zone;
    // Must be set before the signal is subscribed to, because readAnnounced dereferences it.
    zone->bus_ = bus;
    zone->subscription_ = std::make_unique<Subscription>();
    // The zone lives as long as the process's service; the subscription goes with it.
    SystemTimeZone* self = zone.get();
    zone->subscription_->signal = std::make_unique<platform::dbus::SignalSubscription>(
        bus, kService, kPath, kProperties, QStringLiteral("PropertiesChanged"), QStringList{kService},
        [self](const QDBusMessage& message) {
            // The arguments are the interface name, the changed values and the names of
            // invalidated properties. Checking the signature first makes the reads at 1 and 2
            // valid.
            if (!platform::dbus::hasSignature(message, QStringLiteral("sa{sv}as"))) return;
            const QVariantMap changed = qdbus_cast<QVariantMap>(message.arguments().at(1));
            const QStringList invalidated = qdbus_cast<QStringList>(message.arguments().at(2));
            const auto found = changed.find(QStringLiteral("Timezone"));
            if (found != changed.end() && found->metaType() == QMetaType::fromType<QString>()) {
                self->changed(found->toString().toStdString());
            } else if (invalidated.contains(QStringLiteral("Timezone"))) {
                self->readAnnounced();
            }
        });
    return zone;
}

// The reply arrives later through the callback, so identifier keeps giving the former zone until
// then. An error reply or a value that is not text leaves that zone in place.
void SystemTimeZone::readAnnounced() {
    QDBusMessage get = QDBusMessage::createMethodCall(kService, kPath, kProperties, QStringLiteral("Get"));
    get << kService << QStringLiteral("Timezone");
    platform::dbus::callAsync(*bus_, get, &subscription_->context, [this](const QDBusMessage& reply) {
        if (reply.type() != QDBusMessage::ReplyMessage || !platform::dbus::hasSignature(reply, QStringLiteral("v"))) {
            return;
        }
        const QVariant value = qvariant_cast<QDBusVariant>(reply.arguments().front()).variant();
        if (value.metaType() == QMetaType::fromType<QString>()) {
            changed(value.toString().toStdString());
        }
    });
}

void SystemTimeZone::changed(const std::string& identifier) {
    if (identifier.empty()) return;
    // Stored before the handlers run, so that one calling identifier already gets the new zone.
    // Handlers must not call observe, since adding to the list during the loop can invalidate it.
    announced_ = identifier;
    for (const auto& handler : handlers_) handler();
}

void SystemTimeZone::observe(std::function<void()> handler) { handlers_.push_back(std::move(handler)); }

std::string SystemTimeZone::identifier() const {
    if (announced_) return *announced_;
    return localIdentifier().value_or("UTC");
}

std::optional<std::string> SystemTimeZone::localIdentifier() {
    if (const char* tz = std::getenv("TZ"); tz && *tz) {
        std::string text = tz;
        // POSIX allows a colon before the name, so ":Europe/Vilnius" gives "Europe/Vilnius". An
        // absolute path names a file and not a zone, and the search goes on.
        if (text.front() == ':') text.erase(0, 1);
        if (!text.empty() && text.front() != '/') return text;
    }
    std::error_code error;
    // When the path is missing or is not a symbolic link, the error is set and the next source is
    // tried.
    const auto target = std::filesystem::read_symlink("/etc/localtime", error).string();
    if (const auto at = target.find("zoneinfo/"); !error && at != std::string::npos) {
        // A target of "/usr/share/zoneinfo/Europe/Vilnius" gives "Europe/Vilnius".
        return target.substr(at + std::string("zoneinfo/").size());
    }
    if (std::ifstream file("/etc/timezone"); file) {
        std::string line;
        if (std::getline(file, line) && !line.empty()) return line;
    }
    const auto system = QTimeZone::systemTimeZoneId();
    if (!system.isEmpty()) return system.toStdString();
    return std::nullopt;
}

}  // namespace zelk::app
