#include "ZelkVPNManager/VPNFactory.h"

#include "ZelkVPNManager/OVPNHelperInteractor.h"

namespace zelk::vpnmanager {

VPNInteractable::Ptr VPNFactory::createOVPNHelper() { return OVPNHelperInteractor::make(); }

}  // namespace zelk::vpnmanager
