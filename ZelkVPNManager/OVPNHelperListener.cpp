/*
 * Receives the helper daemon's callbacks and splits them into two paths: state changes go to the
 * shared notifier, everything else goes to the logs. A state number is mapped to a tunnel state,
 * paired with a server address and published, which tells the notifier's observers on the calling
 * thread. Traffic counts, assigned addresses and raw output change no state. The listener keeps no
 * state of its own besides the notifier pointer, so the fallback address comes from the
 * configuration stored there, which has to be set before reports without an identifier can be
 * published.
 */
#include "ZelkVPNManager/OVPNHelperListener.h"

#include <fmt/format.h>

#include "ZelkVPNManager/ZelkVPNManager.h"

namespace zelk::vpnmanager {

using ConnectionState = VPN::State::ConnectionState;

namespace {
/// A line for whoever debugs the tunnel: in the log at the debug level (on the
/// console too when its level is debug), never on standard output by itself.
void printDebugLine(std::string line, const char* function) {
    detail::log(*logger(), platform::LogFlag::debug, std::move(line), function);
}
}  // namespace

std::string debugDescription(const std::string& text) {
    std::string out = "\"";
    // Bytes are read as unsigned so that those from 0x80 up, the parts of multi-byte UTF-8
    // characters, do not turn negative, pass the `< 0x20` test and get escaped.
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

ConnectionState OVPNHelperListener::connectionState(std::int64_t helperState) {
    namespace HelperState = xpc::OvpnHelperState;
    switch (helperState) {
        case HelperState::connected: return ConnectionState::connected;
        case HelperState::disconnected: return ConnectionState::disconnected;
        // A reconnecting helper is shown as disconnected, so observers cannot tell the two apart.
        case HelperState::reconnecting: return ConnectionState::disconnected;
        case HelperState::error: return ConnectionState::error;
        case HelperState::disconnecting: return ConnectionState::disconnecting;
        default: return ConnectionState::invalid;
    }
}

void OVPNHelperListener::ovpnStateChangedWithState(std::int64_t state, std::optional<std::string> identifier) {
    handleStateChange(state, identifier);
}

void OVPNHelperListener::handleStateChange(std::int64_t state, const std::optional<std::string>& identifier) {
    // The daemon's identifier wins; the stored configuration is asked only when the identifier is
    // absent. With neither, the report is dropped and the notifier keeps its earlier state.
    std::optional<std::string> serverAddress = identifier;
    if (!serverAddress) {
        if (auto config = stateSetter_->vpnManagerConfig()) serverAddress = config->serverIp();
    }
    if (!serverAddress) return;
    // No error is passed on, so even the helper's error state reaches observers without a domain,
    // code or text.
    stateSetter_->publish(std::move(serverAddress), connectionState(state), std::nullopt);
}

void OVPNHelperListener::ovpnDataUsageWithBytesIn(std::int64_t bytesIn, std::int64_t bytesOut) {
    printDebugLine(fmt::format("{} {} {}", debugDescription("vpn dataUsage bytes:"), bytesIn, bytesOut),
                   "ovpnDataUsage(bytesIn:bytesOut:)");
}

void OVPNHelperListener::ovpnAssignIpWithIp(const std::string& ip, const std::string& identifier) {
    printDebugLine(fmt::format("{} {} {} {}", debugDescription("vpn assignIp:"), debugDescription(ip),
                               debugDescription("identifier:"), debugDescription(identifier)),
                   "ovpnAssignIp(ip:identifier:)");
}

void OVPNHelperListener::ovpnRawOutputWithOutput(const std::string& output) {
    printDebugLine(fmt::format("{} {}", debugDescription("vpn output:"), debugDescription(output)),
                   "ovpnRawOutput(output:)");
    // Empty output still gives a debug line above but adds no entry to the OpenVPN log.
    if (!output.empty()) {
        detail::log(*ovpnLogger(), platform::LogFlag::info, output, "ovpnRawOutput(output:)");
    }
}

}  // namespace zelk::vpnmanager
