#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ZelkAppCore/account/ZelkUser.h"
#include "ZelkAppCore/connection/AppStateManagerConstants.h"
#include "ZelkAppCore/connection/ConfigTemplateManager.h"
#include "ZelkAppCore/connection/ConnectionConfig.h"
#include "ZelkAppCore/servers/Server.h"
#include "ZelkKeychain/ZelkKeychain.h"
#include "ZelkXPCDataStructures/OnDemandRule.h"
#include "ZelkXPCDataStructures/VPNConfig.h"
#include "ZelkXPCDataStructures/VPNProtocol.h"

namespace zelk::core {

/// The network-extension identifier of each VPN protocol (implemented by the application).
class ExtensionIDProvider {
public:
    using Ptr = std::shared_ptr<ExtensionIDProvider>;
    virtual ~ExtensionIDProvider() noexcept = default;
    virtual std::string extensionID(const xpc::VPNProtocol& for_) const = 0;
};

/// Builds the VPNConfig of a connection (IKEv2, Tessel or OpenVPN) from the chosen
/// server, the signed-in user and the connection's settings, and holds the on-demand
/// rules every configuration carries. The application state manager reaches it as
/// AppStateManager::VPNConfigProvider. Used on the main queue.
class VPNConfigProvider : public std::enable_shared_from_this<VPNConfigProvider> {
public:
    using Ptr = std::shared_ptr<VPNConfigProvider>;
    /// The DNS servers of a connection, given whether it uses Sentrel.
    using DNSHandler = std::function<std::vector<std::string>(bool sentrelEnabled)>;

    class CreationError final : public LocalizedError {
    public:
        enum class Case {
            configData,
            userCredentials,
            noPasswordInKeychain,
            failedToExtractPasswordFromKeychain,
            privateKey,
            publicKey,
            unknown,
        };

        CreationError(Case errorCase);  // NOLINT(google-explicit-constructor): errors are written as their cases
        Case errorCase() const noexcept { return case_; }
        /// "Failed to get data from API", "Failed to find user info", "Failed to get
        /// private key", "Failed to get public key"; none for the other cases.
        std::optional<std::string> errorDescription() const override;
        /// The description, else the case name.
        const char* what() const noexcept override;
        bool operator==(const CreationError& other) const noexcept { return case_ == other.case_; }

    private:
        Case case_;
    };

    using Result = std::variant<xpc::VPNConfig, CreationError>;
    using CompletionHandler = std::function<void(Result)>;

    static constexpr const char* passwordService = "appLogin";
    static constexpr const char* privateKeyService = "tesselLogin";
    static constexpr const char* tesselAddress = "10.5.0.2/16";
    static constexpr const char* tesselAllowedIPs = "0.0.0.0/0";
    static constexpr int tesselPort = 51820;
    static constexpr int tesselKeepalive = 25;

    /// Must be owned by a shared_ptr: OpenVPN requests hold it weakly.
    VPNConfigProvider(keychain::KeychainPasswordManaging::Ptr keychain, ConfigTemplateManager::Ptr templatesManager,
                      ExtensionIDProvider::Ptr extensionIDProvider, DNSHandler dnsHandler);

    const std::vector<xpc::OnDemandRule>& onDemandRules() const { return onDemandRules_; }
    void setOnDemandRules(std::vector<xpc::OnDemandRule> rules) { onDemandRules_ = std::move(rules); }

    const ExtensionIDProvider::Ptr& extensionIDProvider() const { return extensionIDProvider_; }
    const ConfigTemplateManager::Ptr& configTemplateManager() const { return configTemplateManager_; }

    /// Completes once: before returning for IKEv2, Tessel and every failure found
    /// before the OpenVPN template is asked for; for OpenVPN when the template
    /// store answers. The DNS handler is asked once, only for a configuration built.
    void createConfig(const std::optional<ZelkUser>& user, const Server& server,
                      const ConnectionConfig& connectionConfig, CompletionHandler completionHandler);

private:
    std::vector<xpc::OnDemandRule> onDemandRules_;
    ExtensionIDProvider::Ptr extensionIDProvider_;
    ConfigTemplateManager::Ptr configTemplateManager_;
    keychain::KeychainPasswordManaging::Ptr keychain_;
    DNSHandler dnsHandler_;
};

}  // namespace zelk::core
