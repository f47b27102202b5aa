#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/defaults/DefaultsValue.h"

namespace zelk::platform {

/// The state of a VPN profile's connection.
enum class VPNStatus : std::int64_t {
    invalid = 0,  ///< the profile is not saved (or was removed)
    disconnected = 1,
    connecting = 2,
    connected = 3,
    reasserting = 4,  ///< the tunnel is coming back after a network change
    disconnecting = 5,
};

const char* description(VPNStatus status);

/// Posted on the notification centre of the profile store, with the
/// connection object as sender, after every status change of a connection.
inline constexpr const char* VPNStatusDidChangeNotification = "NEVPNStatusDidChangeNotification";

/// One on-demand rule of a profile: what to do with the tunnel on networks
/// that match. The first matching rule of a list applies.
struct OnDemandRule {
    enum class Action : std::int64_t { connect = 1, disconnect = 2, evaluateConnection = 3, ignore = 4 };
    enum class InterfaceType : std::int64_t { any = 0, ethernet = 1, wiFi = 2 };

    Action action = Action::connect;
    InterfaceType interfaceTypeMatch = InterfaceType::any;
    /// Wi-Fi network names; empty is no condition.
    std::vector<std::string> SSIDMatch;

    bool operator==(const OnDemandRule&) const = default;
};

enum class IKEv2EncryptionAlgorithm : std::int64_t {
    DES = 1,
    TripleDES = 2,
    AES128 = 3,
    AES256 = 4,
    AES128GCM = 5,
    AES256GCM = 6,
    ChaCha20Poly1305 = 7,
};
enum class IKEv2IntegrityAlgorithm : std::int64_t { SHA96 = 1, SHA160 = 2, SHA256 = 3, SHA384 = 4, SHA512 = 5 };
enum class IKEv2DiffieHellmanGroup : std::int64_t {
    invalid = 0,
    group1 = 1,
    group2 = 2,
    group5 = 5,
    group14 = 14,
    group15 = 15,
    group16 = 16,
    group17 = 17,
    group18 = 18,
    group19 = 19,
    group20 = 20,
    group21 = 21,
    group31 = 31,
    group32 = 32,
};

/// Parameters of one IKEv2 security association. A new object holds the
/// system's defaults: AES-256, SHA-256, group 14, 1440 minutes.
struct IKEv2SecurityAssociationParameters {
    IKEv2EncryptionAlgorithm encryptionAlgorithm = IKEv2EncryptionAlgorithm::AES256;
    IKEv2IntegrityAlgorithm integrityAlgorithm = IKEv2IntegrityAlgorithm::SHA256;
    IKEv2DiffieHellmanGroup diffieHellmanGroup = IKEv2DiffieHellmanGroup::group14;
    std::int32_t lifetimeMinutes = 1440;

    bool operator==(const IKEv2SecurityAssociationParameters&) const = default;
};

/// The IKEv2 part of a protocol configuration.
struct IKEv2Settings {
    std::optional<std::string> localIdentifier;
    std::optional<std::string> remoteIdentifier;
    bool useExtendedAuthentication = false;
    IKEv2SecurityAssociationParameters ikeSecurityAssociationParameters;
    IKEv2SecurityAssociationParameters childSecurityAssociationParameters;

    bool operator==(const IKEv2Settings&) const = default;
};

/// A tunnel provider's own settings: property-list values by text key.
using ProviderConfiguration = std::map<std::string, DefaultsValue>;

/// The tunnel-provider part of a protocol configuration.
struct TunnelProviderSettings {
    /// Bundle identifier of the provider that runs the profile.
    std::optional<std::string> providerBundleIdentifier;
    ProviderConfiguration providerConfiguration;

    bool operator==(const TunnelProviderSettings&) const = default;
};

/// How a profile's tunnel is made: the settings every protocol shares and
/// those of IKEv2 or of a tunnel provider.
struct VPNProtocolConfiguration {
    std::optional<std::string> serverAddress;
    std::optional<std::string> username;
    /// Keychain persistent reference of the password; never the password itself.
    std::optional<std::vector<std::uint8_t>> passwordReference;
    /// Route all traffic into the tunnel (the system-wide kill switch).
    bool includeAllNetworks = false;
    /// With includeAllNetworks: keep local networks out of the tunnel.
    bool excludeLocalNetworks = false;
    bool disconnectOnSleep = false;
    std::variant<IKEv2Settings, TunnelProviderSettings> settings;

    /// A new IKEv2 configuration with the defaults above.
    static VPNProtocolConfiguration ikev2() { return VPNProtocolConfiguration{.settings = IKEv2Settings{}}; }
    /// A new tunnel-provider configuration with the defaults above.
    static VPNProtocolConfiguration tunnelProvider() {
        return VPNProtocolConfiguration{.settings = TunnelProviderSettings{}};
    }

    IKEv2Settings* ikev2Settings() { return std::get_if<IKEv2Settings>(&settings); }
    const IKEv2Settings* ikev2Settings() const { return std::get_if<IKEv2Settings>(&settings); }
    TunnelProviderSettings* tunnelProviderSettings() { return std::get_if<TunnelProviderSettings>(&settings); }
    const TunnelProviderSettings* tunnelProviderSettings() const {
        return std::get_if<TunnelProviderSettings>(&settings);
    }

    bool operator==(const VPNProtocolConfiguration&) const = default;
};

/// A failure of the profile store, a connection or a tunnel provider.
class NetExtError : public std::exception {
public:
    enum class Code : std::int64_t {
        configurationInvalid = 1,
        configurationDisabled = 2,
        connectionFailed = 3,
        configurationStale = 4,
        configurationReadWriteFailed = 5,
        configurationUnknown = 6,
        /// No tunnel provider is installed for the profile.
        providerNotInstalled = 100,
        /// The provider's tunnel is not running.
        providerNotRunning = 101,
    };
    static constexpr const char* domain = "ZelkNetExtErrorDomain";

    NetExtError(Code code, std::string message) : code_(code), message_(std::move(message)) {}

    Code code() const noexcept { return code_; }
    /// The text a user is shown.
    const char* what() const noexcept override { return message_.c_str(); }
    bool operator==(const NetExtError& other) const { return code_ == other.code_ && message_ == other.message_; }

private:
    Code code_;
    std::string message_;
};

}  // namespace zelk::platform
