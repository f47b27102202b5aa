#pragma once

#include "ZelkVPNManager/VPNInteractable.h"

namespace zelk::vpnmanager {

/// The framework's only entry for making a back end.
class VPNFactory {
public:
    VPNFactory() = delete;

    /// A new OpenVPN helper back end. It connects at once to an installed helper daemon.
    static VPNInteractable::Ptr createOVPNHelper();
};

}  // namespace zelk::vpnmanager
