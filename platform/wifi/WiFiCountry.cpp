/*
 * Finds the Wi-Fi country by asking the kernel's nl80211 over generic netlink. A query runs in a
 * fixed order, as each answer feeds the next request: the family number, the list of interfaces,
 * then the regulatory domain of the chosen interface's device. The helpers that build requests and
 * parse payloads work on plain bytes and need no socket. Nothing is kept between queries, and a
 * step without a usable answer means no country.
 */
#include "platform/wifi/WiFiCountry.h"

#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/nl80211.h>

#include <algorithm>
#include <cstring>

#include "platform/netlink/Rtnetlink.h"
#include "platform/netlink/RtnetlinkMessages.h"

namespace zelk::platform {

namespace {

using Bytes = std::vector<std::uint8_t>;

/// A generic netlink request: the command's header, then the attributes added.
class GenericRequest {
public:
    // The command header comes first and is 4 bytes long, so the attributes after it start on the
    // 4-byte boundary netlink requires.
    explicit GenericRequest(std::uint8_t command) {
        genlmsghdr header{};
        header.cmd = command;
        header.version = 1;
        append(&header, sizeof header);
    }
    GenericRequest& attribute(std::uint16_t type, const void* data, std::size_t size) {
        nlattr header{};
        // The length counts the header and the data but not the padding: 5 bytes of data give 9,
        // and the resize below then fills up to 12 with zeros. The field has 16 bits, so the data
        // must stay well below 64 KiB.
        header.nla_len = static_cast<std::uint16_t>(NLA_HDRLEN + size);
        header.nla_type = type;
        append(&header, sizeof header);
        append(data, size);
        bytes_.resize(NLA_ALIGN(bytes_.size()), 0);
        return *this;
    }
    const Bytes& bytes() const { return bytes_; }

private:
    void append(const void* data, std::size_t size) {
        const auto* begin = static_cast<const std::uint8_t*>(data);
        bytes_.insert(bytes_.end(), begin, begin + size);
    }
    Bytes bytes_;
};

/// The attributes of a generic netlink payload (after its command header).
std::vector<rtnetlink::Attribute> attributesOf(std::span<const std::uint8_t> payload) {
    // subspan with an offset past the end is undefined, so a payload shorter than the header has
    // to be turned away first.
    if (payload.size() < GENL_HDRLEN) return {};
    return rtnetlink::splitAttributes(payload.subspan(GENL_HDRLEN));
}

// Reads a number in host byte order from the start of the attribute. Data shorter than T gives
// none and extra bytes are ignored; memcpy is used because the data need not be aligned for T.
template <class T>
std::optional<T> valueOf(const rtnetlink::Attribute& attribute) {
    if (attribute.data.size() < sizeof(T)) return std::nullopt;
    T value{};
    std::memcpy(&value, attribute.data.data(), sizeof value);
    return value;
}

/// The family number of nl80211, none when the kernel has no cfg80211.
std::optional<std::uint16_t> nl80211Family(RtnetlinkSocket& socket) {
    GenericRequest request(CTRL_CMD_GETFAMILY);
    // sizeof counts the terminating NUL, which belongs to a netlink string attribute.
    request.attribute(CTRL_ATTR_FAMILY_NAME, NL80211_GENL_NAME, sizeof NL80211_GENL_NAME);
    // The controller has a fixed number, but the kernel assigns nl80211's at run time, so it has
    // to be asked for and not hard-coded.
    for (const auto& message : socket.exchange(GENL_ID_CTRL, 0, request.bytes())) {
        for (const auto& attribute : attributesOf(message.payload)) {
            if (attribute.type == CTRL_ATTR_FAMILY_ID) return valueOf<std::uint16_t>(attribute);
        }
    }
    return std::nullopt;
}

}  // namespace

namespace nl80211 {

std::optional<std::string> countryOfAlpha2(std::span<const std::uint8_t> alpha2) {
    // Removes the NUL that ends the kernel's string: 'd' 'e' 0 becomes two bytes and then "DE".
    // "DEU" has a non-zero third byte, keeps its length of 3 and is refused below.
    if (alpha2.size() > 2 && std::all_of(alpha2.begin() + 2, alpha2.end(), [](auto byte) { return byte == 0; })) {
        alpha2 = alpha2.first(2);
    }
    if (alpha2.size() != 2) return std::nullopt;
    std::string code;
    for (const auto byte : alpha2) {
        if (byte >= 'a' && byte <= 'z') {
            code.push_back(static_cast<char>(byte - 'a' + 'A'));
        } else if (byte >= 'A' && byte <= 'Z') {
            code.push_back(static_cast<char>(byte));
        } else {
            return std::nullopt;  // "00" is the world; digits name no country
        }
    }
    return code;
}

std::optional<WirelessInterface> parseInterface(std::span<const std::uint8_t> payload) {
    std::optional<std::uint32_t> index;
    std::optional<std::uint32_t> wiphy;
    std::uint32_t type = NL80211_IFTYPE_UNSPECIFIED;
    for (const auto& attribute : attributesOf(payload)) {
        switch (attribute.type) {
            case NL80211_ATTR_IFINDEX: index = valueOf<std::uint32_t>(attribute); break;
            case NL80211_ATTR_WIPHY: wiphy = valueOf<std::uint32_t>(attribute); break;
            // The type is optional: without it the interface is kept as unspecified and can still
            // be chosen when there is no station. The index and the device number are required.
            case NL80211_ATTR_IFTYPE: type = valueOf<std::uint32_t>(attribute).value_or(type); break;
            default: break;
        }
    }
    if (!index || !wiphy) return std::nullopt;
    return WirelessInterface{static_cast<int>(*index), *wiphy, type};
}

std::optional<WirelessInterface> currentInterface(const std::vector<WirelessInterface>& interfaces) {
    // With an access point on device 0 listed before a station on device 1, the station is
    // returned and device 1 is asked for its domain.
    const auto station = std::find_if(interfaces.begin(), interfaces.end(),
                                      [](const auto& interface) { return interface.type == NL80211_IFTYPE_STATION; });
    if (station != interfaces.end()) return *station;
    if (interfaces.empty()) return std::nullopt;
    return interfaces.front();
}

}  // namespace nl80211

WiFiCountrySource::Ptr Nl80211WiFiCountry::make() { return std::make_shared<Nl80211WiFiCountry>(); }

bool nl80211::mayHaveWirelessDevice(const std::filesystem::path& sysClass) {
    std::error_code error;
    if (!std::filesystem::is_directory(sysClass, error)) return true;
    // A missing "ieee80211" folder sets the error, which counts as no device, just like an empty
    // folder. Only a missing `sysClass` itself gives true, leaving the answer to the kernel.
    const bool none = std::filesystem::is_empty(sysClass / "ieee80211", error);
    return !none && !error;
}

std::optional<std::string> Nl80211WiFiCountry::countryCode() const {
    // Without a wireless device there is no country to ask for; asking the kernel for
    // the nl80211 family would also have it try to load cfg80211 on every call.
    if (!nl80211::mayHaveWirelessDevice("/sys/class")) return std::nullopt;
    try {
        RtnetlinkSocket socket(std::chrono::seconds(1), NETLINK_GENERIC);
        const auto family = nl80211Family(socket);
        if (!family) return std::nullopt;

        std::vector<nl80211::WirelessInterface> interfaces;
        for (const auto& message :
             socket.exchange(*family, NLM_F_DUMP, GenericRequest(NL80211_CMD_GET_INTERFACE).bytes())) {
            if (auto interface = nl80211::parseInterface(message.payload)) interfaces.push_back(*interface);
        }
        const auto current = nl80211::currentInterface(interfaces);
        if (!current) return std::nullopt;

        GenericRequest request(NL80211_CMD_GET_REG);
        // Names the device, because one can have its own regulatory domain; without this attribute
        // the kernel answers with the global one.
        request.attribute(NL80211_ATTR_WIPHY, &current->wiphy, sizeof current->wiphy);
        for (const auto& message : socket.exchange(*family, 0, request.bytes())) {
            for (const auto& attribute : attributesOf(message.payload)) {
                // The first country attribute is final: if it holds "00", the result is none and
                // no further message is searched.
                if (attribute.type == NL80211_ATTR_REG_ALPHA2) return nl80211::countryOfAlpha2(attribute.data);
            }
        }
    } catch (const NetlinkError&) {
        // No generic netlink, no cfg80211 (ENOENT), or a device gone meanwhile: no country.
    }
    return std::nullopt;
}

}  // namespace zelk::platform
