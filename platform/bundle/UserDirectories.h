#pragma once

#include <filesystem>
#include <optional>

namespace zelk::platform {

/// The user's home: $HOME, else the password database's entry; none when neither is known.
std::optional<std::filesystem::path> homeDirectory();

/// The XDG base directories: the variable when it holds an absolute path (relative
/// values are ignored, as the XDG rules say), else the default below the home;
/// none when there is neither.
std::optional<std::filesystem::path> userConfigDirectory();  // $XDG_CONFIG_HOME or ~/.config
std::optional<std::filesystem::path> userDataDirectory();    // $XDG_DATA_HOME or ~/.local/share
std::optional<std::filesystem::path> userCacheDirectory();   // $XDG_CACHE_HOME or ~/.cache

}  // namespace zelk::platform
