/*
 * Talks to the desktop over D-Bus for notifications and for showing files, and starts outside
 * programs for links, mail and applications. notify() first goes through whenKnown(), since the
 * body's escaping depends on what the notification server can read, and only then reaches send().
 * D-Bus calls are tied to a context_ object, so their replies stop with the owner, while results
 * for callers are posted to the main queue. The static functions touch no object state and work
 * through OpenURL.
 */
#include "platform/desktop/DesktopServices.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QStringList>
#include <QVariantMap>

#include <memory>
#include <utility>

#include "platform/desktop/dbus/DBusSupport.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/opener/OpenURL.h"

namespace zelk::platform {

namespace {

// Needs at least one character after the scheme and compares case exactly: "appstream:" alone (10
// characters, not more than 10) and "AppStream:x" both fail.
bool hasScheme(const std::string& url, std::string_view scheme) {
    return url.size() > scheme.size() && url.compare(0, scheme.size(), scheme) == 0;
}

}  // namespace

NotificationBodyMarkup::NotificationBodyMarkup(QDBusConnection bus)
    : bus_(std::move(bus)), context_(std::make_unique<QObject>()) {}

NotificationBodyMarkup::~NotificationBodyMarkup() = default;

void NotificationBodyMarkup::whenKnown(std::function<void(bool)> then) {
    if (markup_) {
        then(*markup_);
        return;
    }
    waiting_.push_back(std::move(then));
    // A second entry means a question is already on its way, and its reply serves the whole list.
    if (waiting_.size() > 1) return;
    const QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("GetCapabilities"));
    dbus::callAsync(bus_, call, context_.get(), [this](const QDBusMessage& reply) {
        bool markup = false;
        // The signature is checked before front() is read, so an error or an oddly shaped reply
        // leaves markup_ unset and the next caller asks again.
        if (reply.type() == QDBusMessage::ReplyMessage && dbus::hasSignature(reply, QStringLiteral("as"))) {
            markup = qdbus_cast<QStringList>(reply.arguments().front()).contains(QStringLiteral("body-markup"));
            markup_ = markup;
        }
        // The list is emptied before the callbacks run: one that calls whenKnown() again adds to a
        // fresh list, not to the one being walked, and after a failure its entry is the first and
        // sends a new question.
        for (auto& waiting : std::exchange(waiting_, {})) waiting(markup);
    });
}

DesktopServices::DesktopServices(std::string applicationName, QDBusConnection bus)
    : applicationName_(std::move(applicationName)),
      bus_(std::move(bus)),
      bodyMarkup_(bus_),
      context_(std::make_unique<QObject>()) {}

DesktopServices::~DesktopServices() = default;

void DesktopServices::notify(const std::string& summary, const std::string& body,
                             std::function<void(std::optional<std::uint32_t>)> completion) {
    // Runs at once when the answer is known, otherwise waits inside bodyMarkup_, a member, so the
    // captured this does not outlive the object there.
    bodyMarkup_.whenKnown([this, summary, body, completion = std::move(completion)](bool markup) mutable {
        send(summary, body, markup, std::move(completion));
    });
}

QString DesktopServices::notificationBody(const std::string& body, bool markup) {
    const QString text = QString::fromStdString(body);
    return markup ? text.toHtmlEscaped() : text;
}

void DesktopServices::send(const std::string& summary, const std::string& body, bool markup,
                           std::function<void(std::optional<std::uint32_t>)> completion) {
    const QString shownBody = notificationBody(body, markup);
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    const QVariantMap hints{{QStringLiteral("sound-name"), QStringLiteral("message-new-instant")}};
    // The argument types make up the signature Notify expects, hence the explicit uint and int.
    // Identifier 0 replaces no earlier notification, and -1 leaves the display time to the server.
    call << QString::fromStdString(applicationName_) << uint(0) << QString() << QString::fromStdString(summary)
         << shownBody << QStringList() << hints << int(-1);
    dbus::callAsync(bus_, call, context_.get(), [completion = std::move(completion)](const QDBusMessage& reply) {
        if (!completion) return;
        std::optional<std::uint32_t> id;
        if (reply.type() == QDBusMessage::ReplyMessage && dbus::hasSignature(reply, QStringLiteral("u"))) {
            id = reply.arguments().front().toUInt();
        }
        // Holds only the completion and the identifier, not this object, so a completion already
        // queued is not tied to context_.
        DispatchQueue::main()->async([completion, id] { completion(id); });
    });
}

void DesktopServices::revealFile(const std::filesystem::path& path) {
    if (!path.is_absolute()) return;
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    call << QStringList{QString::fromStdString(fileURL(path))} << QString();
    const auto folder = path.parent_path();
    dbus::callAsync(bus_, call, context_.get(), [folder](const QDBusMessage& reply) {
        // An error reply, such as when no file manager offers the interface, falls back to the
        // parent: for /home/a/b.txt that is /home/a.
        if (reply.type() != QDBusMessage::ReplyMessage) OpenURL::startOpener(fileURL(folder));
    });
}

bool DesktopServices::openURL(const std::string& url) {
    if (OpenURL::isWebLink(url)) return OpenURL::open(url);
    // The scheme test looks only at the front of the text, so a null byte further on, which would
    // end a C string early, has to be looked for separately.
    if (url.find('\0') != std::string::npos) return false;
    // A file: link could hand a local file to whatever opens it: only reveal opens folders.
    if (!hasScheme(url, "appstream:")) return false;
    return OpenURL::startOpener(url);
}

bool DesktopServices::openURLReporting(const std::string& url, std::function<void(bool opened)> finished) {
    // Moves the answer to the main queue from whatever context the opener reports in. `finished`
    // is called without a test for empty, so it must be callable; a link refused by the checks
    // below returns false without calling it.
    auto onMain = [finished = std::move(finished)](bool opened) {
        DispatchQueue::main()->async([finished, opened] { finished(opened); });
    };
    if (OpenURL::isWebLink(url)) return OpenURL::open(url, std::move(onMain));
    if (url.find('\0') != std::string::npos || !hasScheme(url, "appstream:")) return false;
    return OpenURL::startOpener(url, std::move(onMain));
}

bool DesktopServices::composeEmail(const std::string& mailtoURL) { return OpenURL::openMailto(mailtoURL); }

bool DesktopServices::launchApplication(const std::filesystem::path& program,
                                        const std::vector<std::string>& arguments) {
    if (!program.is_absolute()) return false;
    // The program comes first and each argument stays an element of its own, so one with spaces is
    // not split or quoted here.
    std::vector<std::string> command{program.string()};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return OpenURL::startDetached(command);
}

// Works byte by byte, so a space (0x20) becomes %20 and a two-byte UTF-8 letter becomes two
// escapes. Slashes stay as separators, and a percent sign is itself escaped to %25. A relative
// path would have its first part read as the host.
std::string DesktopServices::fileURL(const std::filesystem::path& path) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string url = "file://";
    for (const char c : path.string()) {
        // Unsigned, because a negative char would give a negative index into hex after the shift.
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                           (byte >= '0' && byte <= '9') || std::string_view("/-._~").find(c) != std::string_view::npos;
        if (plain) {
            url += c;
        } else {
            url += '%';
            url += hex[byte >> 4];
            url += hex[byte & 0x0F];
        }
    }
    return url;
}

}  // namespace zelk::platform
