#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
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

/// A new version of the file `name` in an open directory, written under a
/// temporary name beside it and put in its place by commit(): readers see the
/// old file or the new one, never a part. The temporary file is made anew
/// (never an entry that was there, never through a link) with only the
/// owner's bits of `mode`, so that no one else can open it while it is
/// written; it is removed unless committed. Reading and checking the written
/// file through fd() before commit() sees exactly what will be put in place.
class ReplacementFile {
public:
    /// Throws std::system_error. The directory descriptor is copied.
    ReplacementFile(int directory, std::string name, mode_t mode);
    ReplacementFile(ReplacementFile&& other) noexcept;
    ReplacementFile& operator=(ReplacementFile&&) = delete;
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;
    ~ReplacementFile();

    /// The temporary file, open for reading and writing.
    int fd() const { return fd_; }
    /// Appends all of `bytes`. Throws std::system_error.
    void write(std::span<const std::uint8_t> bytes);
    /// Puts what was written on the disk (fsync). Throws std::system_error.
    void sync();
    /// Gives the file `mode` and renames it over `name`; when `durability` is
    /// synced, the file is synced before and the directory after. Throws
    /// std::system_error, and the temporary file is then removed.
    void commit(Durability durability = Durability::synced);

private:
    int directory_ = -1;
    int fd_ = -1;
    std::string name_;
    std::string temporaryName_;
    mode_t mode_;
};

}  // namespace zelk::platform
