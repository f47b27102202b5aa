#pragma once

#include <memory>
#include <optional>
#include <string>

namespace zelk::core {

/// The name of the Wi-Fi network the computer is joined to, implemented by the application.
class WiFiNameProvider {
public:
    using Ptr = std::shared_ptr<WiFiNameProvider>;
    virtual ~WiFiNameProvider() noexcept = default;

    /// The network's name (SSID) as the bytes the network announces, which need not be
    /// UTF-8 and may be empty; none when no Wi-Fi network is joined or its name cannot be read.
    virtual std::optional<std::string> currentWiFiName() const = 0;
};

}  // namespace zelk::core
