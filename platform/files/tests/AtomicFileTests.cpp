/*
 * Exercises atomic replacement on a real file system: writing in one call, renaming a finished
 * file into place, and the object that is written first and committed later. Each test gets a
 * temporary directory of its own, and where a leftover temporary file could show, its entries are
 * counted. Failures are provoked with a non-empty folder at the destination, which a rename cannot
 * replace with a file.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iterator>
#include <optional>

#include "platform/files/AtomicFile.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;
using zelk::platform::Durability;
using zelk::platform::replaceFileAtomically;

using zelk::platform::ReplacementFile;
using zelk::platform::writeFileAtomically;

namespace {

class AtomicFileTest : public ::testing::Test {
protected:
    zelk::testsupport::TemporaryDirectory scratch_{"zelk-files"};
    // Refers into scratch_, which must stay declared first because members are initialised in that
    // order.
    const fs::path& dir_ = scratch_.path();
};

TEST_F(AtomicFileTest, ReplacesTheFileWithTheModeAndLeavesNothingElse) {
    for (const auto durability : {Durability::synced, Durability::cached}) {
        SCOPED_TRACE(durability == Durability::synced ? "synced" : "cached");
        const auto file = dir_ / "store.json";
        ASSERT_TRUE(writeFileAtomically(file, std::string_view("first"), 0600, nullptr, durability));
        // The other mode shows that the result takes its mode from this call, not from the file it
        // replaces.
        ASSERT_TRUE(writeFileAtomically(file, std::string_view("second"), 0640, nullptr, durability));
        EXPECT_EQ(zelk::testsupport::readFile(file), "second");
        struct stat info {};
        ASSERT_EQ(::stat(file.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0640u);
        EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
        // Lets the second round start from an empty directory again, so that its first write makes
        // the file anew.
        fs::remove(file);
    }
}

TEST_F(AtomicFileTest, AFailedReplaceKeepsTheOldFileAndSaysWhy) {
    // A directory where the file should be: the rename fails.
    const auto blocked = dir_ / "blocked";
    fs::create_directories(blocked / "inside");
    std::error_code error;
    EXPECT_FALSE(writeFileAtomically(blocked, std::string_view("bytes"), 0600, &error));
    EXPECT_TRUE(error);
    EXPECT_TRUE(fs::is_directory(blocked / "inside"));
    // The one entry is `blocked` itself; a temporary file left behind would be a second.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);

    // The same `error` is passed again, so the reason of the first failure has to be overwritten.
    EXPECT_FALSE(writeFileAtomically(dir_ / "missing" / "file", std::string_view("bytes"), 0600, &error));
    EXPECT_EQ(error, std::errc::no_such_file_or_directory);
}

TEST_F(AtomicFileTest, AFinishedFileTakesThePlaceOfTheOldOneOrNothingChanges) {
    const auto file = scratch_.write("store", "old");
    const auto next = scratch_.write("store.next", "new");
    ASSERT_TRUE(replaceFileAtomically(next, file));
    EXPECT_EQ(zelk::testsupport::readFile(file), "new");
    // The finished file was moved, not copied.
    EXPECT_FALSE(fs::exists(next));

    // A folder in the way: the rename fails and the finished file stays.
    const auto again = scratch_.write("store.again", "again");
    fs::create_directories(dir_ / "blocked" / "inside");
    std::error_code error;
    EXPECT_FALSE(replaceFileAtomically(again, dir_ / "blocked", &error));
    EXPECT_TRUE(error);
    EXPECT_EQ(zelk::testsupport::readFile(again), "again");
}

TEST_F(AtomicFileTest, AReplacementTakesEffectOnlyWhenCommittedAndReplacesALinkNotItsTarget) {
    const auto file = dir_ / "tool";
    const auto target = dir_ / "target";
    zelk::testsupport::writeFile(target, "target");
    // The name to be replaced starts out as a link, so writing through it would show up as a
    // changed `target`.
    fs::create_symlink(target, file);
    const int directory = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(directory, 0);
    const std::string_view text = "new";
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    {
        // Dropped before commit: nothing changes, nothing is left behind.
        ReplacementFile dropped(directory, "tool", 0755);
        dropped.write(bytes);
    }
    EXPECT_TRUE(fs::is_symlink(file));
    // The two entries are the link and its target.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);

    // Held in an optional so that reset() can run the destructor before the final checks.
    std::optional<ReplacementFile> replacement(std::in_place, directory, "tool", 0755);
    replacement->write(bytes);
    struct stat info {};
    ASSERT_EQ(::fstat(replacement->fd(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u) << "only the owner while it is written";
    // Zeroed and longer than the text, so the three bytes read back are followed by a terminator.
    char back[8] = {};
    // pread takes its own offset, so the position left by write() does not matter.
    EXPECT_EQ(::pread(replacement->fd(), back, sizeof back, 0), 3);
    EXPECT_EQ(std::string_view(back), "new");
    replacement->commit();
    // Destroying a committed replacement must leave the file that now bears the final name.
    replacement.reset();
    ::close(directory);

    EXPECT_FALSE(fs::is_symlink(file));
    EXPECT_EQ(zelk::testsupport::readFile(file), "new");
    EXPECT_EQ(zelk::testsupport::readFile(target), "target");
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);
}

}  // namespace
