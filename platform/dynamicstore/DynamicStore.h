#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/dynamicstore/ResolverBackend.h"
#include "platform/files/AtomicFile.h"

namespace zelk::platform {

struct DynamicStoreSettings {
    /// Private to root (0700); cleared with /run at boot, like the state it describes.
    std::filesystem::path root = "/run/zelkvpn/dynamicstore";
    ResolverSettings resolver;

    /// The defaults, changed by ZELK_DYNAMICSTORE_ROOT, ZELK_RESOLV_CONF and
    /// ZELK_RESOLVER_BACKEND ("resolv.conf" or "systemd-resolved").
    static DynamicStoreSettings fromEnvironment();
};

/// A store of values under text keys, kept as one file per key (0600) in a
/// directory of its own (0700), each written atomically. Values are property
/// lists in JSON form; most keys hold dictionaries.
///
/// Values reach the disk together (each file, then the directory once) before
/// the resolver backend changes the system (so that what was copied before a change survives a
/// crash of the system during it) and at the latest when the store is
/// destroyed or `synchronize` is called.
///
/// The key `globalDnsKey` is the system's DNS: while the store holds no value
/// of its own there, reading it gives the resolver backend's current entity;
/// writing it makes the backend apply the entity, and writing back the entity
/// the system had before (or removing the key) makes the backend put the
/// system's own configuration back exactly.
class DynamicStore {
public:
    using Ptr = std::shared_ptr<DynamicStore>;
    using Value = nlohmann::json;

    static constexpr std::string_view globalDnsKey = "State:/Network/Global/DNS";

    explicit DynamicStore(std::filesystem::path root, ResolverBackend::Ptr resolver = nullptr);
    ~DynamicStore();
    DynamicStore(const DynamicStore&) = delete;
    DynamicStore& operator=(const DynamicStore&) = delete;

    /// A store with the resolver backend of the settings.
    static Ptr open(const DynamicStoreSettings& settings);
    /// The process's store: the one set last, else one opened from the environment.
    static Ptr defaultSession();
    static void setDefaultSession(Ptr store);

    std::optional<Value> copyValue(const std::string& key) const;
    bool setValue(const std::string& key, const Value& value);
    /// True when the key holds nothing afterwards (also when it held nothing before).
    bool removeValue(const std::string& key);
    /// Puts the values written so far on the disk; false when one could not be synced.
    bool synchronize();

    const std::filesystem::path& root() const { return root_; }
    const ResolverBackend::Ptr& resolver() const { return resolver_; }

private:
    std::optional<Value> readStored(const std::string& key) const;
    bool writeStored(const std::string& key, const Value& value, Durability durability);
    bool removeStored(const std::string& key);

    std::filesystem::path root_;
    ResolverBackend::Ptr resolver_;
    /// Files written since the last sync, in the order of writing.
    std::vector<std::filesystem::path> unsynced_;
};

}  // namespace zelk::platform
