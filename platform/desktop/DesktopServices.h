#pragma once

#include <QDBusConnection>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelk::platform {

/// Whether the notification server on a bus reads markup in a body (GetCapabilities):
/// asked when first needed and kept once the server has answered. A question that
/// gets no answer is given false (the body goes as it is: a server that reads no
/// markup shows it so) and is asked again by the next caller. Main thread.
class NotificationBodyMarkup final {
public:
    explicit NotificationBodyMarkup(QDBusConnection bus);
    ~NotificationBodyMarkup();
    NotificationBodyMarkup(const NotificationBodyMarkup&) = delete;
    NotificationBodyMarkup& operator=(const NotificationBodyMarkup&) = delete;

    /// `then` hears the answer: at once when the server answered before, else once it
    /// answers or fails. Nothing after this object has gone.
    void whenKnown(std::function<void(bool markup)> then);

private:
    QDBusConnection bus_;
    std::optional<bool> markup_;
    std::vector<std::function<void(bool)>> waiting_;
    /// Owns the pending question: it ends with this object.
    std::unique_ptr<QObject> context_;
};

/// What the desktop does for the application over the session bus: system
/// notifications, showing a file in the file manager, opening a link. Use it
/// on the main thread, which runs a Qt event loop.
class DesktopServices final {
public:
    explicit DesktopServices(std::string applicationName, QDBusConnection bus = QDBusConnection::sessionBus());
    ~DesktopServices();
    DesktopServices(const DesktopServices&) = delete;
    DesktopServices& operator=(const DesktopServices&) = delete;

    /// Shows a notification with the default sound (org.freedesktop.Notifications.Notify);
    /// `completion`, when given, gets the server's identifier or none, on the main queue.
    /// Both texts show as given: the body is escaped for a server that reads markup in it
    /// (asked before the first notification, see NotificationBodyMarkup).
    void notify(const std::string& summary, const std::string& body,
                std::function<void(std::optional<std::uint32_t> id)> completion = {});

    /// `body` as it must be sent for a server that reads markup (`markup`) to show it as text.
    static QString notificationBody(const std::string& body, bool markup);

    /// Shows the file selected in the file manager (org.freedesktop.FileManager1.ShowItems);
    /// without one, opens its folder. `path` must be absolute.
    void revealFile(const std::filesystem::path& path);

    /// Opens a link with the desktop's handler (xdg-open): web links and
    /// appstream: links. Any other scheme opens nothing and answers false.
    static bool openURL(const std::string& url);
    /// Like openURL(); when the handler was started, `finished` hears on the main
    /// queue whether it opened the link.
    static bool openURLReporting(const std::string& url, std::function<void(bool opened)> finished);

    /// Hands a "mailto:" link to the user's mail program; with no mail program
    /// registered nothing opens. Any other link opens nothing and answers false.
    static bool composeEmail(const std::string& mailtoURL);

    /// Starts a program of the user's session, as the desktop starts an
    /// application: the caller's environment, reaped in the background. False
    /// when it cannot be started (not an absolute path, missing, not executable).
    static bool launchApplication(const std::filesystem::path& program, const std::vector<std::string>& arguments = {});

    /// The file: link of an absolute path, its bytes percent-encoded where needed.
    static std::string fileURL(const std::filesystem::path& path);

private:
    void send(const std::string& summary, const std::string& body, bool markup,
              std::function<void(std::optional<std::uint32_t> id)> completion);

    std::string applicationName_;
    QDBusConnection bus_;
    NotificationBodyMarkup bodyMarkup_;
    /// Owns the pending calls: they end with this object.
    std::unique_ptr<QObject> context_;
};

}  // namespace zelk::platform
