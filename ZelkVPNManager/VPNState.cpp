/*
 * Converts tunnel states to and from raw numbers and writes them as text for messages and test
 * output.
 */
#include "ZelkVPNManager/VPNState.h"

namespace zelk::vpnmanager {

using ConnectionState = VPNState::ConnectionState;

std::optional<ConnectionState> connectionState(std::int64_t rawValue) {
    // Checked before the cast, which would accept any number because the enum has a fixed
    // underlying type: 7 gives error, 8 gives none.
    if (rawValue < 0 || rawValue > 7) return std::nullopt;
    return static_cast<ConnectionState>(rawValue);
}

std::int64_t rawValue(ConnectionState state) { return static_cast<std::int64_t>(state); }

const char* description(ConnectionState state) {
    switch (state) {
        case ConnectionState::invalid: return "invalid";
        case ConnectionState::disconnected: return "disconnected";
        case ConnectionState::connecting: return "connecting";
        case ConnectionState::connected: return "connected";
        case ConnectionState::reasserting: return "reasserting";
        case ConnectionState::disconnecting: return "disconnecting";
        case ConnectionState::snoozed: return "snoozed";
        case ConnectionState::error: return "error";
    }
    // Reached only by a value that was cast without the range check.
    return "?";
}

std::ostream& operator<<(std::ostream& out, ConnectionState state) { return out << description(state); }

std::ostream& operator<<(std::ostream& out, const VPNState& state) {
    out << "State(" << state.connectionState() << ", server: ";
    if (state.serverAddress()) {
        out << '"' << *state.serverAddress() << '"';
    } else {
        out << "nil";
    }
    if (state.error()) out << ", error: " << state.error()->localizedDescription;
    return out << ")";
}

}  // namespace zelk::vpnmanager
