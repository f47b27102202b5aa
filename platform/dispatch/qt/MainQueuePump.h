#pragma once

#include <QObject>

#include <memory>

namespace zelk::platform {

/// Runs the main dispatch queue on Qt's event loop. Every addition to the main
/// queue wakes the pump through one coalesced posted event; the pump then runs
/// the items that were pending at that moment and, when more came meanwhile,
/// posts itself again, so Qt's own events and timers run between rounds.
///
/// Items run one at a time, as on a serial queue: while an item has opened a
/// nested event loop (a modal dialog), the pump does not run later items; they
/// run once that item has returned.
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
    bool draining_ = false;
};

}  // namespace zelk::platform
