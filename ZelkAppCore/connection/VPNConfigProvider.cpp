/*
 * Builds the VPN configuration for a user, a server and the connection settings, and passes it or
 * a `CreationError` to the completion handler. `createConfig` first settles what the protocols
 * share, the account and its password reference, and then splits by protocol. The ike and
 * wireguard paths finish inside the call, while the ovpn path finishes in the callback of the
 * template manager. The DNS handler and the on-demand rules are read from the provider at the end,
 * so that path needs the provider to be still alive.
 */
#include "ZelkAppCore/connection/VPNConfigProvider.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "ZelkAppCore/api/JSONCodable.h"
#include "ZelkAppCore/connection/WireguardConfig.h"

namespace zelk::core {

namespace {

using Bytes = std::vector<std::uint8_t>;
using keychain::KeychainType;
using keychain::ZelkKeychain;

/// The whole file, or none when any read fails.
std::optional<Bytes> readFile(const std::filesystem::path& path) {
    // The close-on-exec flag keeps the descriptor from being inherited by programs the process
    // starts.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    Bytes data;
    std::uint8_t buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A signal can interrupt a read before it delivers anything; that is no failure, so the
        // read is repeated.
        if (n < 0 && errno == EINTR) continue;
        // Zero is the end of the file and a negative count an error, which discards what was read
        // so far. An empty file thus gives empty data, not none.
        if (n <= 0) {
            ::close(fd);
            if (n < 0) return std::nullopt;
            return data;
        }
        data.insert(data.end(), buffer, buffer + n);
    }
}

/// What every configuration of one request shares.
struct Common {
    std::string serverDomain;
    std::string serverIp;
    std::string userId;
    std::string username;
    std::optional<Bytes> passwordRef;
    bool sentrelEnabled = false;
    bool includeAllNetworksIfSupported = false;
};

struct CaseText {
    const char* name;
    const char* description;  // none for the cases without one
};

// The switch has no default label, so a compiler can warn when a case is added to the enum without
// a text. The return after it covers values outside the enum.
CaseText caseText(VPNConfigProvider::CreationError::Case errorCase) {
    using Case = VPNConfigProvider::CreationError::Case;
    switch (errorCase) {
        case Case::configData: return {"configData", "Failed to get data from API"};
        case Case::userCredentials: return {"userCredentials", "Failed to find user info"};
        case Case::noPasswordInKeychain: return {"noPasswordInKeychain", nullptr};
        case Case::failedToExtractPasswordFromKeychain: return {"failedToExtractPasswordFromKeychain", nullptr};
        case Case::privateKey: return {"privateKey", "Failed to get private key"};
        case Case::publicKey: return {"publicKey", "Failed to get public key"};
        case Case::unknown: return {"unknown", nullptr};
    }
    return {"unknown", nullptr};
}

}  // namespace

VPNConfigProvider::CreationError::CreationError(Case errorCase) : case_(errorCase) {}

std::optional<std::string> VPNConfigProvider::CreationError::errorDescription() const {
    const char* description = caseText(case_).description;
    if (!description) return std::nullopt;
    return description;
}

// Both texts are string literals, so the returned pointer stays valid and nothing is allocated in
// this noexcept method.
const char* VPNConfigProvider::CreationError::what() const noexcept {
    const CaseText text = caseText(case_);
    return text.description ? text.description : text.name;
}

VPNConfigProvider::VPNConfigProvider(keychain::KeychainPasswordManaging::Ptr keychain,
                                     ConfigTemplateManager::Ptr templatesManager,
                                     ExtensionIDProvider::Ptr extensionIDProvider, DNSHandler dnsHandler)
    : extensionIDProvider_(std::move(extensionIDProvider)),
      configTemplateManager_(std::move(templatesManager)),
      keychain_(std::move(keychain)),
      dnsHandler_(std::move(dnsHandler)) {}

