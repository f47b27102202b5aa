#include "platform/desktop/ApplicationInstance.h"

#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusMessage>
#include <QObject>
#include <QVariantMap>

#include "platform/desktop/dbus/DBusSupport.h"
#include "platform/dispatch/DispatchQueue.h"

namespace zelk::platform {

namespace {

const QString kInterface = QStringLiteral("org.freedesktop.Application");
// The owner answers once its launch is done, which can take a while on a busy machine.
constexpr int kCallTimeoutMs = 25000;
constexpr int kClaimAttempts = 3;

std::string errorText(const QDBusError& error) {
    return (error.name() + QStringLiteral(": ") + error.message()).toStdString();
}

}  // namespace

class ApplicationInstance::Adaptor final : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Application")

public:
    explicit Adaptor(Handlers handlers) : handlers_(std::move(handlers)) {}

public Q_SLOTS:
    void Activate(const QVariantMap& platformData) {
        Q_UNUSED(platformData);
        if (!handlers_.activate) return;
        DispatchQueue::main()->async([handler = handlers_.activate] { handler(); });
    }

    void Open(const QStringList& uris, const QVariantMap& platformData) {
        Q_UNUSED(platformData);
        if (!handlers_.open) return;
        std::vector<std::string> urls;
        urls.reserve(static_cast<std::size_t>(uris.size()));
        for (const QString& uri : uris) urls.push_back(uri.toStdString());
        DispatchQueue::main()->async(
            [handler = handlers_.open, urls = std::move(urls)]() mutable { handler(std::move(urls)); });
    }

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

ApplicationInstance::ApplicationInstance(std::string identifier, Handlers handlers, QDBusConnection bus)
    : identifier_(std::move(identifier)),
      bus_(std::move(bus)),
      adaptor_(std::make_unique<Adaptor>(std::move(handlers))) {}

ApplicationInstance::~ApplicationInstance() {
    if (exported_) bus_.unregisterObject(QString::fromStdString(objectPath(identifier_)));
}

std::string ApplicationInstance::objectPath(const std::string& identifier) {
    std::string path = "/";
    for (const char c : identifier) path += c == '.' ? '/' : c == '-' ? '_' : c;
    return path;
}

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
        answer(reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() &&
               reply.arguments().constFirst().toBool());
    });
}

ApplicationInstance::Claim ApplicationInstance::claim(const std::vector<std::string>& urls) {
    if (!bus_.isConnected() || !bus_.interface()) {
        return {Role::unguarded, "no session bus, running unguarded: " + errorText(bus_.lastError())};
    }
    const QString name = QString::fromStdString(identifier_);
    const QString path = QString::fromStdString(objectPath(identifier_));
    // The object is in place before the name, so a caller that finds the name finds it.
    if (!exported_) {
        exported_ = bus_.registerObject(path, adaptor_.get(), QDBusConnection::ExportAllSlots);
        if (!exported_) return {Role::unguarded, "cannot export " + path.toStdString() + ", running unguarded"};
    }
    QStringList uris;
    for (const auto& url : urls) uris << QString::fromStdString(url);

    std::string failure;
    for (int attempt = 0; attempt < kClaimAttempts; ++attempt) {
        const auto request = bus_.interface()->registerService(name, QDBusConnectionInterface::DontQueueService,
                                                               QDBusConnectionInterface::DontAllowReplacement);
        if (!request.isValid()) {
            return {Role::unguarded,
                    "cannot ask for " + identifier_ + ", running unguarded: " + errorText(request.error())};
        }
        if (request.value() == QDBusConnectionInterface::ServiceRegistered) return {Role::primary, {}};

        QDBusMessage call = QDBusMessage::createMethodCall(
            name, path, kInterface, uris.isEmpty() ? QStringLiteral("Activate") : QStringLiteral("Open"));
        if (!uris.isEmpty()) call << uris;
        call << QVariantMap();
        const QDBusMessage reply = bus_.call(call, QDBus::Block, kCallTimeoutMs);
        if (reply.type() == QDBusMessage::ReplyMessage) {
            failure.clear();
            break;
        }
        failure = errorText(QDBusError(reply));
        // The owner went away between the two steps: ask again.
        if (QDBusError(reply).type() != QDBusError::ServiceUnknown) break;
    }
    bus_.unregisterObject(path);
    exported_ = false;
    return {Role::secondary, failure.empty() ? std::string() : "forwarding to the running instance failed: " + failure};
}

}  // namespace zelk::platform

#include "ApplicationInstance.moc"
