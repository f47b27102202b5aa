/*
 * Turns a VPN config into a system profile: the builder fills a fresh protocol object, and the
 * connection finds or makes the manager that carries it. The protocol kind decides the manager:
 * IKE uses the one shared by the process, WireGuard and OpenVPN use a tunnel-provider manager
 * matched by its extension identifier. Creation first loads that manager, clears the kill switch
 * of its old protocol and asks for a save, then sets the new protocol and passes the manager to
 * the handler. Load and keychain errors are logged and do not stop the handler from running.
 */
#include <stdexcept>

#include "ZelkVPNManager/VPN.h"
#include "ZelkVPNManager/ZelkVPNManager.h"

namespace zelk::vpnmanager {

using platform::LogFlag;
using platform::TunnelProviderManager;
using platform::VPNManager;
using platform::VPNProtocolConfiguration;

namespace {

// Passed by hand as the log's function text, since much of the logging happens inside lambdas,
// where __func__ would give only the call operator's name.
constexpr const char* kLoadOrCreate = "loadOrCreateVPNManager(completionHandler:)";
constexpr const char* kLoadCustom = "loadCustomTunnelManager(completionHandler:)";
constexpr const char* kCreate = "createVPNManagerAndConfigFile(from:completionHandler:)";

void log(LogFlag flag, std::string message, const char* function) {
    detail::log(*logger(), flag, std::move(message), function);
}

}  // namespace

// MARK: - Protocol builder

void VPNProtocolBuilder::applyCommonSettings(VPNProtocolConfiguration& to, const xpc::VPNConfig& config) const {
    to.username = config.username();
    to.serverAddress = config.serverIp();
    to.passwordReference = config.passwordRef();
    if (config.includeAllNetworksIfSupported() && VPN::includeAllNetworksSupported) {
        to.includeAllNetworks = true;
        to.excludeLocalNetworks = true;
    }
}

VPNProtocolConfiguration VPNProtocolBuilder::ikev2Protocol(const xpc::VPNConfig& config) const {
    auto protocol = VPNProtocolConfiguration::ikev2();
    applyCommonSettings(protocol, config);
    // Not null here, because the protocol was made by ikev2() just above.
    auto& ike = *protocol.ikev2Settings();
    ike.localIdentifier = config.userId();
    ike.remoteIdentifier = config.shouldUseSentrel() ? std::string("sentrel") : config.serverIp();
    ike.useExtendedAuthentication = true;
    protocol.disconnectOnSleep = false;
    // IKEv2 peers must agree on a common proposal, so changing an algorithm or group here needs a
    // server that accepts the new one. The first set protects the key exchange, the child set the
    // tunnelled traffic.
    ike.ikeSecurityAssociationParameters.encryptionAlgorithm = platform::IKEv2EncryptionAlgorithm::AES256GCM;
    ike.ikeSecurityAssociationParameters.integrityAlgorithm = platform::IKEv2IntegrityAlgorithm::SHA384;
    ike.ikeSecurityAssociationParameters.diffieHellmanGroup = platform::IKEv2DiffieHellmanGroup::group15;
    // Eight hours, for the IKE association alone; the child association's lifetime is left at its
    // default.
    ike.ikeSecurityAssociationParameters.lifetimeMinutes = 480;
    ike.childSecurityAssociationParameters.encryptionAlgorithm = platform::IKEv2EncryptionAlgorithm::AES256;
    ike.childSecurityAssociationParameters.integrityAlgorithm = platform::IKEv2IntegrityAlgorithm::SHA96;
    return protocol;
}

// The profile receives only a reference to the stored configuration, not its contents. The bundle
// identifier written here is the one loadCustomTunnelManager later compares to recognise the
// profile, so both must come from the same extensionIdentifier.
VPNProtocolConfiguration VPNProtocolBuilder::tunnelProviderProtocol(const std::vector<std::uint8_t>& configReference,
                                                                    const xpc::VPNConfig& config,
                                                                    const std::string& providerBundleIdentifier) const {
    auto protocol = VPNProtocolConfiguration::tunnelProvider();
    applyCommonSettings(protocol, config);
    auto& tunnel = *protocol.tunnelProviderSettings();
    tunnel.providerBundleIdentifier = providerBundleIdentifier;
    platform::DefaultsList dns;
    // Keeps the order of the config's servers; with none, "dnsServers" is still present, as an
    // empty list.
    for (const auto& server : config.dns()) dns.emplace_back(server);
    tunnel.providerConfiguration = {
        {"configReference", platform::DefaultsData(configReference)},
        {"dnsServers", std::move(dns)},
    };
    return protocol;
}

// MARK: - Profile loading and creation

void VPN::Connection::loadOrCreateVPNManager(const ManagerCompletion& completionHandler) const {
    if (protocolType.kind() == xpc::VPNProtocol::Kind::ike) {
        auto shared = VPNManager::shared();
        // An error is logged and does not keep the shared manager from the handler.
        shared->loadFromPreferences([&](const std::optional<platform::NetExtError>& error) {
            if (error) log(LogFlag::error, "Can't load profile error: " + errorDescription(*error), kLoadOrCreate);
        });
        if (completionHandler) completionHandler(shared);
        return;
    }
    // The profile store may answer after this object is gone, as with the connection held by
    // VPNFactory's queued lambda, so the callback owns copies of the connection and the handler.
    const Connection self = *this;
    TunnelProviderManager::loadAllFromPreferences([self, completionHandler](auto managers, auto error) {
        self.loadCustomTunnelManager(managers, error, [completionHandler](VPNManager::Ptr found) {
            if (!found) found = TunnelProviderManager::make();
            if (completionHandler) completionHandler(std::move(found));
        });
    });
}

// Calls the handler once, with the first matching profile or null. An error takes precedence over
// any list that came with it. A list without a match gives null and logs nothing.
void VPN::Connection::loadCustomTunnelManager(const std::optional<std::vector<TunnelProviderManager::Ptr>>& managers,
                                              const std::optional<platform::NetExtError>& error,
                                              const ManagerCompletion& completionHandler) const {
    VPNManager::Ptr found;
    if (error) {
        log(LogFlag::error, "Loading custom profile error: " + errorDescription(*error), kLoadCustom);
    } else if (!managers || managers->empty()) {
        log(LogFlag::error, "VPN Profiles is empty", kLoadCustom);
    } else {
        for (const auto& manager : *managers) {
            // Must stay a named local: tunnel points into it. Profiles without a protocol, or with
            // one that has no tunnel-provider settings, are skipped.
            const auto protocol = manager->protocolConfiguration();
            const auto* tunnel = protocol ? protocol->tunnelProviderSettings() : nullptr;
            if (tunnel && tunnel->providerBundleIdentifier == extensionIdentifier) {
                found = manager;
                // The first match wins: for extension "b" and profiles with "a", "b", "b", the
                // second is taken.
                break;
            }
        }
    }
    if (completionHandler) completionHandler(std::move(found));
}

// The handler gets the manager with its new protocol set but without a further save: the one save
// requested here is for the cleared flags.
void VPN::Connection::createVPNManagerAndConfigFile(const xpc::VPNConfig& from,
                                                    const ManagerCompletion& completionHandler) const {
    const Connection self = *this;
    loadOrCreateVPNManager([self, config = from, completionHandler](VPNManager::Ptr manager) {
        // Clear the kill switch of whatever the profile held before.
        if (auto protocol = manager->protocolConfiguration()) {
            protocol->includeAllNetworks = false;
            protocol->excludeLocalNetworks = false;
            // The flags were changed on a local copy, so they reach the manager only by being set
            // again.
            manager->setProtocolConfiguration(std::move(protocol));
        }
        auto logKillSwitchError = [](const std::optional<platform::NetExtError>& error) {
            if (error)
                log(LogFlag::error, std::string("VPNManager clear Kill Switch error: ") + error->what(), kCreate);
        };
        manager->saveToPreferences([&](const std::optional<platform::NetExtError>& error) {
            if (error) {
                logKillSwitchError(error);
                return;
            }
            manager->loadFromPreferences(logKillSwitchError);
        });

        switch (self.protocolType.kind()) {
            case xpc::VPNProtocol::Kind::wireguard:
                // Without template data the manager keeps its present name and protocol, and is
                // still handed on.
                if (const auto& data = config.configTemplateData()) {
                    try {
                        // Thrown inside the try so that a missing store is logged in the same way
                        // as a failing one.
                        if (!self.keychainConfigManager) throw std::runtime_error("no keychain store");
                        // Comes before both setters: if storing throws, the manager's name and
                        // protocol stay untouched.
                        const auto reference = self.keychainConfigManager->setOrUpdateConfig(*data, config.username());
                        manager->setLocalizedDescription("ZelkVPN Tessel");
                        manager->setProtocolConfiguration(
                            self.protocolBuilder.tunnelProviderProtocol(reference, config, self.extensionIdentifier));
                    } catch (const std::exception& e) {
                        log(LogFlag::error, std::string("Wireguard VPNManager creation error: ") + e.what(), kCreate);
                    }
                }
                break;
            case xpc::VPNProtocol::Kind::ike:
                manager->setLocalizedDescription("ZelkVPN IKE");
                manager->setProtocolConfiguration(self.protocolBuilder.ikev2Protocol(config));
                break;
            case xpc::VPNProtocol::Kind::ovpn:
                try {
                    if (!self.keychainConfigManager) throw std::runtime_error("no keychain store");
                    // Stores the archived config itself, so unlike WireGuard there is no case
                    // without data. Again the store comes before the setters.
                    const auto reference =
                        self.keychainConfigManager->setOrUpdateConfig(config.archivedData(), config.username());
                    manager->setLocalizedDescription("ZelkVPN OVPN");
                    manager->setProtocolConfiguration(
                        self.protocolBuilder.tunnelProviderProtocol(reference, config, self.extensionIdentifier));
                } catch (const std::exception& e) {
                    log(LogFlag::error, std::string("OVPN VPNManager creation error: ") + e.what(), kCreate);
                }
                break;
        }
        // Also reached after a logged keychain error, when the manager still holds its earlier
        // protocol.
        if (completionHandler) completionHandler(manager);
    });
}

}  // namespace zelk::vpnmanager
