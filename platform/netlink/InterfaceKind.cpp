/*
 * Sorts a network interface into a kind from its directory under a sysfs root. The name is checked
 * before it becomes part of a path, then the number in `type` is read, then the presence of
 * certain entries is tested. The first test that matches decides, so the order of the tests is
 * part of the result, and a failed check or read ends in `other` rather than in an error.
 */
#include "platform/netlink/InterfaceKind.h"

#include <charconv>
#include <fstream>
#include <optional>
#include <string>

namespace zelk::platform {

namespace {

// Hardware types (ARPHRD_*) as the kernel numbers them.
constexpr unsigned kEther = 1;
constexpr unsigned kTunnel = 768;
constexpr unsigned kTunnel6 = 769;
constexpr unsigned kLoopback = 772;
constexpr unsigned kSit = 776;
constexpr unsigned kIpGre = 778;
constexpr unsigned kIp6Gre = 823;
constexpr unsigned kNone = 65534;

constexpr std::size_t kMaxInterfaceName = 15;  // IFNAMSIZ - 1

// Interface names never hold a slash or white space and are not "." or "..";
// anything else must not reach the path.
bool isPlainInterfaceName(std::string_view name) {
    if (name.empty() || name.size() > kMaxInterfaceName || name == "." || name == "..") return false;
    for (char c : name) {
        if (c == '/' || c == '\0' || c == ' ' || c == '\t' || c == '\n' || c == ':') return false;
    }
    return true;
}

// Gives a number only when the first line is a decimal that fits an unsigned, with nothing but
// spaces or carriage returns after it: "772" gives 772, while "772x" and an empty line give none.
std::optional<unsigned> readType(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string text;
    if (!in || !std::getline(in, text)) return std::nullopt;
    unsigned value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end == text.data()) return std::nullopt;
    for (const char* rest = end; rest != text.data() + text.size(); ++rest) {
        if (*rest != ' ' && *rest != '\r') return std::nullopt;
    }
    return value;
}

// Looks at the entry itself without following a link, so a link with a missing target still
// counts; an entry that cannot be examined counts as absent.
bool hasEntry(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

}  // namespace

InterfaceKind interfaceKind(std::string_view interfaceName, const std::filesystem::path& sysClassNet) {
    if (!isPlainInterfaceName(interfaceName)) return InterfaceKind::other;
    const auto directory = sysClassNet / std::string(interfaceName);
    const auto type = readType(directory / "type");
    if (!type) return InterfaceKind::other;

    if (*type == kLoopback) return InterfaceKind::loopback;
    // Wireless, tap and bridge devices can also report type 1, so their entries have to be tested
    // before the Ethernet type, or they would come out as wired.
    if (hasEntry(directory / "wireless") || hasEntry(directory / "phy80211")) return InterfaceKind::wifi;
    if (hasEntry(directory / "tun_flags")) return InterfaceKind::tunnel;
    switch (*type) {
        case kTunnel:
        case kTunnel6:
        case kSit:
        case kIpGre:
        case kIp6Gre: return InterfaceKind::tunnel;
        case kNone:
            // Raw-IP devices of real hardware (mobile broadband modems) have no
            // header either; only virtual ones are tunnels.
            return hasEntry(directory / "device") ? InterfaceKind::other : InterfaceKind::tunnel;
        default: break;
    }
    if (hasEntry(directory / "bridge")) return InterfaceKind::other;
    if (*type == kEther) return InterfaceKind::wired;
    return InterfaceKind::other;
}

}  // namespace zelk::platform
