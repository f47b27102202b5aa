/*
 * Lets one process per user be the running instance of an application and passes later launches on
 * to it. claim() tries a per-user lock first and the session bus name second; when another process
 * already holds one of them, it gets the links or a plain activation, and this process becomes
 * secondary. A process that stays takes requests through an exported bus object and, when it holds
 * the lock, through the user's socket. Both routes end in handlers queued on the main dispatch
 * queue.
 */
#include "platform/desktop/ApplicationInstance.h"

#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusMessage>
#include <QObject>
#include <QVariantMap>

#include "platform/desktop/UserInstance.h"
#include "platform/desktop/dbus/DBusSupport.h"
#include "platform/dispatch/DispatchQueue.h"

namespace zelk::platform {

namespace {

const QString kInterface = QStringLiteral("org.freedesktop.Application");
// The owner answers once its launch is done, which can take a while on a busy machine.
constexpr int kCallTimeoutMs = 25000;
// An owner can quit between the refused name request and the call to it, so claimName() asks
// again, up to this many times in all.
constexpr int kClaimAttempts = 3;

// The error name has to come first: claimName() recognises a vanished owner by the start of this
// text.
std::string errorText(const QDBusError& error) {
    return (error.name() + QStringLiteral(": ") + error.message()).toStdString();
}

/// Hands what another process of the user asked for to its handler on the main queue:
/// the links, or none for an activation.
void handOn(const ApplicationInstance::Handlers& handlers, std::vector<std::string> urls) {
    if (urls.empty()) {
        // An unset handler drops the request here, since calling an empty std::function later
        // would throw.
        if (handlers.activate) DispatchQueue::main()->async(handlers.activate);
    } else if (handlers.open) {
        DispatchQueue::main()->async(
            [open = handlers.open, urls = std::move(urls)]() mutable { open(std::move(urls)); });
    }
}

}  // namespace

// A plain QObject whose slots become the methods seen on the bus, so their names and parameter
// types are the wire signature that callers depend on. The interface name in the class info has to
// match kInterface, which forward() calls.
class ApplicationInstance::Adaptor final : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Application")

public:
    explicit Adaptor(Handlers handlers) : handlers_(std::move(handlers)) {}

public Q_SLOTS:
    void Activate(const QVariantMap& platformData) {
        Q_UNUSED(platformData);
        handOn(handlers_, {});
    }

    void Open(const QStringList& uris, const QVariantMap& platformData) {
        Q_UNUSED(platformData);
        std::vector<std::string> urls;
        urls.reserve(static_cast<std::size_t>(uris.size()));
        for (const QString& uri : uris) urls.push_back(uri.toStdString());
        if (!handlers_.open) return;
        // The closure owns the handler and the links, so it needs neither this object nor the bus
        // message when it runs.
        DispatchQueue::main()->async(
            [handler = handlers_.open, urls = std::move(urls)]() mutable { handler(std::move(urls)); });
    }

    // Only the action name reaches the handler; the parameters sent with it are dropped.
    void ActivateAction(const QString& actionName, const QVariantList& parameter, const QVariantMap& platformData) {
        Q_UNUSED(parameter);
        Q_UNUSED(platformData);
        if (!handlers_.activateAction) return;
        DispatchQueue::main()->async(
            [handler = handlers_.activateAction, name = actionName.toStdString()] { handler(name); });
    }

private:
    Handlers handlers_;
};

// Members are initialised in the order of their declaration, so handlers_ is copied before the
// adaptor takes the argument by move. Swapping the two members would leave handlers_ with
// moved-from functions.
ApplicationInstance::ApplicationInstance(std::string identifier, Handlers handlers, QDBusConnection bus)
    : identifier_(std::move(identifier)),
      bus_(std::move(bus)),
      handlers_(handlers),
      adaptor_(std::make_unique<Adaptor>(std::move(handlers))) {}

ApplicationInstance::~ApplicationInstance() {
    if (exported_) bus_.unregisterObject(QString::fromStdString(objectPath(identifier_)));
    user_.reset();
}

// For example, org.example.My-App becomes /org/example/My_App. D-Bus allows no dash in an object
// path.
std::string ApplicationInstance::objectPath(const std::string& identifier) {
    std::string path = "/";
    for (const char c : identifier) path += c == '.' ? '/' : c == '-' ? '_' : c;
    return path;
}

// Waits for the bus daemon. A failed query also gives false, so false does not prove that the name
// is free.
bool ApplicationInstance::hasOwner(const std::string& busName, const QDBusConnection& bus) {
    if (!bus.isConnected() || !bus.interface()) return false;
    const auto reply = bus.interface()->isServiceRegistered(QString::fromStdString(busName));
    return reply.isValid() && reply.value();
}

void ApplicationInstance::askHasOwner(const std::string& busName, const QDBusConnection& bus, QObject* context,
                                      std::function<void(bool)> answer) {
    if (!bus.isConnected()) {
        answer(false);
        return;
    }
    QDBusMessage call =
        QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                       QStringLiteral("org.freedesktop.DBus"), QStringLiteral("NameHasOwner"));
    call << QString::fromStdString(busName);
    dbus::callAsync(bus, call, context, [answer = std::move(answer)](const QDBusMessage& reply) {
        // The type and the argument count are checked first because constFirst() needs a non-empty
        // list.
        answer(reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() &&
               reply.arguments().constFirst().toBool());
    });
}

