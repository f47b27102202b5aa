#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <system_error>

namespace zelk::platform {

/// How far a write is taken before it counts as done.
enum class Durability {
    cached,  ///< in the page cache: survives the process, not a crash of the system
    synced,  ///< on the disk (fsync)
};

/// Replaces `path` with a file of mode `mode` holding `bytes`: a temporary file
/// in the same directory is written and renamed over the old one. Readers see
/// the old file or the new one, never a part. When `durability` is synced, the
/// file is synced before the rename and the directory after it; a file that is
/// made anew before each use may stay cached. On failure nothing is replaced,
/// the temporary file is removed, and `error` (when given) tells why. The
/// directory must exist.
bool writeFileAtomically(const std::filesystem::path& path, std::span<const std::uint8_t> bytes, mode_t mode = 0600,
                         std::error_code* error = nullptr, Durability durability = Durability::synced);
bool writeFileAtomically(const std::filesystem::path& path, std::string_view text, mode_t mode = 0600,
                         std::error_code* error = nullptr, Durability durability = Durability::synced);

/// Puts the finished file `from` in place of `path` in one rename (both in the
/// same directory): readers see the old file or the new one. When `durability`
/// is synced, `from` is synced before the rename and the directory after it.
/// On failure nothing is replaced, `from` stays, and `error` tells why.
bool replaceFileAtomically(const std::filesystem::path& from, const std::filesystem::path& path,
                           std::error_code* error = nullptr, Durability durability = Durability::synced);

}  // namespace zelk::platform
