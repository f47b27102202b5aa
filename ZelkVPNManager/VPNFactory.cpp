#include "ZelkVPNManager/VPNFactory.h"

#include "ZelkVPNManager/OVPNHelperInteractor.h"
#include "ZelkVPNManager/VPN.h"
#include "platform/dispatch/DispatchQueue.h"

namespace zelk::vpnmanager {

namespace {

/// Tells the back end the states of its own notifier without keeping it
/// alive: the back end owns the notifier.
class WeakStateObserver final : public VPNStateObserving {
public:
    explicit WeakStateObserver(std::weak_ptr<VPN> vpn) : vpn_(std::move(vpn)) {}
    void vpnStateDidChange(const VPNState& vpnState) override {
        if (auto vpn = vpn_.lock()) vpn->vpnStateDidChange(vpnState);
    }

private:
    std::weak_ptr<VPN> vpn_;
};

}  // namespace

VPNInteractable::Ptr VPNFactory::createOVPNHelper() { return OVPNHelperInteractor::make(); }

VPNInteractable::Ptr VPNFactory::create(const xpc::VPNProtocol& vpnProtocol, const std::string& tunnelExtensionID,
                                        keychain::KeychainConfigManaging::Ptr keychainConfigManaging,
                                        std::function<bool()> snoozeHandler) {
    auto notifier =
        std::make_shared<VPN::StateNotifier>(platform::NotificationCenter::defaultCenter(), std::move(snoozeHandler));
    auto vpn = std::make_shared<VPN>(
        VPN::defaultLastVPNConnectionDateKey, nullptr,
        VPN::Connection{vpnProtocol, tunnelExtensionID, VPNProtocolBuilder{}, std::move(keychainConfigManaging)},
        notifier);
    std::weak_ptr<VPN> weak = vpn;
    notifier->register_(std::make_shared<WeakStateObserver>(weak));
    // The profile is loaded or created after this returns, as the system's
    // profile store answers asynchronously.
    platform::DispatchQueue::global()->async([weak, connection = vpn->connection()] {
        if (weak.expired()) return;
        connection.loadOrCreateVPNManager([weak](platform::VPNManager::Ptr manager) {
            if (weak.expired()) return;
            VPN::adoptVPNManager(weak, manager, true, nullptr);
        });
    });
    return vpn;
}

}  // namespace zelk::vpnmanager
