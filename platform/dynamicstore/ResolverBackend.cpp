/*
 * Chooses how the system's DNS is changed and builds the matching backend. An explicit setting
 * wins; otherwise the choice rests on where resolv.conf links to, then on what it contains and
 * whether resolvectl answers. When nothing points to systemd-resolved, the result is the backend
 * that rewrites resolv.conf.
 */
#include "platform/dynamicstore/ResolverBackend.h"

#include <unistd.h>

#include "platform/dynamicstore/FileIO.h"
#include "platform/dynamicstore/ResolvConfBackend.h"
#include "platform/dynamicstore/ResolvedBackend.h"

namespace zelk::platform {

std::optional<ResolverBackendKind> resolverBackendKind(std::string_view setting) {
    if (setting == "resolv.conf" || setting == "resolvconf") return ResolverBackendKind::resolvConf;
    if (setting == "systemd-resolved" || setting == "resolved") return ResolverBackendKind::resolved;
    return std::nullopt;
}

ResolverBackendKind detectResolverBackend(const ResolverSettings& settings) {
    std::error_code error;
    // With an error code the check does not throw; a path that cannot be examined counts as no
    // link and falls through to the check of the contents.
    if (std::filesystem::is_symlink(settings.resolvConfPath, error)) {
        auto target = std::filesystem::read_symlink(settings.resolvConfPath, error);
        if (!error) {
            // A relative target counts from the link's own directory:
            // "../run/systemd/resolve/stub-resolv.conf" in /etc becomes
            // "/etc/../run/systemd/resolve/stub-resolv.conf", which normalizes to a path with the
            // prefix below.
            if (target.is_relative()) target = settings.resolvConfPath.parent_path() / target;
            if (target.lexically_normal().string().starts_with("/run/systemd/resolve/"))
                return ResolverBackendKind::resolved;
        }
    }
    auto bytes = fileio::readFile(settings.resolvConfPath, true);
    if (bytes && ::access(settings.resolvectlPath.c_str(), X_OK) == 0) {
        auto entity =
            ResolvConfBackend::parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
        auto servers = entity.value("ServerAddresses", nlohmann::json::array());
        // The stub must be the sole server; a second nameserver line makes the lists differ. The
        // program is started last, once the cheaper checks have passed.
        if (servers == nlohmann::json::array({"127.0.0.53"}) &&
            fileio::runProgram(settings.resolvectlPath, {"status"}) == 0)
            return ResolverBackendKind::resolved;
    }
    return ResolverBackendKind::resolvConf;
}

ResolverBackend::Ptr makeResolverBackend(const ResolverSettings& settings,
                                         const std::filesystem::path& stateDirectory) {
    switch (settings.backend.value_or(detectResolverBackend(settings))) {
        case ResolverBackendKind::resolved:
            return std::make_shared<ResolvedBackend>(settings.link, stateDirectory, settings.resolvectlPath);
        case ResolverBackendKind::resolvConf: break;
    }
    return std::make_shared<ResolvConfBackend>(settings.resolvConfPath, stateDirectory);
}

}  // namespace zelk::platform
