#pragma once

#include <string_view>

#include "platform/dynamicstore/ResolverBackend.h"

namespace zelk::platform {

/// Writes the entity into resolv.conf. The file is rewritten in place (it may
/// be a bind mount or a link that must stay), and the bytes it held before the
/// first change are kept exactly, as is whether it existed at all.
class ResolvConfBackend final : public ResolverBackend {
public:
    ResolvConfBackend(std::filesystem::path resolvConf, std::filesystem::path stateDirectory);

    std::optional<Dictionary> currentEntity() override;
    bool apply(const Dictionary& entity) override;
    bool restore() override;
    std::optional<Dictionary> savedEntity() override;

    /// The entity that a resolv.conf text describes (nameserver, search, domain lines).
    static Dictionary parse(std::string_view text);
    /// The resolv.conf text of an entity; addresses and domains that are not
    /// valid are left out.
    static std::string render(const Dictionary& entity);

private:
    std::filesystem::path resolvConf_;
    std::filesystem::path stateDirectory_;
};

}  // namespace zelk::platform
