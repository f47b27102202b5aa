/*
 * Runs a test again in a child process with its own mount namespace, and gives such a test a small
 * tmpfs to fill, empty or remount. Parent and child go through the same function; an environment
 * variable holding the parent's namespace tells them apart. The parent turns the child's output
 * and exit status into a failure, a skip or a plain return. The tmpfs belongs in the child,
 * because its mounts would otherwise show outside the test.
 */
#include "tests/support/PrivateMounts.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/process/Process.h"
#include "tests/support/TestSupport.h"

namespace zelk::testsupport {

namespace {

/// Set in the child's environment to the parent's mount namespace: the test runs
/// in the child when its own namespace is another one.
constexpr std::string_view insideVariable = "ZELK_TEST_PRIVATE_MOUNT_NAMESPACE";

// The link's target identifies the namespace, so different texts mean different namespaces; empty
// when the link cannot be read.
std::string mountNamespace() {
    std::error_code error;
    return std::filesystem::read_symlink("/proc/self/ns/mnt", error).string();
}

/// A child still running then is killed: below ctest's own timeout of a test.
constexpr std::chrono::seconds childDeadline{100};

const char* unshareProgram() {
    for (const char* candidate : {"/usr/bin/unshare", "/bin/unshare"}) {
        if (::access(candidate, X_OK) == 0) return candidate;
    }
    return nullptr;
}

// Shared by the first mount and the remount, which would drop these flags if they were not given
// again.
constexpr unsigned long mountFlags = MS_NOSUID | MS_NODEV;

}  // namespace

PrivateMountNamespace privateMountNamespace() {
    const std::string current = mountNamespace();
    if (const char* parent = std::getenv(std::string(insideVariable).c_str())) {
        // The variable alone does not prove a new namespace: it may have been inherited by a
        // process that still shares the parent's.
        if (!current.empty() && current != parent) return {.inside = true};
    }
    if (::geteuid() != 0) return {.skipReason = "a mount namespace of its own needs root"};
    const char* unshare = unshareProgram();
    if (!unshare) return {.skipReason = "unshare is not installed"};

    // Needs a running test, whose suite and name become the child's filter.
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    platform::SpawnOptions options;
    options.arguments = {unshare,
                         "--mount",
                         "--propagation",
                         "private",
                         std::filesystem::read_symlink("/proc/self/exe").string(),
                         std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name(),
                         "--gtest_color=no"};
    // An inherited value is left out, so that the child finds just the one added below.
    for (char** entry = environ; *entry; ++entry) {
        if (!std::string_view(*entry).starts_with(insideVariable)) options.environment.emplace_back(*entry);
    }
    options.environment.push_back(std::string(insideVariable) + "=" + current);
    options.output = platform::Stream::pipe();
    // Errors of unshare itself thus land in the output, where their prefix is looked for below.
    options.error = platform::Stream::sameAsOutput();
    const auto result = platform::run(options, childDeadline);

    if (result.output.starts_with("unshare:")) return {.skipReason = "no mount namespace: " + result.output};
    if (result.timedOut) {
        ADD_FAILURE() << "the test did not end in its mount namespace within " << childDeadline.count() << " s:\n"
                      << result.output;
    } else if (!result.status.success()) {
        ADD_FAILURE() << "the test failed in its mount namespace:\n" << result.output;
    } else if (const auto skipped = result.output.find("[  SKIPPED ]"); skipped != std::string::npos) {
        // A skipped test exits with success, so the output has to tell it from a passed one.
        return {.skipReason = "skipped in its mount namespace: " + result.output.substr(skipped)};
    }
    return {};
}

SmallFilesystem::SmallFilesystem(std::size_t bytes)
    : path_(makeUniqueDirectory(std::filesystem::temp_directory_path(), "zelk-small-fs")), bytes_(bytes) {
    const std::string options = "size=" + std::to_string(bytes_) + ",mode=0700";
    if (::mount("tmpfs", path_.c_str(), "tmpfs", mountFlags, options.c_str()) != 0) {
        // Saved first, since the removal may change errno. The folder is removed here because no
        // destructor runs after a throwing constructor.
        const int error = errno;
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
        throw std::system_error(error, std::generic_category(), "cannot mount a tmpfs on " + path_.string());
    }
}

SmallFilesystem::~SmallFilesystem() {
    ::umount2(path_.c_str(), MNT_DETACH);
    // Removes the folder only if it is empty, so nothing inside is deleted should the unmount have
    // failed.
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
}

void SmallFilesystem::fill() {
    // Appending lets a second call go on from an existing filler.
    const int fd = ::open((path_ / ".filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot make the filler");
    const std::vector<char> chunk(64 * 1024, 'f');
    // Smaller and smaller pieces, down to single bytes in the last page: each size is
    // written until the file system takes no more of it, which a file system of
    // `bytes_` bounds.
    for (const std::size_t size : {chunk.size(), std::size_t{4096}, std::size_t{1}}) {
        // A short or failed write ends this size: with 100 KiB free, one 64 KiB piece fits and the
        // next falls short.
        while (::write(fd, chunk.data(), size) == static_cast<ssize_t>(size)) {
        }
    }
    ::close(fd);
}

void SmallFilesystem::makeRoom() {
    // A filler that does not exist is no error.
    std::error_code ignored;
    std::filesystem::remove(path_ / ".filler", ignored);
}

void SmallFilesystem::remount(bool readOnly) {
    const std::string options = "size=" + std::to_string(bytes_) + ",mode=0700";
    const unsigned long flags = MS_REMOUNT | mountFlags | (readOnly ? static_cast<unsigned long>(MS_RDONLY) : 0UL);
    if (::mount("tmpfs", path_.c_str(), "tmpfs", flags, options.c_str()) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot mount " + path_.string() + " again");
    }
}

}  // namespace zelk::testsupport
