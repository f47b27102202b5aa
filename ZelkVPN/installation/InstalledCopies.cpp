/*
 * Finds installed copies by reading one desktop entry name in each XDG data folder and resolving
 * the program it starts to a path. The folder list is built anew on each call and sets the order
 * of the result.
 */
#include "ZelkVPN/installation/InstalledCopies.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "platform/bundle/UserDirectories.h"
#include "platform/desktop/Autostart.h"

namespace zelk::app {

std::vector<std::filesystem::path> dataDirectories() {
    std::vector<std::filesystem::path> directories;
    if (const auto home = platform::userDataDirectory()) directories.push_back(*home);
    const char* dirs = std::getenv("XDG_DATA_DIRS");
    std::istringstream list(dirs && *dirs ? dirs : "/usr/local/share:/usr/share");
    std::string dir;
    // Trailing slashes go because the bin lookup relies on parent_path(): "/usr/share" has the
    // parent "/usr", but "/usr/share/" would give "/usr/share" again.
    while (std::getline(list, dir, ':')) {
        while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
        if (!dir.empty() && dir.front() == '/') directories.emplace_back(dir);
    }
    return directories;
}

std::optional<std::vector<std::filesystem::path>> urlsWhereAppIsInstalled() {
    std::vector<std::filesystem::path> copies;
    for (const auto& dataDirectory : dataDirectories()) {
        // Read as the desktop reads entries: a small file with a "[Desktop Entry]" group.
        const platform::Autostart folder({.user = dataDirectory / "applications", .system = {}});
        const auto found = folder.find(applicationDesktopEntryName);
        if (!found) continue;
        const auto program = found->entry.execProgram();
        if (!program) continue;
        std::filesystem::path path(*program);
        if (path.is_relative()) {
            if (path.has_parent_path()) continue;
            // A bare "ZelkVPN" found through /usr/share becomes /usr/bin/ZelkVPN; a relative
            // program with a folder part has no such place and was skipped above.
            path = dataDirectory.parent_path() / "bin" / path;
        }
        path = path.lexically_normal();
        // Compares normalised text only, so two symbolic links to one program stay two copies.
        if (std::find(copies.begin(), copies.end(), path) == copies.end()) copies.push_back(path);
    }
    if (copies.empty()) return std::nullopt;
    return copies;
}

}  // namespace zelk::app