ApplicationInstance::Claim ApplicationInstance::claim(const std::vector<std::string>& urls) {
    const bool busUsable = bus_.isConnected() && bus_.interface();
    // Stays as it is when there is no runtime folder. user_ is then null, which is why the code
    // below uses it only for a busy or held lock, or after testing it.
    UserInstance::Taken taken{UserInstance::Lock::unavailable, "$XDG_RUNTIME_DIR names no folder"};
    if (const auto runtime = UserInstance::runtimeDirectory()) {
        user_ = std::make_unique<UserInstance>(identifier_, *runtime);
        taken = user_->take();
    }
    if (taken.lock == UserInstance::Lock::busy) {
        // Another process of this user runs: through its bus name when it is on this
        // bus, else through its socket, whatever bus it is on.
        if (busUsable && hasOwner(identifier_, bus_) && forward(urls).empty()) return {Role::secondary, {}};
        // Reached when the name has no owner on this bus, and also when the bus call failed.
        const auto sent = user_->send(urls, std::chrono::milliseconds(kCallTimeoutMs));
        if (sent.outcome == UserInstance::Sent::Outcome::delivered) return {Role::secondary, {}};
        if (sent.outcome == UserInstance::Sent::Outcome::failed) {
            return {Role::secondary, "forwarding to the running instance failed: " + sent.error};
        }
        // An outcome that is neither delivered nor failed is treated as this process now having
        // the lock.
        taken = {UserInstance::Lock::held, {}};
    }
    const bool held = taken.lock == UserInstance::Lock::held;

    Claim claim =
        busUsable ? claimName(urls) : Claim{Role::unguarded, "no session bus: " + errorText(bus_.lastError())};
    if (claim.role == Role::secondary) {
        // This process is about to exit, so keeping the lock would make later launches turn to it
        // instead of the name's owner.
        if (user_) user_->release();
        return claim;
    }
    if (!held) {
        // With neither guard the message reads "no session bus: ..., running unguarded; no
        // per-user guard: ...". With the bus name alone it holds just the last part.
        if (claim.role == Role::unguarded) claim.message += ", running unguarded";
        claim.message += (claim.message.empty() ? "" : "; ") + ("no per-user guard: " + taken.reason);
        return claim;
    }
    // The lock guards this user's processes whatever their buses: this one runs.
    std::string error;
    if (!user_->listen([handlers = handlers_](std::vector<std::string> links) { handOn(handlers, std::move(links)); },
                       error)) {
        claim.message += (claim.message.empty() ? "" : "; ") + ("links of other sessions cannot reach it: " + error);
    }
    // The lock is enough to be primary, even when claimName() came back unguarded; its message
    // still tells why the bus is off.
    return {Role::primary, claim.message};
}

std::string ApplicationInstance::forward(const std::vector<std::string>& urls) {
    QStringList uris;
    for (const auto& url : urls) uris << QString::fromStdString(url);
    QDBusMessage call = QDBusMessage::createMethodCall(
        QString::fromStdString(identifier_), QString::fromStdString(objectPath(identifier_)), kInterface,
        uris.isEmpty() ? QStringLiteral("Activate") : QStringLiteral("Open"));
    if (!uris.isEmpty()) call << uris;
    call << QVariantMap();
    // A timeout comes back as an error reply too, so it is reported like other failures.
    const QDBusMessage reply = bus_.call(call, QDBus::Block, kCallTimeoutMs);
    return reply.type() == QDBusMessage::ReplyMessage ? std::string() : errorText(QDBusError(reply));
}

ApplicationInstance::Claim ApplicationInstance::claimName(const std::vector<std::string>& urls) {
    const QString name = QString::fromStdString(identifier_);
    const QString path = QString::fromStdString(objectPath(identifier_));
    // The object is in place before the name, so a caller that finds the name finds it.
    if (!exported_) {
        exported_ = bus_.registerObject(path, adaptor_.get(), QDBusConnection::ExportAllSlots);
        if (!exported_) return {Role::unguarded, "cannot export " + path.toStdString()};
    }
    std::string failure;
    for (int attempt = 0; attempt < kClaimAttempts; ++attempt) {
        // Without queueing, a refused request leaves nothing pending that could later make this
        // process the owner by surprise.
        const auto request = bus_.interface()->registerService(name, QDBusConnectionInterface::DontQueueService,
                                                               QDBusConnectionInterface::DontAllowReplacement);
        if (!request.isValid()) {
            return {Role::unguarded, "cannot ask for " + identifier_ + ": " + errorText(request.error())};
        }
        if (request.value() == QDBusConnectionInterface::ServiceRegistered) return {Role::primary, {}};
        // Success ends the loop, and so does an error other than an unknown service. When every
        // attempt misses its owner, the role is still secondary, with the last error as message.
        failure = forward(urls);
        // The owner went away between the two steps: ask again.
        if (failure.empty() || failure.rfind("org.freedesktop.DBus.Error.ServiceUnknown", 0) != 0) break;
    }
    bus_.unregisterObject(path);
    // Keeps the destructor from unregistering the path again.
    exported_ = false;
    return {Role::secondary, failure.empty() ? std::string() : "forwarding to the running instance failed: " + failure};
}

}  // namespace zelk::platform

#include "ApplicationInstance.moc"
