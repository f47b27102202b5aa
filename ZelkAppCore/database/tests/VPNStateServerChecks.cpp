/*
 * Checks how a VPN state's address is matched to a stored server: a known address yields its
 * record, while an absent, unknown or empty one yields none.
 */
#include <gtest/gtest.h>

#include "ZelkAppCore/servers/VPNStateServer.h"
#include "ZelkVPNManager/VPNState.h"

namespace zelk::core::testing {

void expectStateLookups(const DBHelper& db) {
    using vpnmanager::VPNState;
    const auto connected = VPNState::ConnectionState::connected;
    const auto found = server(VPNState("10.9.9.9", connected, std::nullopt), db);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->id, 3);
    EXPECT_FALSE(server(VPNState(std::nullopt, connected, std::nullopt), db));
    EXPECT_FALSE(server(VPNState("10.1.1.1", connected, std::nullopt), db));
    EXPECT_FALSE(server(VPNState("", connected, std::nullopt), db));
}

}  // namespace zelk::core::testing
