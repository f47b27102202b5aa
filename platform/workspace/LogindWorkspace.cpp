/*
 * Turns logind's D-Bus signals into workspace notifications and holds a sleep lock while the
 * system is awake. Starting subscribes to the sleep signal, requests the lock and looks up the
 * login session, whose Active property is then followed. Signals and property readings are passed
 * to the main queue, where the sleep and session states change and the notifications are posted.
 * Callbacks hold the workspace weakly, so a late reply or signal finds it gone and does nothing.
 * The lock is a file descriptor: holding it delays sleep, closing it lets the system go on.
 */
#include "platform/workspace/LogindWorkspace.h"

#include <fcntl.h>
#include <unistd.h>

#include <QDBusArgument>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QDBusVariant>

#include <cstdlib>
#include <utility>

#include "platform/desktop/dbus/DBusSupport.h"
#include "platform/dispatch/DispatchQueue.h"

namespace zelk::platform {

namespace {

const QString kService = QStringLiteral("org.freedesktop.login1");
const QString kManagerPath = QStringLiteral("/org/freedesktop/login1");
const QString kManager = QStringLiteral("org.freedesktop.login1.Manager");
const QString kSession = QStringLiteral("org.freedesktop.login1.Session");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");

}  // namespace

struct LogindWorkspace::Private {
    Private(QDBusConnection connection, std::string name)
        : bus(std::move(connection)), applicationName(std::move(name)) {}
    /// Owns the pending calls: they end with the workspace.
    QObject context;
    QDBusConnection bus;
    std::string applicationName;
    // Null until start has run.
    std::unique_ptr<dbus::SignalSubscription> sleepSignal;
    std::unique_ptr<dbus::SignalSubscription> sessionSignal;
    // Empty until a session has been found; once set, it stays for the life of the workspace.
    QString sessionPath;
};

// Starting is a step of its own because weak_from_this gives an empty pointer until a shared
// pointer owns the object, so the constructor could not do it.
LogindWorkspace::Ptr LogindWorkspace::make(QDBusConnection bus, std::string applicationName) {
    Ptr workspace = makeStopped(std::move(bus), std::move(applicationName));
    workspace->start();
    return workspace;
}

// Uses new because the constructor is private and out of reach for std::make_shared.
LogindWorkspace::Ptr LogindWorkspace::makeStopped(QDBusConnection bus, std::string applicationName) {
    return Ptr(new LogindWorkspace(std::move(bus), std::move(applicationName)));
}

LogindWorkspace::LogindWorkspace(QDBusConnection bus, std::string applicationName)
    : d_(std::make_unique<Private>(std::move(bus), std::move(applicationName))) {}

// A lock still held ends here; without the close, the descriptor would go on delaying sleep until
// the process ends.
LogindWorkspace::~LogindWorkspace() noexcept {
    if (inhibitor_ >= 0) ::close(inhibitor_);
}

// The sleep signal is subscribed to before the lock is requested, so that a sleep beginning once
// the lock is held is heard and answered by releasing it.
void LogindWorkspace::start() {
    if (started_) return;
    started_ = true;
    // The workspace owns the subscription that keeps this closure; a shared pointer in it would
    // form a cycle and the workspace would never be destroyed.
    std::weak_ptr<LogindWorkspace> weak = weak_from_this();
    d_->sleepSignal = std::make_unique<dbus::SignalSubscription>(
        d_->bus, kService, kManagerPath, kManager, QStringLiteral("PrepareForSleep"), QStringList(),
        [weak](const QDBusMessage& message) {
            // Checked before front() is used, which needs at least one argument.
            if (!dbus::hasSignature(message, QStringLiteral("b"))) return;
            const bool sleeping = message.arguments().front().toBool();
            // The workspace may go away before the queued block runs, so the block locks the weak
            // pointer itself.
            DispatchQueue::main()->async([weak, sleeping] {
                if (auto self = weak.lock()) self->prepareForSleep(sleeping);
            });
        });
    takeInhibitor();

    // The session this process belongs to; a process outside any session
    // (started by the user's service manager) names it by $XDG_SESSION_ID.
    QDBusMessage byProcess =
        QDBusMessage::createMethodCall(kService, kManagerPath, kManager, QStringLiteral("GetSessionByPID"));
    // The method takes an unsigned 32-bit number; a plain int would be sent with another D-Bus
    // type.
    byProcess << static_cast<uint>(::getpid());
    dbus::callAsync(d_->bus, byProcess, &d_->context, [weak](const QDBusMessage& reply) {
        auto self = weak.lock();
        if (!self) return;
        if (reply.type() == QDBusMessage::ReplyMessage && dbus::hasSignature(reply, QStringLiteral("o"))) {
            self->followSession(qvariant_cast<QDBusObjectPath>(reply.arguments().front()).path());
            return;
        }
        const char* sessionId = std::getenv("XDG_SESSION_ID");
        // With neither a session by process nor an id, no session is followed and isSessionActive
        // stays without a value.
        if (!sessionId || !*sessionId) return;
        QDBusMessage byId =
            QDBusMessage::createMethodCall(kService, kManagerPath, kManager, QStringLiteral("GetSession"));
        byId << QString::fromUtf8(sessionId);
        dbus::callAsync(self->d_->bus, byId, &self->d_->context, [weak](const QDBusMessage& idReply) {
            auto me = weak.lock();
            if (me && idReply.type() == QDBusMessage::ReplyMessage &&
                dbus::hasSignature(idReply, QStringLiteral("o"))) {
                me->followSession(qvariant_cast<QDBusObjectPath>(idReply.arguments().front()).path());
            }
        });
    });
}

// The request flag covers the time between call and reply, when inhibitor_ is still -1; without it
// a second call would ask for a second lock.
void LogindWorkspace::takeInhibitor() {
    if (inhibitor_ >= 0 || inhibitorRequested_) return;
    inhibitorRequested_ = true;
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kManagerPath, kManager, QStringLiteral("Inhibit"));
    // In order: what to hold up, who asks, why, and how. "delay" postpones sleep until the
    // descriptor is closed or logind's time limit runs out, whereas "block" would refuse it.
    call << QStringLiteral("sleep") << QString::fromStdString(d_->applicationName)
         << QStringLiteral("Disconnecting the VPN before sleep") << QStringLiteral("delay");
    std::weak_ptr<LogindWorkspace> weak = weak_from_this();
    dbus::callAsync(d_->bus, call, &d_->context, [weak](const QDBusMessage& reply) {
        auto self = weak.lock();
        if (!self) return;
        // Cleared before the checks that may return, so that after a failed request the next wake
        // can try again.
        self->inhibitorRequested_ = false;
        if (reply.type() != QDBusMessage::ReplyMessage || !dbus::hasSignature(reply, QStringLiteral("h"))) return;
        const auto descriptor = qvariant_cast<QDBusUnixFileDescriptor>(reply.arguments().front());
        // Our own copy, so that closing it is what releases the lock once
        // Qt's copies in the reply are gone.
        const int fd = descriptor.isValid() ? ::fcntl(descriptor.fileDescriptor(), F_DUPFD_CLOEXEC, 0) : -1;
        if (fd < 0) return;
        // Example: sleep begins while the request is under way. inhibitor_ is -1, so
        // releaseInhibitor has nothing to close, and the lock that arrives afterwards must be
        // dropped here. If the system has woken by then, sleeping_ is false and the lock is kept.
        if (self->sleeping_ || self->inhibitor_ >= 0) {
            // The system already sleeps (or a lock is held): keeping it would only delay.
            ::close(fd);
            return;
        }
        self->inhibitor_ = fd;
    });
}

