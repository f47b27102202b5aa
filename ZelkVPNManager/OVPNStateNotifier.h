#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ZelkVPNManager/VPNInteractable.h"
#include "ZelkXPCDataStructures/VPNConfig.h"

namespace zelk::vpnmanager {

/// The state source of the OpenVPN helper back end: the helper's callbacks and
/// the back end publish states here, and every registered observer is told.
///
/// Observers are held strongly until they deregister. The list and the state
/// are guarded by one lock; observers are always called outside it.
class OVPNStateNotifier : public VPNStateNotifying {
public:
    using Ptr = std::shared_ptr<OVPNStateNotifier>;

    OVPNStateNotifier();

    /// The configuration of the latest connect; its serverIp stands in for a
    /// missing server address.
    std::optional<xpc::VPNConfig> vpnManagerConfig() const;
    void setVpnManagerConfig(std::optional<xpc::VPNConfig> config);

    VPN::State state() const override;
    /// Adds the observer, then tells it the current state at once on the calling thread.
    void register_(VPNStateObserving::Ptr observer) override;
    void deregister(const VPNStateObserving::Ptr& observer) override;
    void forceStateUpdate() override;

    /// Stores the state and tells the observers listed at this moment, in
    /// registration order.
    void publish(std::optional<std::string> serverAddress, VPN::State::ConnectionState connectionState,
                 std::optional<VPNError> error);
    /// Publishes `disconnected` with the stored configuration's serverIp and
    /// no error; nothing when no configuration is stored.
    void publishDisconnectedForConfig();

private:
    mutable std::mutex lock_;
    std::optional<xpc::VPNConfig> vpnManagerConfig_;
    VPN::State state_;
    std::vector<VPNStateObserving::Ptr> delegates_;
};

}  // namespace zelk::vpnmanager
