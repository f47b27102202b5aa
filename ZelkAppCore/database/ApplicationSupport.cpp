#include "ZelkAppCore/database/ApplicationSupport.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

namespace zelk::core {

namespace {

std::mutex gMutex;
std::optional<std::filesystem::path>& overrideSlot() {
    static std::optional<std::filesystem::path> directory;
    return directory;
}

std::filesystem::path homeDirectory() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return entry->pw_dir;
    return "/";
}

}  // namespace

std::filesystem::path applicationSupportDirectory() {
    {
        std::lock_guard lock(gMutex);
        if (overrideSlot()) return *overrideSlot();
    }
    if (const char* dataHome = std::getenv("XDG_DATA_HOME"); dataHome && *dataHome == '/') return dataHome;
    return homeDirectory() / ".local" / "share";
}

void setApplicationSupportDirectoryOverride(std::optional<std::filesystem::path> directory) {
    std::lock_guard lock(gMutex);
    overrideSlot() = std::move(directory);
}

}  // namespace zelk::core
