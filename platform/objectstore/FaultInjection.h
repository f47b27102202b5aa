#pragma once

namespace zelk::platform {

/// For tests only: makes a coming step of a write transaction fail, so a test can
/// show what the caller leaves behind when a write does not go through. One fault
/// is armed at a time for the whole process; arming again replaces it.
class ObjectStoreFaults {
public:
    /// The change after `skip` more successful changes (add, remove, set, list change)
    /// inside a write transaction throws ObjectStoreError(storage).
    static void failWrite(unsigned skip = 0);
    /// The next commit throws ObjectStoreError(storage) after rolling back.
    static void failCommit();
    /// Disarms any fault not yet used.
    static void reset();
    /// Whether an armed fault is still waiting.
    static bool isArmed();
};

}  // namespace zelk::platform
