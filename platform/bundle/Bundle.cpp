#include "platform/bundle/Bundle.h"

#include <cstdlib>
#include <fstream>
#include <mutex>

#ifndef ZELK_INSTALL_SHARE_DIR
#define ZELK_INSTALL_SHARE_DIR "/usr/local/share/zelkvpn"
#endif

namespace zelk::platform {

namespace {

std::mutex gMainMutex;
// Never destroyed: threads that outlive the exit's clean-up (a log writer, a request's
// teardown) may still ask for the main bundle.
Bundle::Ptr& mainSlot() {
    static auto* bundle = new Bundle::Ptr();
    return *bundle;
}

std::string executableName() {
    std::ifstream comm("/proc/self/comm");
    std::string name;
    std::getline(comm, name);
    return name.empty() ? "process" : name;
}

/// The share folder of the running program's own prefix: `share/zelkvpn` beside the
/// folder that holds the executable (`<prefix>/bin`, or a folder of the build tree).
std::filesystem::path shareBesideExecutable() {
    std::error_code ec;
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || executable.empty()) return {};
    return executable.parent_path().parent_path() / "share" / "zelkvpn";
}

/// Where a bundle's resources lie unless its descriptor says: `$ZELK_RESOURCE_DIR/<identifier>`
/// when that is set, else `share/zelkvpn/<identifier>` of the running program's own prefix when
/// that folder exists (an installation, a stage, the build tree), else the configured installation's.
std::filesystem::path defaultResourceDirectory(const std::string& identifier) {
    if (const char* root = std::getenv("ZELK_RESOURCE_DIR"); root && *root) {
        return std::filesystem::path(root) / identifier;
    }
    // Made once: every bundle of the process looks in the same prefix.
    static const auto* const beside = new std::filesystem::path(shareBesideExecutable());
    std::error_code ec;
    if (!beside->empty() && std::filesystem::is_directory(*beside / identifier, ec)) return *beside / identifier;
    return std::filesystem::path(ZELK_INSTALL_SHARE_DIR) / identifier;
}

}  // namespace

Bundle::Bundle(Descriptor descriptor) : descriptor_(std::move(descriptor)) {
    if (descriptor_.hasInfoDictionary) {
        InfoDictionary info = descriptor_.extraInfo;
        info["CFBundleIdentifier"] = descriptor_.identifier;
        if (descriptor_.name) info["CFBundleName"] = *descriptor_.name;
        if (descriptor_.shortVersion) info["CFBundleShortVersionString"] = *descriptor_.shortVersion;
        if (descriptor_.buildVersion) info["CFBundleVersion"] = *descriptor_.buildVersion;
        info_ = std::move(info);
    }
    resourceDirectory_ = descriptor_.resourceDirectory.empty() ? defaultResourceDirectory(descriptor_.identifier)
                                                               : descriptor_.resourceDirectory;
}

Bundle::Ptr Bundle::main() {
    std::lock_guard lock(gMainMutex);
    auto& slot = mainSlot();
    if (!slot) {
        const std::string name = executableName();
        slot = make({.identifier = "com.zelkvpn." + name, .name = name});
    }
    return slot;
}

void Bundle::setMain(Ptr bundle) {
    std::lock_guard lock(gMainMutex);
    mainSlot() = std::move(bundle);
}

std::optional<std::string> Bundle::object(const std::string& infoKey) const {
    if (!info_) return std::nullopt;
    auto it = info_->find(infoKey);
    if (it == info_->end()) return std::nullopt;
    return it->second;
}

std::optional<std::filesystem::path> Bundle::path(const std::string& resource, const std::string& extension) const {
    std::filesystem::path file = resourceDirectory_ / (extension.empty() ? resource : resource + "." + extension);
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) return std::nullopt;
    return file;
}

bool Bundle::isMain() const { return *this == *main(); }

}  // namespace zelk::platform
