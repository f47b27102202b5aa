#pragma once

// What the benches that connect through a real OpenVPN server need of the machine.

#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/fixtures/NetnsOpenVpnServer.h"

namespace zelk::bench {

/// Why a connect bench cannot run here (root, the signed OpenVPN copy, the
/// namespace server's programs); empty when it can.
inline std::string connectSkipReason() {
    if (::geteuid() != 0) return "needs root (network namespaces and tunnel devices)";
    if (!std::filesystem::exists(ZELK_BENCH_SIGNED_OVPN)) {
        return "needs openvpn (no signed copy at " ZELK_BENCH_SIGNED_OVPN ")";
    }
    return testing::NetnsOpenVpnServer::skipReason();
}

}  // namespace zelk::bench
