#include "ZelkVPN/base/AppBundle.h"

#include <cstdlib>
#include <system_error>

#ifndef ZELK_APP_VERSION
#error "ZELK_APP_VERSION must be defined by the build"
#endif

namespace zelk::app {

platform::Bundle::Ptr makeApplicationBundle() {
    platform::Bundle::Descriptor descriptor{
        .identifier = applicationBundleIdentifier,
        .name = std::string(applicationName),
        .shortVersion = std::string(ZELK_APP_VERSION),
        .buildVersion = std::string(ZELK_APP_VERSION),
    };
    const char* resourceRoot = std::getenv("ZELK_RESOURCE_DIR");
    if (!resourceRoot || !*resourceRoot) {
        std::error_code ec;
        const auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (!ec) {
            const auto beside =
                executable.parent_path().parent_path() / "share" / "zelkvpn" / applicationBundleIdentifier;
            if (std::filesystem::is_directory(beside, ec)) descriptor.resourceDirectory = beside;
        }
    }
    return platform::Bundle::make(std::move(descriptor));
}

}  // namespace zelk::app
