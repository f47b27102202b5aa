/*
 * Swaps the tunnel's DNS servers into the dynamic store and later puts the old entities back. What
 * the way back needs is kept in the store itself, under the marker key and the backup keys below
 * it, so set and restore can run in separate processes. set takes its backups before it writes,
 * and marks each DNS entity it installs. restore reads the marker to learn which service was
 * changed, handles the service and global entities, then deletes the backups and the marker.
 */
#include "dnstool/DnsService.h"

namespace zelk::dnstool {

DnsService::DnsService(std::string serviceIdentifier, DnsManager::Ptr manager, std::string stateBackupPath,
                       std::string setupBackupPath, std::string globalBackupPath)
    : identifier(std::move(serviceIdentifier)),
      dnsManager(std::move(manager)),
      interfaceDnsStateBackupPath(std::move(stateBackupPath)),
      interfaceDnsSetupBackupPath(std::move(setupBackupPath)),
      globalDnsBackupPath(std::move(globalBackupPath)) {}

std::string DnsService::markerKey() const { return "State:/Network/" + identifier; }

// With identifier "X" and name "G" this gives "State:/Network/X/G", a key below the marker's own.
std::string DnsService::backupKey(const std::string& name) const { return markerKey() + "/" + name; }

bool DnsService::carriesMetaData(const Dictionary& entity) const {
    auto metaData = DnsSettings(entity).metaData();
    if (!metaData) return false;
    auto it = metaData->find(identifier);
    // The type check must come before get<bool>, which throws on a non-boolean. An entry of false
    // or 1 does not count as the mark.
    return it != metaData->end() && it->is_boolean() && it->get<bool>();
}

DnsSettings& DnsService::addMetaData(DnsSettings& to) {
    // Starts from the metadata already there, because setMetaData replaces the whole dictionary
    // and other entries would be lost.
    auto metaData = to.metaData().value_or(Dictionary::object());
    metaData[identifier] = true;
    to.setMetaData(metaData);
    return to;
}

void DnsService::set(const std::vector<std::string>& servers) {
    DnsSettings tunnel;
    tunnel.setServerAddresses(servers);
    tunnel.setDomainName(std::nullopt);
    tunnel.setSearchDomains(std::nullopt);
    addMetaData(tunnel);

    // The global entity is backed up whether or not there is a primary service:
    // it is the one that decides how the system resolves.
    backupGlobalDns();
    if (auto serviceId = dnsManager->primaryServiceId()) {
        // restore takes the service from this marker instead of asking for the primary one again,
        // which may have changed by then.
        config().setValue(markerKey(), Dictionary{{"MetaData", {{"PrimaryServiceId", *serviceId}}}});
        backupInterfaceStateDns(*serviceId);
        backupInterfaceSetupDns(*serviceId);
        // Both backups must be taken before these writes: backUp skips a marked entity, so the
        // earlier settings would be overwritten without a copy.
        config().setValue(DnsManager::serviceKey(dnsManager->stateServiceIdDns, *serviceId), tunnel.config);
        config().setValue(DnsManager::serviceKey(dnsManager->setupServiceIdDns, *serviceId), tunnel.config);
    }
    config().setValue(dnsManager->stateGlobalDns, tunnel.config);
}

void DnsService::restore() {
    std::optional<std::string> serviceId;
    if (auto marker = config().copyValue(markerKey())) {
        auto metaData = marker->find("MetaData");
        if (metaData != marker->end() && metaData->is_object()) {
            auto id = metaData->find("PrimaryServiceId");
            if (id != metaData->end() && id->is_string()) serviceId = id->get<std::string>();
        }
    }
    // Without a usable marker the id is none, and only the global entity is handled.
    restoreInterfaceDns(serviceId);
    restoreGlobalDns();
    // The backups may go only now, since both restore steps read them.
    removeBackups();
    config().removeValue(markerKey());
}

// A backup is written back without looking at the current entity. The mark matters only when there
// is no backup, and an unmarked entity then stays.
void DnsService::restoreOrRemoveOwn(const std::string& key, const std::string& backupName) {
    if (auto backup = config().copyValue(backupKey(backupName))) {
        config().setValue(key, *backup);
        return;
    }
    // Nothing was backed up: take away only what this tool put there.
    if (auto current = config().copyValue(key); current && carriesMetaData(*current)) config().removeValue(key);
}

void DnsService::restoreInterfaceDns(const std::optional<std::string>& serviceId) {
    if (!serviceId) return;
    restoreOrRemoveOwn(DnsManager::serviceKey(dnsManager->setupServiceIdDns, *serviceId), interfaceDnsSetupBackupPath);
    restoreOrRemoveOwn(DnsManager::serviceKey(dnsManager->stateServiceIdDns, *serviceId), interfaceDnsStateBackupPath);
}

void DnsService::restoreGlobalDns() { restoreOrRemoveOwn(dnsManager->stateGlobalDns, globalDnsBackupPath); }

void DnsService::removeBackups() {
    config().removeValue(backupKey(interfaceDnsStateBackupPath));
    config().removeValue(backupKey(interfaceDnsSetupBackupPath));
    config().removeValue(backupKey(globalDnsBackupPath));
}

// When there is no entity, nothing is stored, and the missing backup later makes
// restoreOrRemoveOwn remove the tool's entity instead of writing one back.
void DnsService::backUp(const std::optional<Dictionary>& current, const std::string& backupName) {
    // An entity of this tool is never a backup: after a second set without a
    // restore, the copy taken by the first one stays.
    if (current && !carriesMetaData(*current)) config().setValue(backupKey(backupName), *current);
}

void DnsService::backupGlobalDns() { backUp(config().copyValue(dnsManager->stateGlobalDns), globalDnsBackupPath); }

void DnsService::backupInterfaceStateDns(const std::string& serviceId) {
    auto settings = dnsManager->stateDnsSettings(serviceId);
    backUp(settings ? std::optional<Dictionary>(settings->config) : std::nullopt, interfaceDnsStateBackupPath);
}

void DnsService::backupInterfaceSetupDns(const std::string& serviceId) {
    auto settings = dnsManager->setupDnsSettings(serviceId);
    backUp(settings ? std::optional<Dictionary>(settings->config) : std::nullopt, interfaceDnsSetupBackupPath);
}

}  // namespace zelk::dnstool