// The handler may run before this method returns: it does so for ike, for wireguard and for the
// errors found here. A caller must therefore be ready for it before calling.
void VPNConfigProvider::createConfig(const std::optional<ZelkUser>& user, const Server& server,
                                     const ConnectionConfig& connectionConfig, CompletionHandler completionHandler) {
    const xpc::VPNProtocol vpnProtocol = connectionConfig.vpnProtocol();
    if (!user) return completionHandler(CreationError::Case::userCredentials);
    // The hash takes precedence over the plain name. The chosen text serves both as the account
    // for the keychain lookups and as the username in the configuration, so the two must not
    // diverge.
    const std::optional<std::string> account = user->usernameHash ? user->usernameHash : user->username;
    if (!account) return completionHandler(CreationError::Case::userCredentials);

    Common common{.serverDomain = server.domain,
                  .serverIp = server.ipAddress,
                  .userId = std::to_string(user->id),
                  .username = *account,
                  .sentrelEnabled = connectionConfig.sentrelEnabled(),
                  .includeAllNetworksIfSupported = connectionConfig.includeAllNetworksIfSupported()};
    try {
        // This comes before the protocol is looked at, so a missing password also ends a wireguard
        // request, whose private key is read separately below. A password that is absent and one
        // that cannot be read are reported as different cases.
        common.passwordRef = keychain_->getPasswordPersistentRef(KeychainType::password, *account, passwordService);
    } catch (const ZelkKeychain::KeychainErrorException& error) {
        return completionHandler(error.error() == ZelkKeychain::KeychainError::noPassword
                                     ? CreationError::Case::noPasswordInKeychain
                                     : CreationError::Case::failedToExtractPasswordFromKeychain);
    } catch (...) {
        return completionHandler(CreationError::Case::failedToExtractPasswordFromKeychain);
    }

    // Built when the configuration is: the rules and the DNS servers of that moment.
    auto build = [](VPNConfigProvider& provider, const Common& c, xpc::VPNProtocol protocol,
                    std::optional<Bytes> configData) {
        return xpc::VPNConfig(c.serverDomain, c.serverIp, provider.dnsHandler_(c.sentrelEnabled), c.userId, c.username,
                              c.passwordRef, c.sentrelEnabled, provider.onDemandRules_, protocol,
                              c.includeAllNetworksIfSupported, std::move(configData), std::nullopt);
    };

    switch (vpnProtocol.kind()) {
        case xpc::VPNProtocol::Kind::ike:
            return completionHandler(build(*this, common, xpc::VPNProtocol::ike, std::nullopt));

        case xpc::VPNProtocol::Kind::wireguard: {
            std::optional<std::string> privateKey;
            try {
                privateKey = keychain_->getPassword(KeychainType::password, *account, privateKeyService);
            } catch (...) {
                // A read that fails counts as no key.
            }
            // An empty key is treated like a missing one.
            if (!privateKey || privateKey->empty()) return completionHandler(CreationError::Case::privateKey);
            const auto technology = server.tesselTechnology();
            if (!technology || !technology->publicKey) return completionHandler(CreationError::Case::publicKey);
            const auto resolver = WireguardConfig::resolverAddress();
            if (!resolver) return completionHandler(CreationError::Case::configData);
            const WireguardConfig config{{*privateKey, tesselAddress, *resolver},
                                         {*technology->publicKey, tesselAllowedIPs, tesselKeepalive,
                                          server.ipAddress + ":" + std::to_string(tesselPort)}};
            // The key pair, addresses and endpoint travel as JSON in the configuration data; a
            // failure to encode them is reported as `configData`.
            Bytes data;
            try {
                data = JSONCodable::encode(config);
            } catch (...) {
                return completionHandler(CreationError::Case::configData);
            }
            return completionHandler(build(*this, common, xpc::VPNProtocol::wireguard, std::move(data)));
        }

        case xpc::VPNProtocol::Kind::ovpn: break;
    }

    auto transport = vpnProtocol.communicationProtocol();
    // The changed transport is used both to request the template and as the protocol of the final
    // configuration, which keeps the two in agreement.
    if (server.isObfuscated(vpnProtocol)) transport = transport.obfuscated();
    // Waiting for the template does not keep the provider alive. If it is gone by then, the
    // handler still gets an answer, the error `unknown`.
    std::weak_ptr<VPNConfigProvider> weakSelf = weak_from_this();
    configTemplateManager_->requestTemplateUrl(
        server.version, transport,
        [weakSelf, common = std::move(common), transport, build,
         completionHandler = std::move(completionHandler)](std::optional<ConfigTemplateManager::URL> url) {
            const auto self = weakSelf.lock();
            if (!self) return completionHandler(CreationError::Case::unknown);
            // A missing URL or an unreadable file is not an error here: the configuration is still
            // delivered, without template data.
            std::optional<Bytes> templateData;
            if (url) templateData = readFile(*url);
            completionHandler(build(*self, common, xpc::VPNProtocol::ovpn(transport), std::move(templateData)));
        });
}

}  // namespace zelk::core
