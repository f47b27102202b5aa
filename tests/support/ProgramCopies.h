#pragma once

#include <sys/types.h>

#include <filesystem>

namespace zelk::testsupport {

/// Copies the running test program and the shared libraries of the build it
/// has loaded into `folder` (made readable by everyone), so that another user
/// can run it even when the build tree lies in a folder only its owner may
/// enter. Answers the copy's path; run it with `LD_LIBRARY_PATH=<folder>`.
std::filesystem::path copyOfSelfForAnotherUser(const std::filesystem::path& folder);

/// A user id that the password database does not know (no name, no home); 0
/// when none is found.
uid_t uidWithoutPasswordEntry();

}  // namespace zelk::testsupport
