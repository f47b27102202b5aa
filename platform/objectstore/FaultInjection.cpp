#include "platform/objectstore/FaultInjection.h"

#include <atomic>

#include "platform/objectstore/detail/Internal.h"

namespace zelk::platform {

namespace {

// -1: nothing armed; otherwise the number of changes to let pass (write) or 0 (commit).
std::atomic<long> gWriteCountdown{-1};
std::atomic<bool> gCommitArmed{false};

}  // namespace

void ObjectStoreFaults::failWrite(unsigned skip) {
    gCommitArmed.store(false);
    gWriteCountdown.store(static_cast<long>(skip));
}

void ObjectStoreFaults::failCommit() {
    gWriteCountdown.store(-1);
    gCommitArmed.store(true);
}

void ObjectStoreFaults::reset() {
    gWriteCountdown.store(-1);
    gCommitArmed.store(false);
}

bool ObjectStoreFaults::isArmed() { return gWriteCountdown.load() >= 0 || gCommitArmed.load(); }

namespace detail {

bool consumeFault(FaultPoint point) {
    if (point == FaultPoint::commit) return gCommitArmed.exchange(false);
    long current = gWriteCountdown.load();
    while (current >= 0) {
        // 0 fails this change and disarms; more lets this one pass.
        if (gWriteCountdown.compare_exchange_weak(current, current - 1)) return current == 0;
    }
    return false;
}

}  // namespace detail

}  // namespace zelk::platform
