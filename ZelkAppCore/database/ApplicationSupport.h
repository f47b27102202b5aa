#pragma once

#include <filesystem>
#include <optional>

namespace zelk::core {

/// The user's folder for application data: $XDG_DATA_HOME when it is an absolute
/// path, else the home directory (from $HOME, else the password database) followed
/// by ".local/share"; empty when there is no home. A process (a test) may move it
/// with the override.
std::filesystem::path applicationSupportDirectory();
void setApplicationSupportDirectoryOverride(std::optional<std::filesystem::path> directory);

}  // namespace zelk::core
