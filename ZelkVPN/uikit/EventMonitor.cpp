/*
 * Reports mouse clicks inside the application, or the application's loss of the active state, to
 * one handler. `start()` installs a single object in `monitor_`: an application-wide event filter
 * for a local monitor, or a bare connection context for a global one. `stop()` and the destructor
 * take it away again. The filter turns each event into a mask bit, drops repeated deliveries of
 * one click and passes the rest on without consuming them.
 */
#include "ZelkVPN/uikit/EventMonitor.h"

#include <QGuiApplication>
#include <QMouseEvent>

#include <optional>

namespace zelk::app {
namespace {

/// The mask bit of a mouse button event, 0 for any other event.
EventMonitor::EventTypeMask maskBit(const QEvent* event) {
    // Qt sends a double-click event in place of the second press, so it counts as a press here.
    const bool press = event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonDblClick;
    if (!press && event->type() != QEvent::MouseButtonRelease) return 0;
    switch (static_cast<const QMouseEvent*>(event)->button()) {
        case Qt::LeftButton: return press ? EventMonitor::leftMouseDown : EventMonitor::leftMouseUp;
        case Qt::RightButton: return press ? EventMonitor::rightMouseDown : EventMonitor::rightMouseUp;
        case Qt::NoButton: return 0;
        default: return press ? EventMonitor::otherMouseDown : EventMonitor::otherMouseUp;
    }
}

class LocalFilter final : public QObject {
public:
    LocalFilter(EventMonitor::EventTypeMask mask, std::weak_ptr<EventMonitor*> owner, EventMonitor::Handler handler)
        : mask_(mask), owner_(std::move(owner)), handler_(std::move(handler)) {}

    bool eventFilter(QObject*, QEvent* event) override {
        const auto bit = maskBit(event);
        // Events other than mouse buttons have bit 0 and leave here, which is what makes the cast
        // below valid.
        if ((bit & mask_) == 0) return false;
        // One click reaches the filter several times: for its window, for the widget
        // under the pointer and for each parent it propagates to. The copies share
        // their type, button and time stamp.
        const auto* mouse = static_cast<const QMouseEvent*>(event);
        const Seen seen{bit, mouse->timestamp()};
        // A left press at time 5000 gives {2, 5000} and its copies match that; the release at 5080
        // gives {4, 5080} and passes.
        if (last_ && *last_ == seen) return false;
        last_ = seen;
        // `owner_` expires with the EventMonitor, so the handler is not called on behalf of a
        // destroyed monitor.
        if (!owner_.expired()) handler_(event);
        return false;
    }

private:
    EventMonitor::EventTypeMask mask_;
    std::weak_ptr<EventMonitor*> owner_;
    EventMonitor::Handler handler_;
    struct Seen {
        EventMonitor::EventTypeMask bit;
        std::uint64_t timestamp;
        bool operator==(const Seen&) const = default;
    };
    std::optional<Seen> last_;
};

}  // namespace

EventMonitor::EventMonitor(EventTypeMask mask, EventType type, Handler handler)
    : mask_(mask), handler_(std::move(handler)), type_(type) {}

EventMonitor::~EventMonitor() { stop(); }

// Without an application or a handler the monitor stays stopped and `isRunning()` is false.
void EventMonitor::start() {
    stop();
    auto* application = QCoreApplication::instance();
    if (!application || !handler_) return;
    if (type_ == EventType::local) {
        monitor_ = std::make_unique<LocalFilter>(mask_, self_, handler_);
        application->installEventFilter(monitor_.get());
        return;
    }
    auto* guiApplication = qobject_cast<QGuiApplication*>(application);
    if (!guiApplication) return;
    // The connection lives as long as its context object.
    monitor_ = std::make_unique<QObject>();
    QObject::connect(guiApplication, &QGuiApplication::applicationStateChanged, monitor_.get(),
                     [handler = handler_](Qt::ApplicationState state) {
                         // Any state but active counts, so going from inactive to hidden calls the
                         // handler again.
                         if (state != Qt::ApplicationActive) handler(nullptr);
                     });
}

void EventMonitor::stop() {
    if (!monitor_) return;
    // Only the local kind has a filter to take off; deleting the context object is enough to end
    // the global kind's connection.
    if (auto* application = QCoreApplication::instance(); application && type_ == EventType::local) {
        application->removeEventFilter(monitor_.get());
    }
    monitor_.reset();
}

}  // namespace zelk::app
