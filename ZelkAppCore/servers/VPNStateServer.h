#pragma once

#include <optional>
#include <string>

#include "ZelkAppCore/servers/Server.h"

namespace zelk::vpnmanager {
class VPNState;
}

namespace zelk::core {

class DBHelper;

/// VPN::State.server(from:): the stored server whose IP address is the tunnel's server
/// address; none without an address, without such a server, or while the store cannot be opened.
std::optional<Server> server(const vpnmanager::VPNState& state, const DBHelper& from);

/// The stored server with exactly this IP address (the first by country, then number).
std::optional<Server> storedServer(const DBHelper& helper, const std::string& ipAddress);

}  // namespace zelk::core
