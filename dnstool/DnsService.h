#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dnstool/DnsManager.h"
#include "dnstool/DnsSettings.h"

namespace zelk::dnstool {

/// Installs the tunnel's DNS servers in the dynamic store and puts back what
/// they replaced. Every entity it writes carries the metadata entry
/// `identifier` = true, which tells its own entities from the system's.
class DnsService {
public:
    using Ptr = std::shared_ptr<DnsService>;

    DnsService(std::string identifier, DnsManager::Ptr dnsManager, std::string interfaceDnsStateBackupPath,
               std::string interfaceDnsSetupBackupPath, std::string globalDnsBackupPath);
    virtual ~DnsService() = default;

    const std::string identifier;
    const DnsManager::Ptr dnsManager;
    const std::string interfaceDnsStateBackupPath;
    const std::string interfaceDnsSetupBackupPath;
    const std::string globalDnsBackupPath;

    /// Backs up the global DNS entity (and those of the primary service, when
    /// there is one) unless they are already this tool's, then installs the
    /// servers in that order.
    virtual void set(const std::vector<std::string>& servers);
    /// Puts back the backed-up entities and removes this tool's keys.
    virtual void restore();
    virtual void restoreGlobalDns();
    virtual void restoreInterfaceDns(const std::optional<std::string>& serviceId);
    virtual void removeBackups();
    virtual void backupInterfaceStateDns(const std::string& serviceId);
    virtual void backupInterfaceSetupDns(const std::string& serviceId);
    virtual void backupGlobalDns();
    /// Adds `identifier` = true to the entity's "MetaData" and returns the same entity.
    virtual DnsSettings& addMetaData(DnsSettings& to);

    /// "State:/Network/" + identifier: names the primary service at set time.
    std::string markerKey() const;
    /// "State:/Network/" + identifier + "/" + name.
    std::string backupKey(const std::string& name) const;
    /// Whether an entity is one this tool wrote.
    bool carriesMetaData(const Dictionary& entity) const;

private:
    void backUp(const std::optional<Dictionary>& current, const std::string& backupName);
    void restoreOrRemoveOwn(const std::string& key, const std::string& backupName);
    SystemConfiguration& config() const { return *dnsManager->config; }
};

}  // namespace zelk::dnstool
