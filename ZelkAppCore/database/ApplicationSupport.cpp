#include "ZelkAppCore/database/ApplicationSupport.h"

#include <mutex>

#include "platform/bundle/UserDirectories.h"

namespace zelk::core {

namespace {

std::mutex gMutex;
std::optional<std::filesystem::path>& overrideSlot() {
    static std::optional<std::filesystem::path> directory;
    return directory;
}

}  // namespace

std::filesystem::path applicationSupportDirectory() {
    {
        std::lock_guard lock(gMutex);
        if (overrideSlot()) return *overrideSlot();
    }
    // Without a home there is no folder of the user's own: nothing falls back to a shared one.
    return platform::userDataDirectory().value_or(std::filesystem::path());
}

void setApplicationSupportDirectoryOverride(std::optional<std::filesystem::path> directory) {
    std::lock_guard lock(gMutex);
    overrideSlot() = std::move(directory);
}

}  // namespace zelk::core
