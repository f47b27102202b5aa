#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ZelkVPNManager/OVPNStateNotifier.h"
#include "ZelkXPCDataStructures/OvpnHelperAppConnection.h"

namespace zelk::vpnmanager {

/// The object that the application exports to the helper daemon: it turns the
/// daemon's state reports into tunnel states on `stateSetter`.
class OVPNHelperListener : public xpc::OvpnHelperAppConnection {
public:
    using Ptr = std::shared_ptr<OVPNHelperListener>;

    explicit OVPNHelperListener(OVPNStateNotifier::Ptr stateSetter) : stateSetter_(std::move(stateSetter)) {}

    const OVPNStateNotifier::Ptr& stateSetter() const { return stateSetter_; }

    /// The tunnel state of a helper driver state number (unknown numbers: invalid).
    static VPN::State::ConnectionState connectionState(std::int64_t helperState);

    void ovpnStateChangedWithState(std::int64_t state, std::optional<std::string> identifier) override;
    void ovpnDataUsageWithBytesIn(std::int64_t bytesIn, std::int64_t bytesOut) override;
    void ovpnAssignIpWithIp(const std::string& ip, const std::string& identifier) override;
    void ovpnRawOutputWithOutput(const std::string& output) override;

protected:
    /// The state-change handler.
    virtual void handleStateChange(std::int64_t state, const std::optional<std::string>& identifier);

private:
    OVPNStateNotifier::Ptr stateSetter_;
};

/// A text in its debug form: between double quotes, with quotes, backslashes,
/// line breaks and other control characters escaped.
std::string debugDescription(const std::string& text);

}  // namespace zelk::vpnmanager
