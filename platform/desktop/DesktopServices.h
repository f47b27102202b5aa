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
    /// (asked once, before the first notification).
    void notify(const std::string& summary, const std::string& body,
                std::function<void(std::optional<std::uint32_t> id)> completion = {});

    /// Asks the notification server on `bus` whether it reads markup in a body
    /// (GetCapabilities); `answer` hears it, false when the server does not answer. The
    /// call ends with `context`.
    static void askBodyMarkup(const QDBusConnection& bus, QObject* context, std::function<void(bool markup)> answer);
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
    void send(const std::string& summary, const std::string& body,
              std::function<void(std::optional<std::uint32_t> id)> completion);

    std::string applicationName_;
    /// Whether the server reads markup in the body; none until it answered.
    std::optional<bool> bodyMarkup_;
    bool askedCapabilities_ = false;
    std::vector<std::function<void()>> waitingForCapabilities_;
    QDBusConnection bus_;
    /// Owns the pending calls: they end with this object.
    std::unique_ptr<QObject> context_;
};

}  // namespace zelk::platform
