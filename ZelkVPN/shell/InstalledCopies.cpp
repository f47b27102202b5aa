/*
 * Finds the places this application is installed by looking up its desktop entry in the
 * "applications" folder of the XDG data directories and turning the entry's Exec into a program
 * path. The user's own directory is searched first, and the paths keep the search order without
 * repeats.
 */
#include "ZelkVPN/shell/InstalledCopies.h"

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
    // Empty and relative parts of the list are dropped. Trailing slashes are cut because the
    // parent of "/usr/share/" would be "/usr/share" instead of "/usr", which the lookup of "bin"
    // below needs.
    while (std::getline(list, dir, ':')) {
        while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
        if (!dir.empty() && dir.front() == '/') directories.emplace_back(dir);
    }
    return directories;
}

// Takes the first word of an Exec line: "/opt/a b/app" in quotes, followed by %u, gives /opt/a
// b/app. Inside quotes a backslash keeps the character after it.
std::optional<std::string> execProgram(const std::string& exec) {
    std::size_t at = exec.find_first_not_of(" \t");
    if (at == std::string::npos) return std::nullopt;
    std::string program;
    if (exec[at] == '"') {
        for (++at; at < exec.size() && exec[at] != '"'; ++at) {
            if (exec[at] == '\\' && at + 1 < exec.size()) ++at;
            program += exec[at];
        }
    } else {
        program = exec.substr(at, exec.find_first_of(" \t", at) - at);
    }
    // A literal percent sign is written twice.
    for (std::size_t percent = program.find("%%"); percent != std::string::npos;
         percent = program.find("%%", percent + 1))
        program.erase(percent, 1);
    if (program.empty()) return std::nullopt;
    return program;
}

std::optional<std::vector<std::filesystem::path>> urlsWhereAppIsInstalled() {
    std::vector<std::filesystem::path> copies;
    for (const auto& dataDirectory : dataDirectories()) {
        // Read as the desktop reads entries: a small file with a "[Desktop Entry]" group.
        const platform::Autostart folder({.user = dataDirectory / "applications", .system = {}});
        const auto found = folder.find(applicationDesktopEntryName);
        if (!found) continue;
        const auto program = execProgram(found->entry.value("Exec").value_or(""));
        if (!program) continue;
        std::filesystem::path path(*program);
        // A bare name is taken from the "bin" beside the data directory: app under /usr/share
        // becomes /usr/bin/app. A relative path with a folder is skipped.
        if (path.is_relative()) {
            if (path.has_parent_path()) continue;
            path = dataDirectory.parent_path() / "bin" / path;
        }
        path = path.lexically_normal();
        if (std::find(copies.begin(), copies.end(), path) == copies.end()) copies.push_back(path);
    }
    if (copies.empty()) return std::nullopt;
    return copies;
}

}  // namespace zelk::app
