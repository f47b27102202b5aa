#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <system_error>

namespace zelk::platform {

/// Replaces `path` with a file of mode `mode` holding `bytes`: a temporary file
/// in the same directory is written, synced and renamed over the old one, then
/// the directory is synced. Readers see the old file or the new one, never a
/// part. On failure nothing is replaced, the temporary file is removed, and
/// `error` (when given) tells why. The directory must exist.
bool writeFileAtomically(const std::filesystem::path& path, std::span<const std::uint8_t> bytes, mode_t mode = 0600,
                         std::error_code* error = nullptr);
bool writeFileAtomically(const std::filesystem::path& path, std::string_view text, mode_t mode = 0600,
                         std::error_code* error = nullptr);

}  // namespace zelk::platform
