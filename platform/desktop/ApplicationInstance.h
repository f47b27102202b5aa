#pragma once

#include <QDBusConnection>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zelk::platform {

/// One running instance of the application per session, on the session bus.
///
/// The instance exports org.freedesktop.Application (Activate, Open,
/// ActivateAction) at the path made from its identifier, then asks for the
/// identifier as bus name without queueing. A process that gets the name is
/// the primary one; one that does not hands its links (or an activation) to
/// the owner and should exit with status 0. Without a session bus the
/// process runs unguarded.
class ApplicationInstance final {
public:
    /// Called on the main queue with what another process, or the desktop, asked for.
    struct Handlers {
        std::function<void()> activate;
        std::function<void(std::vector<std::string> urls)> open;
        std::function<void(std::string actionName)> activateAction;
    };

    enum class Role {
        primary,    ///< this process owns the name and serves the calls
        secondary,  ///< another process owns it; the request went there: exit 0
        unguarded,  ///< no usable session bus: run without the guard
    };

    struct Claim {
        Role role = Role::unguarded;
        /// Why the guard is off, or why forwarding failed; empty otherwise. For the log.
        std::string message;
    };

    ApplicationInstance(std::string identifier, Handlers handlers, QDBusConnection bus = QDBusConnection::sessionBus());
    ~ApplicationInstance();
    ApplicationInstance(const ApplicationInstance&) = delete;
    ApplicationInstance& operator=(const ApplicationInstance&) = delete;

    /// Exports the object and asks for the name; as secondary, calls `Open`
    /// with `urls` on the owner, or `Activate` when there are none. Blocks
    /// until the owner answers (at most 25 s). Call once, on the main thread.
    Claim claim(const std::vector<std::string>& urls);

    /// The object path of an application identifier: "/" and the identifier
    /// with dots as slashes and dashes as underscores.
    static std::string objectPath(const std::string& identifier);

    /// Whether some process owns `busName` now (the launcher asks whether the
    /// application runs). False without a bus.
    static bool hasOwner(const std::string& busName, const QDBusConnection& bus = QDBusConnection::sessionBus());
    /// The same, asked without waiting: `answer` gets it on the calling thread's event loop
    /// (false on an error), unless `context` has gone before; without a bus, false at once.
    static void askHasOwner(const std::string& busName, const QDBusConnection& bus, QObject* context,
                            std::function<void(bool)> answer);

private:
    class Adaptor;

    std::string identifier_;
    QDBusConnection bus_;
    std::unique_ptr<Adaptor> adaptor_;
    bool exported_ = false;
};

}  // namespace zelk::platform
