/*
 * Checks that the password returned by ManagementPassword::writeFile is the one stored in the
 * file, that only the owner can open the file, and that a second call gives a new password and
 * leaves the target of a symbolic link alone.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "helper/ManagementPassword.h"
#include "tests/support/TestSupport.h"

using zelk::helper::ManagementPassword;
using zelk::testsupport::readFile;
using zelk::testsupport::TemporaryDirectory;
using zelk::testsupport::writeFile;

TEST(ManagementPassword, WritesAFreshOwnerOnlyFile) {
    const TemporaryDirectory dir;
    const auto path = (dir / "management-password").string();
    const std::string first = ManagementPassword::writeFile(path);
    EXPECT_EQ(first.size(), 32u);
    EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(readFile(path), first + "\n");
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask drops the file type, which st_mode carries beside the permission bits.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // A link put in its place is replaced, not followed.
    const auto other = writeFile(dir / "other", "keep");
    std::filesystem::remove(path);
    std::filesystem::create_symlink(other, path);
    const std::string second = ManagementPassword::writeFile(path);
    EXPECT_NE(first, second);
    // Writing through the link would have overwritten "keep".
    EXPECT_EQ(readFile(other), "keep");
    EXPECT_EQ(readFile(path), second + "\n");
}
