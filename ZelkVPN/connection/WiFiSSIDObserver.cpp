/*
 * Reads the Wi-Fi network name and passes on change notifications. Both uses share one session,
 * made on first need and kept from then on, so constructing the observer costs nothing.
 * Observation needs a bundle identifier, a network object and a running service, checked in that
 * order.
 */
#include "ZelkVPN/connection/WiFiSSIDObserver.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>

#include "platform/bundle/Bundle.h"
#include "platform/wifi/NetworkManagerWiFi.h"

namespace zelk::app {

namespace {

std::optional<WiFiSSIDObserver::Session> systemBusSession() {
    QDBusConnection bus = QDBusConnection::systemBus();
    // No bus gives no session at all, while a bus without the service gives a session marked as
    // not running.
    if (!bus.isConnected()) return std::nullopt;
    const auto* interface = bus.interface();
    const bool running =
        interface && interface->isServiceRegistered(QStringLiteral("org.freedesktop.NetworkManager")).value();
    return WiFiSSIDObserver::Session{platform::NetworkManagerWiFi::make(bus), running};
}

}  // namespace

WiFiSSIDObserver::WiFiSSIDObserver(core::LoggerDescriber::Ptr logger, SessionMaker makeSession)
    : logger_(std::move(logger)), makeSession_(makeSession ? std::move(makeSession) : SessionMaker(systemBusSession)) {}

const std::optional<WiFiSSIDObserver::Session>& WiFiSSIDObserver::session() const {
    // The outcome is kept even when it is none, so later calls do not try the bus again.
    std::call_once(sessionOnce_, [this] { session_ = makeSession_(); });
    return session_;
}

std::optional<std::string> WiFiSSIDObserver::currentWiFiName() const {
    const auto& current = session();
    if (!current || !current->network) return std::nullopt;
    return current->network->wifiName();
}

void WiFiSSIDObserver::observeDynamicStore() {
    const auto fail = [this](const char* text) {
        if (logger_) logger_->error(text);
    };
    const auto bundle = platform::Bundle::main();
    if (!bundle || bundle->bundleIdentifier().empty()) return fail("failed to read CFBundleIdentifier");
    const auto& current = session();
    if (!current || !current->network) return fail("failed to create SCDynamicStore session");
    if (!current->serviceRunning) return fail("failed to set SCDynamicStore keys");
    // The network object calls on the main queue; the flag keeps a gone observer from being called.
    observing_ = std::make_shared<bool>(true);
    std::weak_ptr<bool> alive = observing_;
    current->network->setWifiChangeHandler([this, alive] {
        if (alive.expired()) return;
        // Read at the time of the notification, so the callback may be set or changed after
        // observing has begun.
        if (wifiSSIDChanged) wifiSSIDChanged();
    });
}

}  // namespace zelk::app
