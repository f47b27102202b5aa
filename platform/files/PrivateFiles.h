#pragma once

#include <sys/types.h>

#include <filesystem>
#include <system_error>

namespace zelk::platform {

/// Makes sure `path` is a folder of the effective user that nobody else may
/// enter (mode 0700): creates it when it is absent, with its missing parents
/// (mode `parentsMode`), and tightens the mode of one that is looser. Refuses
/// a symbolic link (ELOOP), something that is no folder (ENOTDIR) and a folder
/// of another user (EPERM): false then, with `error` (when given) telling why,
/// and nothing is changed.
bool ensurePrivateDirectory(const std::filesystem::path& path, std::error_code* error = nullptr,
                            mode_t parentsMode = 0700);

/// Whether `path` is an existing folder of the effective user that nobody
/// else may enter; creates and changes nothing.
bool isPrivateDirectory(const std::filesystem::path& path);

/// Opens `path` (never through a final link) when it is a folder of the effective
/// user that nobody else may enter, and answers the descriptor (O_CLOEXEC): the
/// folder checked is the folder held. -1 otherwise, with `error` telling why;
/// creates and changes nothing.
int openPrivateDirectory(const std::filesystem::path& path, std::error_code* error = nullptr);

/// Makes sure that `path`, when it exists, is a regular file of the effective
/// user that only it may read and write (mode 0600), tightening a looser mode.
/// True when nothing is there. Refuses a symbolic link, something other than a
/// regular file and a file of another user, as ensurePrivateDirectory does.
/// Meant for files in a private folder, where nobody else can replace them.
bool securePrivateFile(const std::filesystem::path& path, std::error_code* error = nullptr);

}  // namespace zelk::platform
