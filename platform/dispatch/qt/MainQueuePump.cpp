#include "platform/dispatch/qt/MainQueuePump.h"

#include <QCoreApplication>
#include <QEvent>

#include <atomic>
#include <mutex>
#include <stdexcept>

#include "platform/dispatch/DispatchQueue.h"

namespace zelk::platform {

namespace {

const QEvent::Type pumpEventType = static_cast<QEvent::Type>(QEvent::registerEventType());

}  // namespace

/// Shared with the wake-up handler, which runs on any thread and may run while
/// the pump is being destroyed.
struct MainQueuePump::Waker {
    std::mutex mutex;
    MainQueuePump* pump = nullptr;  // guarded by mutex
    std::atomic<bool> posted{false};

    void wake() {
        if (posted.exchange(true)) return;
        std::lock_guard lock(mutex);
        if (pump) QCoreApplication::postEvent(pump, new QEvent(pumpEventType));
    }
};

MainQueuePump::MainQueuePump(QObject* parent) : QObject(parent), waker_(std::make_shared<Waker>()) {
    if (!QCoreApplication::instance()) throw std::logic_error("MainQueuePump needs a QCoreApplication");
    waker_->pump = this;
    RunLoop::setWakeUpHandler([waker = waker_] { waker->wake(); });
    // Work posted before the pump existed.
    waker_->wake();
}

MainQueuePump::~MainQueuePump() {
    RunLoop::setWakeUpHandler({});
    std::lock_guard lock(waker_->mutex);
    waker_->pump = nullptr;
}

bool MainQueuePump::event(QEvent* event) {
    if (event->type() != pumpEventType) return QObject::event(event);
    pump();
    return true;
}

void MainQueuePump::pump() {
    waker_->posted = false;
    // Also inside a nested loop that an item of an outer round opened: see the header.
    if (RunLoop::drainPending()) waker_->wake();
}

}  // namespace zelk::platform
