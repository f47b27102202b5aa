#pragma once

namespace zelk::core {

/// How old, in seconds, the stored server list and the stored loads may grow before
/// the next check downloads them again.
struct ServersUpdateAgePolicy {
    double serversAge = 0;
    double loadAge = 0;

    static const ServersUpdateAgePolicy defaultAges;
};

inline const ServersUpdateAgePolicy ServersUpdateAgePolicy::defaultAges{86400.0, 1800.0};

}  // namespace zelk::core
