#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/netext/NetExtTypes.h"

namespace zelk::platform {

/// One stored VPN profile of an application.
struct VPNProfile {
    enum class Kind : std::int64_t {
        personalVPN = 0,     ///< the application's one IKEv2 profile
        tunnelProvider = 1,  ///< a profile run by a tunnel provider
    };
    /// The identifier of the personal-VPN profile.
    static constexpr const char* personalVPNIdentifier = "personal-vpn";

    /// Given by the store when first saved; empty before.
    std::string identifier;
    Kind kind = Kind::tunnelProvider;
    std::optional<std::string> localizedDescription;
    std::optional<VPNProtocolConfiguration> protocolConfiguration;
    std::vector<OnDemandRule> onDemandRules;
    bool isOnDemandEnabled = false;
    bool isEnabled = false;

    bool operator==(const VPNProfile&) const = default;
};

/// What a running provider tells the connection it serves. Calls after the
/// tunnel has ended are ignored.
class TunnelProviderHost {
public:
    using Ptr = std::shared_ptr<TunnelProviderHost>;
    virtual ~TunnelProviderHost() noexcept = default;

    /// The tunnel is being re-established (true) or is back up (false).
    virtual void setReasserting(bool reasserting) = 0;
    /// The provider ends the tunnel by itself; the connection stops it and
    /// keeps the error as the reason.
    virtual void cancelTunnelWithError(std::optional<NetExtError> error) = 0;
};

/// The program that runs one kind of tunnel for a profile: a packet-tunnel
/// provider addressed by its bundle identifier, or the IKEv2 client.
/// One object serves one tunnel, from start to stop.
class TunnelProvider {
public:
    using Ptr = std::shared_ptr<TunnelProvider>;
    using StartCompletion = std::function<void(std::optional<NetExtError> error)>;
    using ResponseHandler = std::function<void(std::optional<std::vector<std::uint8_t>> response)>;
    virtual ~TunnelProvider() noexcept = default;

    /// Brings the tunnel of `profile` up and calls `completion` once, with no
    /// error when it is up, on any thread.
    virtual void startTunnel(const VPNProfile& profile, TunnelProviderHost::Ptr host, StartCompletion completion) = 0;
    /// Takes the tunnel down and calls `completion` once when it is down, on any thread.
    virtual void stopTunnel(std::function<void()> completion) = 0;
    /// A message from the application while the tunnel runs; `completionHandler`
    /// (when given) receives the provider's answer.
    virtual void handleAppMessage(const std::vector<std::uint8_t>& messageData, ResponseHandler completionHandler) = 0;
};

enum class TunnelProviderKind {
    ikev2,         ///< runs personal-VPN (IKEv2) profiles; no bundle identifier
    packetTunnel,  ///< runs tunnel-provider profiles naming its bundle identifier
};

/// The tunnel providers installed on this system. A profile whose provider
/// is not registered cannot be started.
class TunnelProviderRegistry {
public:
    using Ptr = std::shared_ptr<TunnelProviderRegistry>;
    using Factory = std::function<TunnelProvider::Ptr()>;

    /// The registry of the process.
    static const Ptr& shared();

    /// Installs (or replaces) a provider; for ikev2 the bundle identifier is ignored.
    void registerProvider(TunnelProviderKind kind, const std::string& bundleIdentifier, Factory factory);
    void unregisterProvider(TunnelProviderKind kind, const std::string& bundleIdentifier);
    /// A new provider object, or none when none is installed.
    TunnelProvider::Ptr makeProvider(TunnelProviderKind kind, const std::string& bundleIdentifier) const;

private:
    static std::pair<TunnelProviderKind, std::string> key(TunnelProviderKind kind, const std::string& bundleIdentifier);

    mutable std::mutex mutex_;
    std::map<std::pair<TunnelProviderKind, std::string>, Factory> factories_;
};

}  // namespace zelk::platform
