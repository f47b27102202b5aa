#pragma once

#include <string>
#include <vector>

#include "platform/dynamicstore/ResolverBackend.h"

namespace zelk::platform {

/// Gives the entity's servers to systemd-resolved as the DNS of one link
/// (the tunnel) that answers every domain, through `resolvectl` run with an
/// argument list (no shell). Restoring reverts the links it changed.
class ResolvedBackend final : public ResolverBackend {
public:
    ResolvedBackend(std::string link, std::filesystem::path stateDirectory,
                    std::filesystem::path resolvectl = "/usr/bin/resolvectl",
                    std::filesystem::path upstreamResolvConf = "/run/systemd/resolve/resolv.conf");

    std::optional<Dictionary> currentEntity() override;
    bool apply(const Dictionary& entity) override;
    bool restore() override;
    std::optional<Dictionary> savedEntity() override;

    /// The resolvectl argument lists that give `entity` to `link`; none when
    /// the link name is not a plain interface name.
    static std::optional<std::vector<std::vector<std::string>>> applyCommands(const std::string& link,
                                                                              const Dictionary& entity);
    static std::vector<std::string> revertCommand(const std::string& link);
    static bool isLinkName(const std::string& link);

private:
    std::string link_;
    std::filesystem::path stateDirectory_;
    std::filesystem::path resolvectl_;
    std::filesystem::path upstreamResolvConf_;
};

}  // namespace zelk::platform
