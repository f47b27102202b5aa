#pragma once

#include <filesystem>
#include <optional>

namespace zelk::platform {

/// The user's home: $HOME, else the password database's entry of the real user;
/// each only when it is an absolute path. None when neither is known: callers
/// then report an error rather than fall back to a folder that others share.
std::optional<std::filesystem::path> homeDirectory();

/// The XDG base directories: the variable when it holds an absolute path (relative
/// values are ignored, as the XDG rules say), else the default below the home;
/// none when there is neither.
std::optional<std::filesystem::path> userConfigDirectory();  // $XDG_CONFIG_HOME or ~/.config
std::optional<std::filesystem::path> userDataDirectory();    // $XDG_DATA_HOME or ~/.local/share
std::optional<std::filesystem::path> userCacheDirectory();   // $XDG_CACHE_HOME or ~/.cache

}  // namespace zelk::platform
