#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zelk::platform {

/// Makes the system's resolver use a DNS entity: a dictionary with
/// "ServerAddresses" (list of addresses), and optionally "DomainName" and
/// "SearchDomains". Before it first changes anything it keeps an exact copy
/// of what it replaces, and it can put that copy back.
class ResolverBackend {
public:
    using Ptr = std::shared_ptr<ResolverBackend>;
    using Dictionary = nlohmann::json;

    virtual ~ResolverBackend() noexcept = default;

    /// The system's DNS configuration as an entity, or none when there is none.
    virtual std::optional<Dictionary> currentEntity() = 0;
    /// Makes the system resolve through the entity; the first call after a
    /// restore keeps a copy of the configuration it replaces. False when
    /// nothing was changed or the change failed.
    virtual bool apply(const Dictionary& entity) = 0;
    /// Puts the kept copy back exactly and forgets it; true when nothing was kept.
    virtual bool restore() = 0;
    /// The entity the system had when the copy was kept; none while no copy is kept.
    virtual std::optional<Dictionary> savedEntity() = 0;
};

enum class ResolverBackendKind { resolvConf, resolved };

/// Reads the backend setting: "resolv.conf" or "systemd-resolved"; none for anything else.
std::optional<ResolverBackendKind> resolverBackendKind(std::string_view setting);

struct ResolverSettings {
    std::filesystem::path resolvConfPath = "/etc/resolv.conf";
    /// The backend to use; none: detect it.
    std::optional<ResolverBackendKind> backend;
    std::filesystem::path resolvectlPath = "/usr/bin/resolvectl";
    /// The network link that systemd-resolved gives the DNS servers to (the tunnel device).
    std::string link;
};

/// systemd-resolved when resolv.conf is its link into /run/systemd/resolve/, or
/// when resolv.conf points at its local stub and it answers `resolvectl status`;
/// otherwise resolv.conf.
ResolverBackendKind detectResolverBackend(const ResolverSettings& settings);

/// The backend of the settings (detected when not set); it keeps its copies
/// in `stateDirectory`, which must be private to the caller.
ResolverBackend::Ptr makeResolverBackend(const ResolverSettings& settings, const std::filesystem::path& stateDirectory);

}  // namespace zelk::platform
