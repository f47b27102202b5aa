#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zelk::app {

/// The application's desktop entry, as installed under a data folder's "applications".
inline constexpr const char* applicationDesktopEntryName = "com.zelkvpn.osx.desktop";

/// The XDG data folders, most important first: $XDG_DATA_HOME (or its default),
/// then $XDG_DATA_DIRS (or "/usr/local/share:/usr/share"); relative entries are skipped.
std::vector<std::filesystem::path> dataDirectories();

/// Every installed copy of the application: the program of our desktop entry
/// in each data folder, in the folders' order, each once. A program given by
/// name only is the one in the "bin" folder beside that data folder. None when
/// no folder has the entry.
std::optional<std::vector<std::filesystem::path>> urlsWhereAppIsInstalled();

}  // namespace zelk::app
