/*
 * Checks how interfaceKind classifies interfaces, using a temporary directory laid out like sysfs.
 * Each test fills the tree with add and passes its root to interfaceKind, so the result does not
 * depend on the machine's own interfaces. One test covers types and entries, the other names that
 * must not be followed as paths.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/netlink/InterfaceKind.h"
#include "tests/support/TestSupport.h"

using namespace zelk::platform;
namespace fs = std::filesystem;

namespace {

// A fake /sys/class/net with just the entries the classification looks at.
class FakeSysfs : public ::testing::Test {
protected:
    // An empty type writes no type file at all. The tun_flags entry becomes a file with content,
    // and other entries become directories.
    void add(const std::string& name, const std::string& type, const std::vector<std::string>& entries = {}) {
        fs::create_directories(root_ / name);
        if (!type.empty()) zelk::testsupport::writeFile(root_ / name / "type", type);
        for (const auto& entry : entries) {
            if (entry == "tun_flags") zelk::testsupport::writeFile(root_ / name / entry, "0x1001\n");
            else fs::create_directories(root_ / name / entry);
        }
    }

    // Must stay declared before root_, which is a reference initialised from it.
    zelk::testsupport::TemporaryDirectory scratch_{"zelk-sysfs"};
    const fs::path& root_ = scratch_.path();
};

}  // namespace

// Several pairs share a type and differ by entries: tap0 and eth0 are both 1, but tun_flags makes
// tap0 a tunnel, and wg0 and wwan0 are both 65534, but the device entry makes wwan0 other.
TEST_F(FakeSysfs, ClassifiesInterfacesByTypeAndEntries) {
    add("lo", "772\n");
    add("eth0", "1\n", {"device"});
    add("enp0s31f6", "1\n");
    add("wlan0", "1\n", {"wireless", "phy80211", "device"});
    add("wlp2s0", "1\n", {"phy80211"});
    add("tun0", "65534\n", {"tun_flags"});
    add("tap0", "1\n", {"tun_flags"});
    add("wg0", "65534\n");
    add("wwan0", "65534\n", {"device"});
    add("sit0", "776\n");
    add("gre1", "778\n");
    add("ipip0", "768\n");
    add("ip6tnl0", "769\n");
    add("ip6gre0", "823\n");
    add("br0", "1\n", {"bridge"});
    add("ppp0", "512\n");
    add("can0", "280\n");
    // A missing, non-numeric or partly numeric type must give other. Reading just the leading
    // digits of "1x" would wrongly yield wired.
    add("notype", "");
    add("garbage", "eth\n");
    add("trailing", "1x\n");

    const std::vector<std::pair<std::string, InterfaceKind>> expected = {
        {"lo", InterfaceKind::loopback},    {"eth0", InterfaceKind::wired},     {"enp0s31f6", InterfaceKind::wired},
        {"wlan0", InterfaceKind::wifi},     {"wlp2s0", InterfaceKind::wifi},    {"tun0", InterfaceKind::tunnel},
        {"tap0", InterfaceKind::tunnel},    {"wg0", InterfaceKind::tunnel},     {"wwan0", InterfaceKind::other},
        {"sit0", InterfaceKind::tunnel},    {"gre1", InterfaceKind::tunnel},    {"ipip0", InterfaceKind::tunnel},
        {"ip6tnl0", InterfaceKind::tunnel}, {"ip6gre0", InterfaceKind::tunnel}, {"br0", InterfaceKind::other},
        {"ppp0", InterfaceKind::other},     {"can0", InterfaceKind::other},     {"notype", InterfaceKind::other},
        {"garbage", InterfaceKind::other},  {"trailing", InterfaceKind::other}, {"missing0", InterfaceKind::other},
    };
    for (const auto& [name, kind] : expected) {
        EXPECT_EQ(interfaceKind(name, root_), kind) << name;
    }
}

TEST_F(FakeSysfs, NamesThatAreNotInterfaceNamesNeverReachThePath) {
    // An "interface" outside the tree that would classify as wired if reached.
    add("inner/eth9", "1\n");
    add("eth9", "1\n");
    // Gives "../eth9" a real directory to start from, so that path would lead to the wired entry.
    fs::create_directories(root_ / "sub");
    EXPECT_EQ(interfaceKind("eth9", root_), InterfaceKind::wired);
    // The last name has 21 characters, more than the 15 Linux allows.
    for (const char* name : {"", ".", "..", "inner/eth9", "../eth9", "eth9:0", "a b", "averyveryverylongname"}) {
        EXPECT_EQ(interfaceKind(name, root_ / "sub"), InterfaceKind::other) << name;
        EXPECT_EQ(interfaceKind(name, root_), InterfaceKind::other) << name;
    }
}
