#pragma once

#include <QDBusConnection>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zelk::platform {

class UserInstance;

/// One running instance of the application per user, and per session bus.
///
/// A process first takes the user's lock (UserInstance, in $XDG_RUNTIME_DIR). One
/// that finds it held hands its links (or an activation) to the holder, through the
/// holder's bus name when it is on the same session bus, else through the socket
/// beside the lock, and should exit with status 0. One that holds the lock exports
/// org.freedesktop.Application (Activate, Open, ActivateAction) at the path made from
/// its identifier, then asks for the identifier as bus name without queueing: when
/// another process of that bus owns the name, it hands its links there as well and
/// gives the lock up; otherwise it is the primary one and takes the links of later
/// processes on the bus and on the socket. Without a usable runtime folder the bus
/// alone decides; without either the process runs unguarded.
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

    /// Takes the lock, exports the object and asks for the name; as secondary,
    /// hands `urls` to the running instance (`Open`), or an activation when there
    /// are none. Blocks until that instance answers (at most 25 s). Call once, on
    /// the main thread; the primary takes requests on it from then on.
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

    /// Asks for the bus name; as secondary, hands the links to its owner.
    Claim claimName(const std::vector<std::string>& urls);
    /// Calls `Open` with the links (`Activate` with none) on the name's owner; empty, or the error.
    std::string forward(const std::vector<std::string>& urls);

    std::string identifier_;
    QDBusConnection bus_;
    Handlers handlers_;
    std::unique_ptr<Adaptor> adaptor_;
    std::unique_ptr<UserInstance> user_;
    bool exported_ = false;
};

}  // namespace zelk::platform
