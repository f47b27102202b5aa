#pragma once

#include <source_location>
#include <string>

#include "ZelkLogger/Logger.h"
#include "platform/bundle/Bundle.h"

namespace zelk::vpnmanager {

/// This framework's own bundle ("com.zelkvpn.ZelkVPNManager", named ZelkVPNManager).
const platform::Bundle::Ptr& bundle();

/// The framework's logger (no file-name suffix), made on first use with the
/// default levels as they stand then.
const logger::Logger::Ptr& logger();
/// The logger of OpenVPN's own output (file-name suffix "OVPN"), made on first use.
const logger::Logger::Ptr& ovpnLogger();

namespace detail {
/// Logs `message` with `function` (the operation's name) as function text.
void log(const logger::Logger& logger, platform::LogFlag flag, std::string message, const char* function,
         std::source_location location = std::source_location::current());
}  // namespace detail

}  // namespace zelk::vpnmanager
