#pragma once

#include <chrono>
#include <functional>

#include "platform/dispatch/DispatchQueue.h"

namespace zelk::testsupport {

/// Runs the main queue on this thread until `done` holds or `bound` has
/// passed; answers whether it held. For tests whose work arrives on the main queue.
inline bool runMainQueueUntil(const std::function<bool()>& done,
                              std::chrono::milliseconds bound = std::chrono::seconds(30)) {
    return platform::RunLoop::runUntil(done, bound);
}

}  // namespace zelk::testsupport
