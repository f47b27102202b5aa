#include "ZelkVPNManager/ZelkVPNManager.h"

#include <memory>

namespace zelk::vpnmanager {

using platform::Bundle;

const Bundle::Ptr& bundle() {
    static const auto* own = new Bundle::Ptr(Bundle::make({
        .identifier = "com.zelkvpn.ZelkVPNManager",
        .name = "ZelkVPNManager",
        .shortVersion = ZELK_VPNMANAGER_VERSION,
    }));
    return *own;
}

// Made on first use and never destroyed: other libraries may log from their
// own static destructors and background threads until the process ends.
const logger::Logger::Ptr& logger() {
    static const auto* shared = new logger::Logger::Ptr(std::make_shared<logger::Logger>(bundle(), ""));
    return *shared;
}

const logger::Logger::Ptr& ovpnLogger() {
    static const auto* shared = new logger::Logger::Ptr(std::make_shared<logger::Logger>(bundle(), "OVPN"));
    return *shared;
}

namespace detail {
void log(const logger::Logger& logger, platform::LogFlag flag, std::string message, const char* function,
         std::source_location location) {
    logger.log(flag, std::move(message), function, location.line());
}
}  // namespace detail

}  // namespace zelk::vpnmanager
