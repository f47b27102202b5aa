/*
 * Replaces files so that a reader opening the name finds either the old contents or the complete
 * new ones. ReplacementFile creates a temporary file in the target's directory, takes the bytes
 * through write, and renames it over the target in commit; if it is destroyed before commit, the
 * temporary file is removed. writeFileAtomically wraps these steps and turns their exceptions into
 * false and an error code. replaceFileAtomically does the final steps for a file that is already
 * written.
 */
#include "platform/files/AtomicFile.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

namespace zelk::platform {

namespace {

// A write that returns 0 need not set errno, and an error with code 0 would read as success, so
// EIO stands in for it.
std::system_error systemError(int code, const std::string& what) {
    return std::system_error(code != 0 ? code : EIO, std::generic_category(), what);
}

// A name beside `name` that no one can guess ahead: ".<name>.<six random letters>".
std::string temporaryNameFor(const std::string& name) {
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char random[6];
    std::size_t got = 0;
    while (got < sizeof random) {
        const ssize_t n = ::getrandom(random + got, sizeof random - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw systemError(errno, "getrandom");
        got += static_cast<std::size_t>(n);
    }
    std::string temporary = "." + name + ".";
    // The array's size includes its terminating zero, hence 62 letters: a byte of 200 gives 200 %
    // 62 = 14, which is 'o'.
    for (unsigned char byte : random) temporary += kLetters[byte % (sizeof kLetters - 1)];
    return temporary;
}

}  // namespace

// Works on its own duplicate of `directory`, so the caller keeps its descriptor and may close it
// at any time.
ReplacementFile::ReplacementFile(int directory, std::string name, mode_t mode) : name_(std::move(name)), mode_(mode) {
    // The name is used relative to the directory; one with a slash could lead out of it, and the
    // rename must stay inside.
    if (name_.empty() || name_.find('/') != std::string::npos || name_ == "." || name_ == "..") {
        throw systemError(EINVAL, "not a file name: " + name_);
    }
    directory_ = ::fcntl(directory, F_DUPFD_CLOEXEC, 0);
    if (directory_ < 0) throw systemError(errno, "fcntl F_DUPFD_CLOEXEC");
    // A name that is already taken leads to another try with new letters, up to 100 times; any
    // other error ends the loop at once.
    for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
        temporaryName_ = temporaryNameFor(name_);
        // Created with the owner's bits only, so 0644 starts as 0600; nobody else can open the
        // file until commit sets the full mode.
        fd_ = ::openat(directory_, temporaryName_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       mode_ & S_IRWXU);
        if (fd_ < 0 && errno != EEXIST) break;
    }
    if (fd_ < 0) {
        // Saved first because close may change errno. The directory is closed by hand since the
        // destructor does not run when a constructor throws.
        const int code = errno;
        ::close(directory_);
        throw systemError(code, "cannot create a file beside " + name_);
    }
}

// The -1 values leave the source owning nothing, so its destructor neither closes the descriptors
// nor removes the temporary file.
ReplacementFile::ReplacementFile(ReplacementFile&& other) noexcept
    : directory_(std::exchange(other.directory_, -1)),
      fd_(std::exchange(other.fd_, -1)),
      name_(std::move(other.name_)),
      temporaryName_(std::move(other.temporaryName_)),
      mode_(other.mode_) {}

ReplacementFile::~ReplacementFile() {
    // An open descriptor here means that commit did not get as far as closing it, so the temporary
    // file is still there. The directory is closed afterwards because unlinkat needs it.
    if (fd_ >= 0) {
        ::close(fd_);
        ::unlinkat(directory_, temporaryName_.c_str(), 0);
    }
    if (directory_ >= 0) ::close(directory_);
}

// A single write may take only part of the bytes, so the loop goes on from where it stopped. May
// be called repeatedly before commit; the pieces follow one another.
void ReplacementFile::write(std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw systemError(errno, "cannot write beside " + name_);
        done += static_cast<std::size_t>(n);
    }
}

void ReplacementFile::sync() {
    if (::fsync(fd_) != 0) throw systemError(errno, "cannot sync the new " + name_);
}

void ReplacementFile::commit(Durability durability) {
    const bool synced = durability == Durability::synced;
    // The contents must reach the disk before the rename; otherwise a crash could leave the final
    // name on a file whose data was never written.
    if (synced) sync();
    // Unlike the mode given at creation, this one is not reduced by the process's umask.
    if (::fchmod(fd_, mode_) != 0) throw systemError(errno, "cannot set the mode of the new " + name_);
    // Given up before the close, so the destructor does not close it a second time. The destructor
    // then no longer removes the temporary file either, which is why the failure path below does.
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0 || ::renameat(directory_, temporaryName_.c_str(), directory_, name_.c_str()) != 0) {
        const int code = errno;
        ::unlinkat(directory_, temporaryName_.c_str(), 0);
        throw systemError(code, "cannot replace " + name_);
    }
    // The new name is an entry in the directory, and the rename is sure to outlast a crash only
    // after the directory is synced as well.
    if (synced) ::fsync(directory_);
}

bool writeFileAtomically(const std::filesystem::path& path, std::span<const std::uint8_t> bytes, mode_t mode,
                         std::error_code* error, Durability durability) {
    const std::filesystem::path directory = path.has_parent_path() ? path.parent_path() : ".";
    const int directoryFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    try {
        // Thrown inside the try block so that a directory that cannot be opened is reported the
        // same way as a failed write.
        if (directoryFd < 0) throw systemError(errno, "cannot open " + directory.string());
        ReplacementFile file(directoryFd, path.filename().string(), mode);
        file.write(bytes);
        file.commit(durability);
    } catch (const std::system_error& failure) {
        if (directoryFd >= 0) ::close(directoryFd);
        if (error) *error = std::error_code(failure.code().value(), std::generic_category());
        return false;
    }
    ::close(directoryFd);
    if (error) error->clear();
    return true;
}

// Both paths must be on the same file system, as rename does not work across two. When this
// returns false, `from` is still in place under its old name.
bool replaceFileAtomically(const std::filesystem::path& from, const std::filesystem::path& path, std::error_code* error,
                           Durability durability) {
    auto failed = [&](int code) {
        if (error) *error = std::error_code(code, std::generic_category());
        return false;
    };
    // `from` was written elsewhere and may not be on the disk yet, so it is synced before it takes
    // over the name. A symbolic link is refused here.
    if (durability == Durability::synced) {
        const int fd = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return failed(errno);
        const bool ok = ::fsync(fd) == 0;
        const int code = errno;
        ::close(fd);
        if (!ok) return failed(code);
    }
    if (::rename(from.c_str(), path.c_str()) != 0) return failed(errno);
    if (durability == Durability::synced) {
        const std::filesystem::path directory = path.has_parent_path() ? path.parent_path() : ".";
        const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // By now the file has been replaced, so a directory that cannot be opened does not turn
        // the result into a failure.
        if (fd >= 0) {
            ::fsync(fd);
            ::close(fd);
        }
    }
    if (error) error->clear();
    return true;
}

bool writeFileAtomically(const std::filesystem::path& path, std::string_view text, mode_t mode, std::error_code* error,
                         Durability durability) {
    return writeFileAtomically(
        path, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), mode,
        error, durability);
}

}  // namespace zelk::platform
