#pragma once

#include "platform/objectstore/ObjectStore.h"

namespace zelk::core {

/// A store change observation; callbacks go on until `invalidate()` or until every copy is gone.
struct DatabaseObservation {
    platform::NotificationToken token;

    void invalidate() { token.invalidate(); }
};

}  // namespace zelk::core
