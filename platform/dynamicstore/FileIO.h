#pragma once

// File helpers of the dynamic store (not part of its interface).

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/files/AtomicFile.h"
#include "platform/files/PrivateFiles.h"

namespace zelk::platform::fileio {

using Bytes = std::vector<std::uint8_t>;

/// The file's bytes; none when it does not exist or cannot be read. Store
/// files are read without following a final symbolic link.
std::optional<Bytes> readFile(const std::filesystem::path& path, bool followLink);
bool exists(const std::filesystem::path& path);

using Durability = platform::Durability;

/// Overwrites the file where it is: cut to the new length, write, and sync when
/// asked. For files that must not be replaced, such as a bind-mounted resolv.conf.
bool writeFileInPlace(const std::filesystem::path& path, std::span<const std::uint8_t> bytes, Durability durability);

/// True when the file is gone afterwards.
bool removeFile(const std::filesystem::path& path);

/// Makes sure `path` is a directory of the effective user that nobody else
/// may enter (0700), creating missing parents (0755), which are shared with
/// other parts. False when it is something else: a link, another user's
/// directory, not a directory.
inline bool ensurePrivateDirectory(const std::filesystem::path& path) {
    return platform::ensurePrivateDirectory(path, nullptr, 0755);
}
using platform::isPrivateDirectory;

/// Runs `program` with `arguments` (no shell), without input and output, and
/// returns its exit status, or -1 when it could not run, did not exit or was
/// still running after a few seconds (it is killed then).
int runProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments);

Bytes toBytes(std::string_view text);

}  // namespace zelk::platform::fileio
