/*
 * Finds the stored server of a VPN state by passing the state's server address, if it has one, to
 * storedServer.
 */
#include "ZelkAppCore/servers/VPNStateServer.h"

#include "ZelkVPNManager/VPNState.h"

namespace zelk::core {

std::optional<Server> server(const vpnmanager::VPNState& state, const DBHelper& from) {
    if (!state.serverAddress()) return std::nullopt;
    return storedServer(from, *state.serverAddress());
}

}  // namespace zelk::core
