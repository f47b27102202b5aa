/*
 * Checks the nl80211 helpers behind the Wi-Fi country against hand-made input, so that most of it
 * needs no wireless hardware. Byte strings go to the country parser, messages built attribute by
 * attribute go to the interface parser, and the interfaces parsed there feed the choice of the
 * current one. A scratch folder stands in for the sysfs class folder. The last test goes through
 * the real object instead and skips itself where the computer has a wireless device.
 */
#include <gtest/gtest.h>

#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/nl80211.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/wifi/WiFiCountry.h"
#include "tests/support/TestSupport.h"

namespace zelk::platform {
namespace {

// Copies by length and not up to a NUL, so the zero bytes inside the test strings reach the
// parser.
std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

TEST(WiFiCountry, OnlyTwoLettersNameACountry) {
    // Strings with a NUL in them give their length, because a plain literal would end at the first
    // zero: "DE\0" with 3 keeps the terminator, while "DE" would drop it.
    const struct {
        std::string alpha2;
        std::optional<std::string> expected;
    } cases[] = {
        {std::string("DE\0", 3), "DE"},  // as the kernel sends it
        {"US", "US"},
        {"gb", "GB"},
        {std::string("00\0", 3), std::nullopt},  // the world domain
        {"99", std::nullopt},                    // a device's own rules
        {"98", std::nullopt},                    // an intersection of two domains
        {"D", std::nullopt},
        {"DEU", std::nullopt},
        {std::string("D\0", 2), std::nullopt},
        {std::string("DE\0X", 4), std::nullopt},
        {"\xc3\x84T", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(nl80211::countryOfAlpha2(bytes(c.alpha2)), c.expected) << c.alpha2;
}

/// An nl80211 interface message's payload: the generic header, then u32 attributes.
std::vector<std::uint8_t> interfaceMessage(std::vector<std::pair<std::uint16_t, std::uint32_t>> attributes) {
    std::vector<std::uint8_t> payload(GENL_HDRLEN, 0);
    payload[0] = NL80211_CMD_NEW_INTERFACE;
    for (const auto& [type, value] : attributes) {
        // The length counts header and value, 4 + 4 = 8 bytes. That is already a multiple of four,
        // so the next attribute can follow without padding.
        nlattr header{.nla_len = NLA_HDRLEN + sizeof value, .nla_type = type};
        const auto at = payload.size();
        payload.resize(at + NLA_HDRLEN + sizeof value);
        std::memcpy(payload.data() + at, &header, sizeof header);
        std::memcpy(payload.data() + at + NLA_HDRLEN, &value, sizeof value);
    }
    return payload;
}

TEST(WiFiCountry, TheFirstStationIsAskedElseTheFirstInterface) {
    const auto monitor = nl80211::parseInterface(interfaceMessage(
        {{NL80211_ATTR_IFINDEX, 7}, {NL80211_ATTR_WIPHY, 1}, {NL80211_ATTR_IFTYPE, NL80211_IFTYPE_MONITOR}}));
    const auto station = nl80211::parseInterface(interfaceMessage(
        {{NL80211_ATTR_IFINDEX, 3}, {NL80211_ATTR_WIPHY, 0}, {NL80211_ATTR_IFTYPE, NL80211_IFTYPE_STATION}}));
    ASSERT_TRUE(monitor && station);
    EXPECT_EQ(monitor->index, 7);
    EXPECT_EQ(monitor->wiphy, 1u);
    // The monitor stands first in the list, yet the station wins; the next check shows that the
    // first entry counts once no station is there.
    EXPECT_EQ(nl80211::currentInterface({*monitor, *station})->index, 3);
    EXPECT_EQ(nl80211::currentInterface({*monitor})->index, 7);
    EXPECT_FALSE(nl80211::currentInterface({}));
    // Without its device (or index) a message names no interface; a short payload neither.
    EXPECT_FALSE(nl80211::parseInterface(interfaceMessage({{NL80211_ATTR_IFINDEX, 3}})));
    EXPECT_FALSE(nl80211::parseInterface(interfaceMessage({{NL80211_ATTR_WIPHY, 0}})));
    // Two bytes are fewer than the four of the generic header, so no attribute can follow.
    EXPECT_FALSE(nl80211::parseInterface(std::vector<std::uint8_t>(2, 0)));
}

TEST(WiFiCountry, TheKernelIsAskedOnlyWhereAWirelessDeviceMayBe) {
    const zelk::testsupport::TemporaryDirectory scratch("wifi-classes");
    const auto root = scratch.path() / "class";
    const struct {
        const char* made;  // under the root; none: the root is missing
        bool mayHave;
    } cases[] = {
        {nullptr, true},           // no sysfs to tell
        {"net", false},            // no cfg80211
        {"ieee80211", false},      // cfg80211 without a device
        {"ieee80211/phy0", true},  // a device
    };
    for (const auto& c : cases) {
        // Clears what the row before made; otherwise a folder left over could decide this row's
        // answer. For the first row the missing root is itself the case.
        std::filesystem::remove_all(root);
        if (c.made) std::filesystem::create_directories(root / c.made);
        EXPECT_EQ(nl80211::mayHaveWirelessDevice(root), c.mayHave) << (c.made ? c.made : "no folder");
    }
}

TEST(WiFiCountry, AComputerWithoutWiFiHasNoCountry) {
    const std::filesystem::path devices = "/sys/class/ieee80211";
    std::error_code error;
    // With a device present the answer would depend on the machine and its surroundings, so the
    // expectation below holds only without one. The error code keeps a failing lookup from
    // throwing.
    if (std::filesystem::exists(devices, error) && !std::filesystem::is_empty(devices, error)) {
        GTEST_SKIP() << "this computer has wireless devices";
    }
    EXPECT_EQ(Nl80211WiFiCountry::make()->countryCode(), std::nullopt);
}

}  // namespace
}  // namespace zelk::platform
