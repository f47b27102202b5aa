#pragma once

#include <QObject>

#include <cstdint>
#include <functional>
#include <memory>

class QEvent;

namespace zelk::app {

/// Watches the application's mouse buttons (local) or its losing the user's
/// attention to another application (global) between `start()` and `stop()`.
///
/// Local: an application-wide event filter that calls the handler for each
/// press or release of a button in the mask and always lets the event through.
/// Global: clicks elsewhere on the desktop are not visible to an application
/// here; their effect, the application leaving the active state, calls the
/// handler with no event.
class EventMonitor {
public:
    enum class EventType { global, local };

    /// The event types, as bits by event type number.
    using EventTypeMask = std::uint64_t;
    static constexpr EventTypeMask leftMouseDown = 1u << 1;
    static constexpr EventTypeMask leftMouseUp = 1u << 2;
    static constexpr EventTypeMask rightMouseDown = 1u << 3;
    static constexpr EventTypeMask rightMouseUp = 1u << 4;
    static constexpr EventTypeMask otherMouseDown = 1u << 25;
    static constexpr EventTypeMask otherMouseUp = 1u << 26;

    /// Called for each matching event; no event for a global monitor.
    using Handler = std::function<void(QEvent* event)>;

    /// Needs a QApplication for `start()`. Main thread only.
    EventMonitor(EventTypeMask mask, EventType type, Handler handler);
    ~EventMonitor();
    EventMonitor(const EventMonitor&) = delete;
    EventMonitor& operator=(const EventMonitor&) = delete;

    /// Installs the monitor; a running one is stopped first.
    void start();
    /// Removes the monitor when one is installed.
    void stop();

    bool isRunning() const { return monitor_ != nullptr; }

private:
    std::unique_ptr<QObject> monitor_;
    EventTypeMask mask_;
    Handler handler_;
    EventType type_;
    /// Lets the installed filter see whether its monitor still exists.
    std::shared_ptr<EventMonitor*> self_ = std::make_shared<EventMonitor*>(this);
};

}  // namespace zelk::app