void LogindWorkspace::releaseInhibitor() {
    if (inhibitor_ < 0) return;
    ::close(inhibitor_);
    // Makes a second release do nothing and keeps the destructor from closing a number that the
    // process may have reused for another file.
    inhibitor_ = -1;
}

// Runs on the main queue. Going to sleep, the notification comes before the release, because the
// lock is what gives observers their time. Waking, sleeping_ is cleared before the lock is
// requested, since a reply that found it set would close the new lock.
void LogindWorkspace::prepareForSleep(bool sleeping) {
    if (sleeping) {
        sleeping_ = true;
        center_->post(NSWorkspaceWillSleepNotification, this);
        // Every observer has returned: let the system go.
        releaseInhibitor();
    } else {
        sleeping_ = false;
        takeInhibitor();
        center_->post(NSWorkspaceDidWakeNotification, this);
    }
}

// The first non-empty path wins; later calls change nothing.
void LogindWorkspace::followSession(const QString& path) {
    if (path.isEmpty() || !d_->sessionPath.isEmpty()) return;
    d_->sessionPath = path;
    std::weak_ptr<LogindWorkspace> weak = weak_from_this();
    // Fetches the property afresh. It serves both the first reading and a signal that says the
    // value changed without carrying it.
    auto readActive = [weak, path] {
        auto self = weak.lock();
        if (!self) return;
        QDBusMessage get = QDBusMessage::createMethodCall(kService, path, kProperties, QStringLiteral("Get"));
        get << kSession << QStringLiteral("Active");
        dbus::callAsync(self->d_->bus, get, &self->d_->context, [weak](const QDBusMessage& reply) {
            if (reply.type() != QDBusMessage::ReplyMessage || !dbus::hasSignature(reply, QStringLiteral("v"))) return;
            const QVariant value = qvariant_cast<QDBusVariant>(reply.arguments().front()).variant();
            // toBool would also convert numbers and strings, so a value of another type is dropped
            // here instead of being read as a state.
            if (value.metaType() != QMetaType::fromType<bool>()) return;
            DispatchQueue::main()->async([weak, active = value.toBool()] {
                if (auto me = weak.lock()) me->sessionActiveChanged(active);
            });
        });
    };
    // Subscribed before the first reading is requested: the other way round, a change between the
    // reading and the subscription would be missed. The list holds the interface name, which
    // PropertiesChanged carries as its first argument.
    d_->sessionSignal = std::make_unique<dbus::SignalSubscription>(
        d_->bus, kService, path, kProperties, QStringLiteral("PropertiesChanged"), QStringList{kSession},
        [weak, readActive](const QDBusMessage& message) {
            // The arguments are the interface, the changed properties with their values, and the
            // names of properties whose new value is not sent. The check makes positions 1 and 2
            // valid below.
            if (!dbus::hasSignature(message, QStringLiteral("sa{sv}as"))) return;
            const QVariantMap changed = qdbus_cast<QVariantMap>(message.arguments().at(1));
            const QStringList invalidated = qdbus_cast<QStringList>(message.arguments().at(2));
            const auto found = changed.find(QStringLiteral("Active"));
            if (found != changed.end() && found->metaType() == QMetaType::fromType<bool>()) {
                DispatchQueue::main()->async([weak, active = found->toBool()] {
                    if (auto self = weak.lock()) self->sessionActiveChanged(active);
                });
            } else if (invalidated.contains(QStringLiteral("Active"))) {
                readActive();
            }
        });
    readActive();
}

// sessionActive_ is -1 for unknown, 0 for inactive and 1 for active. Example: a first reading of
// true moves -1 to 1 and posts nothing; false then moves 1 to 0 and posts the resign notification;
// false again finds 0 and 0 and posts nothing. This also absorbs a reading and a signal that
// report the same value.
void LogindWorkspace::sessionActiveChanged(bool active) {
    const int previous = std::exchange(sessionActive_, active ? 1 : 0);
    // The first reading only sets where the session stands.
    if (previous < 0 || previous == sessionActive_) return;
    center_->post(
        active ? NSWorkspaceSessionDidBecomeActiveNotification : NSWorkspaceSessionDidResignActiveNotification, this);
}

}  // namespace zelk::platform
