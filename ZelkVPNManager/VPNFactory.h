#pragma once

#include <functional>
#include <string>

#include "ZelkKeychain/ZelkKeychain.h"
#include "ZelkVPNManager/VPNInteractable.h"

namespace zelk::vpnmanager {

/// The framework's only entry for making a back end.
class VPNFactory {
public:
    VPNFactory() = delete;

    /// A new OpenVPN helper back end. It connects at once to an installed helper daemon.
    static VPNInteractable::Ptr createOVPNHelper();

    /// A new system-profile back end for `vpnProtocol`, whose tunnel-provider
    /// profiles name `tunnelExtensionID`. It returns before its profile is
    /// loaded or created; until then it has no profile.
    static VPNInteractable::Ptr create(const xpc::VPNProtocol& vpnProtocol, const std::string& tunnelExtensionID,
                                       keychain::KeychainConfigManaging::Ptr keychainConfigManaging,
                                       std::function<bool()> snoozeHandler);
};

}  // namespace zelk::vpnmanager
