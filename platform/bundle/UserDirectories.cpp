/*
 * Finds the user's home and the config, data and cache folders from the environment, falling back
 * from an absolute variable to a fixed folder below the home, without creating or checking
 * anything on disk.
 */
#include "platform/bundle/UserDirectories.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace zelk::platform {

namespace {

// An empty or relative value counts as unset: with XDG_CACHE_HOME="cache" and a home of /home/u,
// ".cache" gives /home/u/.cache.
std::optional<std::filesystem::path> baseDirectory(const char* variable, const char* belowHome) {
    if (const char* value = std::getenv(variable); value && *value == '/') return std::filesystem::path(value);
    if (auto home = homeDirectory()) return *home / belowHome;
    return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> homeDirectory() {
    // A relative home would put the user's files wherever the process happens to run.
    if (const char* home = std::getenv("HOME"); home && *home == '/') return std::filesystem::path(home);
    // Backs the strings that entry points to, so it must live until pw_dir is copied into the
    // path.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* result = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result && result->pw_dir &&
        *result->pw_dir == '/') {
        return std::filesystem::path(result->pw_dir);
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> userConfigDirectory() { return baseDirectory("XDG_CONFIG_HOME", ".config"); }

std::optional<std::filesystem::path> userDataDirectory() { return baseDirectory("XDG_DATA_HOME", ".local/share"); }

std::optional<std::filesystem::path> userCacheDirectory() { return baseDirectory("XDG_CACHE_HOME", ".cache"); }

}  // namespace zelk::platform
