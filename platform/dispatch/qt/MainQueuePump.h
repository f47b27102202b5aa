#pragma once

#include <QObject>

#include <memory>

namespace zelk::platform {

/// Runs the main dispatch queue on Qt's event loop. Every addition to the main
/// queue wakes the pump through one coalesced posted event; the pump then runs
/// the items that were pending at that moment and, when more came meanwhile,
/// posts itself again, so Qt's own events and timers run between rounds.
///
/// Order: items start one at a time, in the order they were queued, and each
/// runs to its end before the next starts, with one exception. An item that
/// opens a nested event loop (a modal dialog's exec(), a QEventLoop) waits in it
/// like any caller of a nested loop, and the pump keeps serving the queue from
/// inside that loop: the items queued after the waiting one run there, in order,
/// each to its end (or to a nested loop of its own). The waiting item resumes
/// once its loop has ended and the item running inside it has returned; the
/// items it let run are not run again. So an item is never re-entered, and runs
/// in the middle of another only where that other waits in a nested loop: code
/// that opens one must expect state, timers and callbacks to have moved on when
/// it returns. State, time-outs and helper callbacks keep reaching the windows
/// while a modal dialog is open, as they do on a desktop's main thread.
///
/// Make one after the QApplication, on the main thread, and keep it for the
/// life of the event loop. Destroying it stops the wake-ups.
class MainQueuePump final : public QObject {
public:
    explicit MainQueuePump(QObject* parent = nullptr);
    ~MainQueuePump() override;
    MainQueuePump(const MainQueuePump&) = delete;
    MainQueuePump& operator=(const MainQueuePump&) = delete;

protected:
    bool event(QEvent* event) override;

private:
    struct Waker;
    void pump();

    std::shared_ptr<Waker> waker_;
};

}  // namespace zelk::platform
