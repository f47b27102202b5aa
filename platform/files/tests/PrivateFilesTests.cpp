/*
 * Checks that private folders and files are created or tightened to owner-only modes, and that
 * entries of the wrong kind or owner are refused untouched. Modes are set with chmod before the
 * calls, so the outcome does not hang on the umask of the test run. The refusals share one table
 * of calls and expected errors, which grows by two cases when the tests run as root. After the
 * table has run, the modes of the link targets and of the other user's entries are compared with
 * what they were.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "platform/files/PrivateFiles.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;
using zelk::platform::ensurePrivateDirectory;
using zelk::platform::isPrivateDirectory;
using zelk::platform::securePrivateFile;

namespace {

// Owner for the foreign entries; it only has to differ from root, as which those cases run.
constexpr uid_t kNobody = 65534;

// Uses lstat, so a link would report its own mode and not its target's. EXPECT is used because
// ASSERT cannot be used in a function that returns a value.
mode_t modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

class PrivateFilesTest : public ::testing::Test {
protected:
    zelk::testsupport::TemporaryDirectory scratch_{"zelk-private"};
    const fs::path& dir_ = scratch_.path();
};

TEST_F(PrivateFilesTest, AFolderIsMadeOrTightenedToOwnerOnly) {
    const auto made = dir_ / "a" / "b" / "store";
    std::error_code error;
    ASSERT_TRUE(ensurePrivateDirectory(made, &error, 0750)) << error.message();
    EXPECT_EQ(modeOf(made), 0700u);
    // Only bits outside 0750 count as wrong: under a umask of 077 the parent would be 0700 and
    // still pass.
    EXPECT_EQ(modeOf(dir_ / "a" / "b") & 0777 & ~0750u, 0u) << "parents take the mode asked for (less the umask)";
    EXPECT_TRUE(isPrivateDirectory(made));

    const auto loose = dir_ / "loose";
    fs::create_directory(loose);
    ::chmod(loose.c_str(), 02777);
    // The check changes nothing, so the folder is still loose for the next call to tighten.
    EXPECT_FALSE(isPrivateDirectory(loose));
    ASSERT_TRUE(ensurePrivateDirectory(loose, &error)) << error.message();
    // The set-group-ID bit of 02777 has to go as well, since modeOf() keeps all of 07777.
    EXPECT_EQ(modeOf(loose), 0700u);
}

TEST_F(PrivateFilesTest, AFileIsTightenedAndAnAbsentOneIsFine) {
    std::error_code error;
    EXPECT_TRUE(securePrivateFile(dir_ / "absent", &error));
    EXPECT_FALSE(fs::exists(dir_ / "absent")) << "nothing is made";

    const auto file = scratch_.write("store", "bytes");
    ::chmod(file.c_str(), 0664);
    ASSERT_TRUE(securePrivateFile(file, &error)) << error.message();
    EXPECT_EQ(modeOf(file), 0600u);
}

TEST_F(PrivateFilesTest, LinksOtherKindsAndOtherUsersEntriesAreRefusedAndLeftAsTheyAre) {
    // The targets get modes looser than 0600 and 0700, so a change made through a link would be
    // seen at the end.
    const auto target = scratch_.write("target", "someone's file");
    ::chmod(target.c_str(), 0644);
    const auto folderTarget = dir_ / "folder-target";
    fs::create_directory(folderTarget);
    ::chmod(folderTarget.c_str(), 0755);
    fs::create_symlink(target, dir_ / "file-link");
    fs::create_directory_symlink(folderTarget, dir_ / "folder-link");
    const auto plainFile = scratch_.write("plain", "");
    const auto plainFolder = dir_ / "plain-folder";
    fs::create_directory(plainFolder);

    struct Case {
        const char* name;
        std::function<bool(std::error_code*)> call;
        std::errc expected;
    };
    std::vector<Case> cases = {
        {"link to a folder", [&](auto* e) { return ensurePrivateDirectory(dir_ / "folder-link", e); },
         std::errc::too_many_symbolic_link_levels},
        {"link to a folder, named with a final separator",
         [&](auto* e) { return ensurePrivateDirectory(dir_.string() + "/folder-link/", e); },
         std::errc::too_many_symbolic_link_levels},
        {"link to a file", [&](auto* e) { return securePrivateFile(dir_ / "file-link", e); },
         std::errc::too_many_symbolic_link_levels},
        {"a file for a folder", [&](auto* e) { return ensurePrivateDirectory(plainFile, e); },
         std::errc::not_a_directory},
        {"a folder for a file", [&](auto* e) { return securePrivateFile(plainFolder, e); }, std::errc::is_a_directory},
    };
    // Giving an entry to another user takes root, so without it these two cases are left out.
    const bool root = ::geteuid() == 0;
    if (root) {
        const auto foreignFolder = dir_ / "foreign-folder";
        fs::create_directory(foreignFolder);
        const auto foreignFile = scratch_.write("foreign-file", "");
        ASSERT_EQ(::chown(foreignFolder.c_str(), kNobody, kNobody), 0);
        ASSERT_EQ(::chown(foreignFile.c_str(), kNobody, kNobody), 0);
        ::chmod(foreignFolder.c_str(), 0777);
        ::chmod(foreignFile.c_str(), 0666);
        // Captures by value because foreignFolder ends with this block, while the cases are called
        // after it.
        cases.push_back({"another user's folder", [=](auto* e) { return ensurePrivateDirectory(foreignFolder, e); },
                         std::errc::operation_not_permitted});
        cases.push_back({"another user's file", [=](auto* e) { return securePrivateFile(foreignFile, e); },
                         std::errc::operation_not_permitted});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code error;
        EXPECT_FALSE(c.call(&error));
        // Comparing with std::errc works because the errors are stored in the generic category.
        EXPECT_EQ(error, c.expected);
    }
    EXPECT_EQ(modeOf(target), 0644u);
    EXPECT_EQ(modeOf(folderTarget), 0755u);
    // Root could have changed these modes, so finding them as they were shows that the owner check
    // comes before the chmod.
    if (root) {
        EXPECT_EQ(modeOf(dir_ / "foreign-folder"), 0777u);
        EXPECT_EQ(modeOf(dir_ / "foreign-file"), 0666u);
        EXPECT_FALSE(isPrivateDirectory(dir_ / "foreign-folder"));
    }
    EXPECT_FALSE(isPrivateDirectory(dir_ / "folder-link"));
}

}  // namespace
