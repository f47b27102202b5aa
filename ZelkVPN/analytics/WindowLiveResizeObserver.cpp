/*
 * Reports the end of a window resize by restarting a delayed main-queue task on each resize event,
 * so that only the last one gets to run the callback.
 */
#include "ZelkVPN/analytics/WindowLiveResizeObserver.h"

#include <QEvent>
#include <QPointer>
#include <QWidget>

namespace zelk::app {

WindowLiveResizeObserver* WindowLiveResizeObserver::install(QWidget& window, std::function<void()> didEndLiveResize) {
    return new WindowLiveResizeObserver(window, std::move(didEndLiveResize));
}

WindowLiveResizeObserver::WindowLiveResizeObserver(QWidget& window, std::function<void()> didEndLiveResize)
    : QObject(&window), didEndLiveResize_(std::move(didEndLiveResize)) {
    window.installEventFilter(this);
}

WindowLiveResizeObserver::~WindowLiveResizeObserver() {
    if (pending_) pending_->cancel();
}

bool WindowLiveResizeObserver::eventFilter(QObject* watched, QEvent* event) {
    // Only sizes the user gives a shown window; the first layout of a window is no resize.
    if (event->type() == QEvent::Resize && watched == parent() && static_cast<QWidget*>(watched)->isVisible()) {
        // Resizes at 0, 200 and 400 ms give one call, at about 900 ms.
        if (pending_) pending_->cancel();
        QPointer<WindowLiveResizeObserver> self(this);
        pending_ = platform::DispatchWorkItem::make([self] {
            if (!self) return;
            // Cleared before the callback, which may resize the window and so set a new item that
            // must be kept.
            self->pending_.reset();
            if (self->didEndLiveResize_) self->didEndLiveResize_();
        });
        platform::DispatchQueue::main()->asyncAfter(quietPeriod, pending_);
    }
    // The event is only observed; the base class decides whether it goes on.
    return QObject::eventFilter(watched, event);
}

}  // namespace zelk::app
