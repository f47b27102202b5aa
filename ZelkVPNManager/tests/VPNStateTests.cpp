/*
 * Pins down the numbers behind the connection states, in both directions, and which fields count
 * when two states are compared.
 */
#include <gtest/gtest.h>

#include "ZelkVPNManager/VPN.h"

namespace zelk::vpnmanager {
namespace {

using ConnectionState = VPN::State::ConnectionState;

TEST(VPNStateTests, ConnectionStateRawValuesRoundTripAndRefuseOutsideZeroToSeven) {
    const std::pair<std::int64_t, ConnectionState> table[] = {
        {0, ConnectionState::invalid},   {1, ConnectionState::disconnected}, {2, ConnectionState::connecting},
        {3, ConnectionState::connected}, {4, ConnectionState::reasserting},  {5, ConnectionState::disconnecting},
        {6, ConnectionState::snoozed},   {7, ConnectionState::error},
    };
    for (const auto& [raw, state] : table) {
        EXPECT_EQ(connectionState(raw), state) << raw;
        EXPECT_EQ(rawValue(state), raw);
    }
    // -1 and 8 lie just outside the valid range. The 64-bit extremes show that the full value is
    // checked: INT64_MIN cut to 32 bits would be 0 and pass as invalid.
    for (std::int64_t raw : std::initializer_list<std::int64_t>{-1, 8, 100, INT64_MIN, INT64_MAX})
        EXPECT_EQ(connectionState(raw), std::nullopt) << raw;
}

TEST(VPNStateTests, EmptyServerAddressDiffersFromNone) {
    const VPN::State empty(std::string(), ConnectionState::invalid, std::nullopt);
    const VPN::State none(std::nullopt, ConnectionState::invalid, std::nullopt);
    EXPECT_NE(empty, none);
    EXPECT_EQ(empty, VPN::State(std::string(), ConnectionState::invalid, std::nullopt));
    const VPN::State failed("1.2.3.4", ConnectionState::error, VPNError{"d", 1, "boom"});
    // Address and connection state match here, so the difference comes from the error alone.
    EXPECT_NE(failed, VPN::State("1.2.3.4", ConnectionState::error, std::nullopt));
    EXPECT_EQ(failed.error()->localizedDescription, "boom");
}

}  // namespace
}  // namespace zelk::vpnmanager
