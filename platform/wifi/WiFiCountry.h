#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zelk::platform {

/// The country whose radio rules the computer's Wi-Fi follows.
class WiFiCountrySource {
public:
    using Ptr = std::shared_ptr<WiFiCountrySource>;
    virtual ~WiFiCountrySource() noexcept = default;

    /// The two-letter code (upper case) of the country set for the current Wi-Fi
    /// interface, read anew on each call; none without a Wi-Fi interface, and none
    /// for the world domain "00" or another domain that names no country.
    /// Callable from any thread; it asks the kernel and may wait up to a second.
    virtual std::optional<std::string> countryCode() const = 0;
};

/// The regulatory domain as the kernel's cfg80211 keeps it, asked over generic
/// netlink (nl80211 `GET_REG`) for the wireless device of the first Wi-Fi
/// interface (a station before other kinds).
class Nl80211WiFiCountry final : public WiFiCountrySource {
public:
    static Ptr make();
    std::optional<std::string> countryCode() const override;
};

namespace nl80211 {

/// A wireless interface of an nl80211 `NEW_INTERFACE` message.
struct WirelessInterface {
    int index = 0;
    std::uint32_t wiphy = 0;
    std::uint32_t type = 0;
};

/// The country of a regulatory domain's `REG_ALPHA2` attribute: two ASCII letters
/// (a NUL after them allowed), upper-cased; none for anything else ("00", "99", "98").
std::optional<std::string> countryOfAlpha2(std::span<const std::uint8_t> alpha2);

/// The interface of an nl80211 message payload (after the generic netlink header),
/// or none when it lacks its index or device.
std::optional<WirelessInterface> parseInterface(std::span<const std::uint8_t> payload);

/// The interface whose device is asked: the first station, else the first at all.
std::optional<WirelessInterface> currentInterface(const std::vector<WirelessInterface>& interfaces);

/// Whether the device classes under `sysClass` (sysfs's "/sys/class") can hold a
/// wireless device: false when they list none (no cfg80211, or no device in it),
/// true when they do or when there is no such folder to tell.
bool mayHaveWirelessDevice(const std::filesystem::path& sysClass);

}  // namespace nl80211

}  // namespace zelk::platform
