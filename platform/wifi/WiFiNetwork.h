#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace zelk::platform {

/// The Wi-Fi network the computer is on.
class WiFiNetwork {
public:
    using Ptr = std::shared_ptr<WiFiNetwork>;
    virtual ~WiFiNetwork() noexcept = default;

    /// The name (SSID) of the network a Wi-Fi device is associated with, read
    /// anew on each call; none without Wi-Fi, when not associated, or when the
    /// name is not UTF-8 text. Callable from any thread.
    virtual std::optional<std::string> wifiName() const = 0;

    /// Sets the one closure called, on the main queue, whenever the Wi-Fi state
    /// may have changed (association, roaming, a renamed network). It does not
    /// compare names. An empty closure stops the calls.
    virtual void setWifiChangeHandler(std::function<void()> handler) = 0;
};

/// Whether `bytes` are well-formed UTF-8 (no overlong forms, surrogates or
/// values above U+10FFFF) without NUL characters.
bool isValidWiFiName(std::string_view bytes);

}  // namespace zelk::platform
