#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace zelk::testsupport {

/// Where the calling test runs with respect to a mount namespace of its own.
struct PrivateMountNamespace {
    /// True in the child: the test goes on, and what it mounts no other process sees.
    bool inside = false;
    /// Why the test cannot run (no root, no namespace could be made, or the child
    /// skipped it): the test skips with this.
    std::optional<std::string> skipReason;
};

/// Runs the current test again, alone, in a child process of this binary that has
/// a mount namespace of its own (unshare --mount, private propagation), so that a
/// file system the test mounts is seen by no other process and goes away with the
/// child. In the parent it waits for the child (bounded), reports the child's
/// failures with its output as this test's, and answers `inside` false; in the
/// child it answers `inside` true. Use at the top of the test body:
///
///     const auto mounts = testsupport::privateMountNamespace();
///     if (mounts.skipReason) GTEST_SKIP() << *mounts.skipReason;
///     if (!mounts.inside) return;
PrivateMountNamespace privateMountNamespace();

/// A small tmpfs mounted on a new folder of the system's temporary folder, for a
/// test inside a private mount namespace: it fills it to make the disk full, makes
/// room again, or mounts it read-only. Unmounted and removed when it goes.
class SmallFilesystem {
public:
    /// Throws std::system_error when it cannot be mounted.
    explicit SmallFilesystem(std::size_t bytes);
    SmallFilesystem(const SmallFilesystem&) = delete;
    SmallFilesystem& operator=(const SmallFilesystem&) = delete;
    ~SmallFilesystem();

    const std::filesystem::path& path() const { return path_; }
    /// Fills the file system with a filler file until no byte more fits.
    void fill();
    /// Deletes the filler.
    void makeRoom();
    /// Mounts it again, read-only or writable; throws std::system_error on failure.
    void remount(bool readOnly);

private:
    std::filesystem::path path_;
    std::size_t bytes_;
};

}  // namespace zelk::testsupport
