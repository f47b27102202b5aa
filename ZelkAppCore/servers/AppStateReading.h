#pragma once

#include <memory>
#include <optional>

#include "ZelkAppCore/connection/AppStateManagerConstants.h"
#include "ZelkAppCore/servers/Server.h"

namespace zelk::core {

/// What the server list updates read of the application's connection: its VPN state
/// and the server of the connection being made or held. Both are read from the
/// download queue, so an implementation answers from any thread.
class AppStateReading {
public:
    using Ptr = std::shared_ptr<AppStateReading>;
    virtual ~AppStateReading() noexcept = default;

    virtual AppStateManagerConstants::AppState appState() const = 0;
    virtual std::optional<Server> intendedServer() const = 0;
};

}  // namespace zelk::core
